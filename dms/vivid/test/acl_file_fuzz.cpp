// The ACL file editor over any file and any entries: whatever the file holds
// and whatever texts a caller passes, a change either leaves the file byte
// for byte as it was or only drops lines of it and inserts the lines it was
// asked for, each of which the hub reads back as exactly the words written
// (no other stanza, no other identity, no other line).
#include <dirent.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "acl_files.h"
#include "subsysctl/srcctl.h"
#include "vivid/acl_file.h"

// No subsystem controller here: the refresh request is never sent.
int srcsrqt(const char*, const char*, pid_t, short, const void*, short*, void*, int, int*) {
    return -1;
}

namespace {

using vivid::ACLFile;
using vivid::StanzaEntry;

std::string g_dir, g_path, g_installed;
const char kInstalled[] = "# installed\nDEFAULT\n root@LOCALHOST * rw\n";

using aclfiles::readFile;
using aclfiles::writeFile;

// Lines without their line ends; a last line without one counts too.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            out.push_back(text.substr(at));
            break;
        }
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// A line as the hub reads it: up to a "#" (or a "//" outside quotes),
// split at blanks.
std::string hubContent(const std::string& raw) {
    bool quoted = false;
    size_t end = raw.size();
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '#') {
            end = i;
            break;
        }
        if (raw[i] == '"') quoted = !quoted;
        if (!quoted && raw[i] == '/' && i + 1 < raw.size() && raw[i + 1] == '/') {
            end = i;
            break;
        }
    }
    return raw.substr(0, end);
}
std::vector<std::string> hubWords(const std::string& raw) {
    const std::string line = hubContent(raw);
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::string entryLine(const StanzaEntry& e) {
    char text[512];
    std::snprintf(text, sizeof text, "\t%30s\t%s %-2s # %s", e.identity, ACLFile::typeText(e.type),
                  ACLFile::levelText(e.level), e.comment);
    return text;
}

// Whether `rest` is `input` with some lines left out (in order).
bool subsequence(const std::vector<std::string>& rest, const std::vector<std::string>& input) {
    size_t j = 0;
    for (const std::string& line : rest) {
        while (j < input.size() && input[j] != line) ++j;
        if (j == input.size()) return false;
        ++j;
    }
    return true;
}

// Whether `output` is `input` with lines left out and `block` inserted
// somewhere as one run.
bool onlyTheBlockAdded(const std::vector<std::string>& output,
                       const std::vector<std::string>& input,
                       const std::vector<std::string>& block) {
    if (block.empty()) return subsequence(output, input);
    if (output.size() < block.size()) return false;
    for (size_t k = 0; k + block.size() <= output.size(); ++k) {
        if (!std::equal(block.begin(), block.end(), output.begin() + long(k))) continue;
        std::vector<std::string> rest(output.begin(), output.begin() + long(k));
        rest.insert(rest.end(), output.begin() + long(k + block.size()), output.end());
        if (subsequence(rest, input)) return true;
    }
    return false;
}

bool noStrays() {
    DIR* d = ::opendir(g_dir.c_str());
    bool clean = true;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != "qvrmc.acls" && name != "qvrmc.acls.orig" &&
            name != "installed.acls")
            clean = false;
    }
    ::closedir(d);
    return clean;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/qv-aclfuzz.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    g_dir = pattern;
    g_path = g_dir + "/qvrmc.acls";
    g_installed = g_dir + "/installed.acls";
    writeFile(g_installed, kInstalled);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int mode = in.ConsumeIntegralInRange(0, 2);
    static const char* const kStanzas[] = {"Zyb.ManagedNode", "DEFAULT", "OTHER"};
    // As the editor gets it: a C string.
    const std::string stanza = in.ConsumeBool()
                                   ? kStanzas[in.ConsumeIntegralInRange(0, 2)]
                                   : std::string(in.ConsumeRandomLengthString(24).c_str());
    std::vector<StanzaEntry> entries(in.ConsumeIntegralInRange(0, 3));
    for (StanzaEntry& e : entries) {
        const std::string identity = in.ConsumeRandomLengthString(40);
        const std::string comment = in.ConsumeRandomLengthString(40);
        e.init(identity.c_str(), in.ConsumeIntegralInRange(0, 3), in.ConsumeIntegralInRange(0, 4),
               comment.c_str());
    }
    const std::string before = in.ConsumeRemainingBytesAsString();
    writeFile(g_path, before);
    ::unlink((g_path + ".orig").c_str());
    // What the editor starts from: the installed default for an empty file.
    const std::string start = before.empty() ? std::string(kInstalled) : before;

    int rc;
    {
        ACLFile file(g_path.c_str(), g_installed.c_str());
        if (mode == 1) {
            rc = file.AddOrUpdateEntries(stanza.c_str(), entries.data(), int(entries.size()));
        } else if (mode == 0) {
            std::vector<const char*> ids;
            for (const StanzaEntry& e : entries) ids.push_back(e.identity);
            rc = file.DeleteEntries(stanza.c_str(), ids.data(), int(ids.size()));
        } else {
            rc = file.DeleteStanza(stanza.c_str());
        }
    }
    const std::string after = readFile(g_path);
    if (!noStrays()) std::abort();
    if (rc != 0) {
        // Refused or failed: the file as it was (or as the default made it).
        if (after != before && after != start) std::abort();
        // The only refusals: a text the file cannot hold, a file that names a
        // stanza twice, no stanza name.
        if (rc != ACLFile::kRefusedText && rc != ACLFile::kDuplicateStanza &&
            !(rc == 3 && stanza.empty()))
            std::abort();
        return 0;
    }
    // A stanza name that can be written is a header to the hub too, and
    // names itself alone.
    const std::vector<std::string> name = hubWords(stanza);
    if (stanza[0] == ' ' || stanza[0] == '\t' || name.size() != 1 || name[0] != stanza)
        std::abort();
    std::vector<std::string> block;
    if (mode == 1) {
        std::vector<StanzaEntry> written = entries;
        // A new stanza comes with its header and the default rows.
        const std::vector<std::string> out = lines(after);
        bool found = false;
        for (const std::string& line : lines(start))
            if (!line.empty() && std::isalpha(static_cast<unsigned char>(line[0])) &&
                line.substr(0, line.find_first_of(std::string(" \t\r\0", 4))) == stanza)
                found = true;
        if (!found) {
            block.push_back(stanza);
            StanzaEntry root, local;
            root.init("root@LOCALHOST", ACLFile::kBoth, ACLFile::kReadWrite,
                      "root on this node always has access");
            local.init("LOCALHOST", ACLFile::kBoth, ACLFile::kRead,
                       "every one else on this node can read only");
            written.push_back(root);
            written.push_back(local);
        }
        for (const StanzaEntry& e : written) {
            const std::string line = entryLine(e);
            // Read by the hub as the identity, the type and the level alone.
            std::vector<std::string> expected = {e.identity, ACLFile::typeText(e.type)};
            if (*ACLFile::levelText(e.level)) expected.push_back(ACLFile::levelText(e.level));
            if (hubWords(line) != expected) std::abort();
            block.push_back(line);
        }
        if (!onlyTheBlockAdded(out, lines(start), block)) std::abort();
    } else if (!subsequence(lines(after), lines(start))) {
        std::abort();
    }
    return 0;
}
