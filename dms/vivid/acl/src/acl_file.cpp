#include "vivid/acl_file.h"

#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <list>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "aclrewrite/aclrewrite.h"
#include "subsysctl/srcctl.h"

namespace vivid {
namespace {

constexpr int kIdentityCompare = 128;
constexpr short kReplySize = 474;
constexpr int16_t kObjectSubsystem = 17;
constexpr int16_t kActionRefresh = 5;

// Rows every new stanza gets after the caller's.
struct DefaultRow {
    const char* identity;
    int type;
    int level;
    const char* comment;
};
constexpr DefaultRow kDefaultRows[] = {
    {"root@LOCALHOST", ACLFile::kBoth, ACLFile::kReadWrite, "root on this node always has access"},
    {"LOCALHOST", ACLFile::kBoth, ACLFile::kRead, "every one else on this node can read only"},
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isControl(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// The first word of a line (after leading blanks), or "" when it has none.
std::string firstWord(const char* line) {
    while (isBlank(*line)) ++line;
    const char* end = line;
    while (*end && !isBlank(*end) && *end != '\n' && *end != '\r') ++end;
    return std::string(line, size_t(end - line));
}

bool isHeader(const char* line) { return std::isalpha(static_cast<unsigned char>(line[0])); }

// A header's stanza name as the hub reads it: the first word of what stands
// before a comment ("#" or "//").
std::string headerName(const char* line) {
    const std::string name = firstWord(line);
    return name.substr(0, std::min(name.find('#'), name.find("//")));
}

bool isComment(const char* line) { return line[0] == '#'; }

// What the file can hold.  The hub reads a line up to a "#" (or a "//") and
// splits it at blanks, so an identity or a stanza name with a blank, a "#"
// or a "//" would be read as other words than the ones written, and a line
// end or another control character would start lines of its own.
bool holdsControl(const char* text) {
    for (const char* p = text; *p; ++p)
        if (isControl(*p)) return true;
    return false;
}
bool oneWord(const char* text) {
    if (*text == '\0' || holdsControl(text) || std::strstr(text, "//") != nullptr) return false;
    for (const char* p = text; *p; ++p)
        if (isBlank(*p) || *p == '#') return false;
    return true;
}
bool writable(const char* stanza, const StanzaEntry* entries, int count) {
    if (!isHeader(stanza) || !oneWord(stanza)) return false;
    for (int i = 0; i < count; ++i) {
        const StanzaEntry& e = entries[i];
        if (!oneWord(e.identity) || holdsControl(e.comment) || *ACLFile::typeText(e.type) == '\0')
            return false;
    }
    return true;
}

bool writeEntry(std::FILE* out, const StanzaEntry& e) {
    return std::fprintf(out, "\t%30s\t%s %-2s", e.identity, ACLFile::typeText(e.type),
                        ACLFile::levelText(e.level)) >= 0 &&
           std::fprintf(out, " # %s\n", e.comment) >= 0;
}

// One pass over the file: what _processFile's steps 3 to 6 do to each line.
class Editor {
  public:
    Editor(const char* stanza, const StanzaEntry* entries, int count, int mode)
        : stanza_(stanza), mode_(mode), work_(entries, entries + count) {}

    int run(std::FILE* in, std::FILE* out) {
        in_ = in;
        out_ = out;
        // Step 3: everything before the stanza's header.
        bool found = false;
        while (next()) {
            if (isHeader(line_) && firstWord(line_) == stanza_) {
                found = true;
                break;
            }
            if (!copy()) return aclrewrite::kCopyFailed;
        }
        if (std::ferror(in_)) return aclrewrite::kCopyFailed;
        if (!found) return appendStanza();

        if (mode_ != 2) {
            if (!copy()) return aclrewrite::kSwapFailed;
            // A header that is the file's last line, without its line end,
            // would take the first entry into its own line.
            if (mode_ == 1 && !lastEndedLine_ && std::fputc('\n', out_) == EOF)
                return aclrewrite::kSwapFailed;
            if (mode_ == 1)
                for (const auto& e : work_)
                    if (!writeEntry(out_, e)) return aclrewrite::kCopyFailed;
        }
        // The stanza's own lines.
        bool nextHeader = false;
        while (next()) {
            if (isHeader(line_)) {
                nextHeader = true;
                break;
            }
            if (!keepStanzaLine()) continue;
            if (!copy()) return aclrewrite::kCopyFailed;
        }
        if (std::ferror(in_)) return aclrewrite::kCopyFailed;
        if (nextHeader) {
            if (!copy()) return aclrewrite::kSwapFailed;
            while (next())
                if (!copy()) return aclrewrite::kCopyFailed;
            if (std::ferror(in_) || !std::feof(in_)) return aclrewrite::kCopyFailed;
        }
        return twice_ ? ACLFile::kDuplicateStanza : aclrewrite::kDone;
    }

    ~Editor() { std::free(line_); }
    Editor(const Editor&) = delete;
    Editor& operator=(const Editor&) = delete;

  private:
    // One whole line: a long line read in pieces would let a piece from
    // its middle be taken for a header or an entry, and an edit there would
    // split the line in two.
    bool next() {
        const ssize_t length = ::getline(&line_, &capacity_, in_);
        if (length < 0) return false;
        length_ = size_t(length);
        lastEndedLine_ = length_ > 0 && line_[length_ - 1] == '\n';
        if (isHeader(line_) && !headers_.insert(headerName(line_)).second) twice_ = true;
        return true;
    }
    bool copy() { return std::fwrite(line_, 1, length_, out_) == length_; }

    int appendStanza() {
        if (twice_) return ACLFile::kDuplicateStanza;
        if (mode_ != 1) return aclrewrite::kDone;
        // A last line without its line end would swallow the new header.
        if (!lastEndedLine_ && std::fputc('\n', out_) == EOF) return aclrewrite::kSwapFailed;
        if (std::fprintf(out_, "%s\n", stanza_) < 0) return aclrewrite::kSwapFailed;
        for (const auto& row : kDefaultRows) {
            StanzaEntry e;
            e.init(row.identity, row.type, row.level, row.comment);
            work_.push_back(e);
        }
        for (const auto& e : work_)
            if (!writeEntry(out_, e)) return aclrewrite::kCopyFailed;
        return aclrewrite::kDone;
    }

    // Whether a line inside the stanza stays; a match takes its entry off
    // the work list, so that one line goes per entry.
    bool keepStanzaLine() {
        if (isComment(line_)) return true;
        if (mode_ == 2) return false;
        const std::string identity = firstWord(line_);
        if (identity.empty()) return true;
        for (auto it = work_.begin(); it != work_.end(); ++it) {
            if (strncasecmp(identity.c_str(), it->identity, kIdentityCompare) == 0) {
                work_.erase(it);
                return false;
            }
        }
        return true;
    }

    const char* stanza_;
    int mode_;
    std::list<StanzaEntry> work_;
    std::FILE* in_ = nullptr;
    std::FILE* out_ = nullptr;
    char* line_ = nullptr;
    size_t capacity_ = 0;
    size_t length_ = 0;
    bool lastEndedLine_ = true;
    // The hub refuses a whole file that names a stanza twice and keeps the
    // ACLs it had, so an edit of such a file would never take effect.
    std::set<std::string> headers_;
    bool twice_ = false;
};

void copyText(char* to, const char* from, size_t size) {
    std::snprintf(to, size, "%s", from ? from : "");
}

}  // namespace

void StanzaEntry::init(const char* id, int t, int l, const char* c) {
    copyText(identity, id, sizeof identity);
    type = t;
    level = l;
    copyText(comment, c, sizeof comment);
}

void StanzaEntry::dump() const {
    std::printf("[%s][%d][%d][%s]\n", identity, type, level, comment);
}

const char* ACLFile::typeText(int type) {
    switch (type) {
        case kClass:
            return "C";
        case kResource:
            return "R";
        case kBoth:
            return "*";
        default:
            return "";
    }
}

const char* ACLFile::levelText(int level) {
    switch (level) {
        case kRead:
            return "r";
        case kWrite:
            return "w";
        case kReadWrite:
            return "rw";
        default:
            return "";
    }
}

ACLFile::ACLFile(const char* path, const char* installedDefault) {
    copyText(path_, path ? path : kDefaultPath, sizeof path_);
    copyText(default_, installedDefault ? installedDefault : kInstalledDefault, sizeof default_);
    pthread_mutex_init(&mutex_, nullptr);
}

ACLFile::~ACLFile() { pthread_mutex_destroy(&mutex_); }

int ACLFile::AddOrUpdateEntries(const char* stanza, const StanzaEntry* entries, int count) {
    return processFile(stanza, entries, count, kAddOrUpdate);
}

int ACLFile::DeleteEntries(const char* stanza, const char* const* identities, int count) {
    if (count > 0 && !identities) return aclrewrite::kCopyFailed;
    std::vector<StanzaEntry> entries;
    try {
        entries.resize(size_t(count > 0 ? count : 0));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    for (int i = 0; i < count; ++i) entries[size_t(i)].init(identities[i], kBoth, kRead, "");
    return processFile(stanza, entries.data(), count, kDeleteEntries);
}

int ACLFile::DeleteStanza(const char* stanza) {
    return processFile(stanza, nullptr, 0, kDeleteStanza);
}

int ACLFile::processFile(const char* stanza, const StanzaEntry* entries, int count, Mode mode) {
    if (!stanza || !*stanza || count < 0 || (count > 0 && !entries)) return aclrewrite::kCopyFailed;
    if (!writable(stanza, entries, count)) return kRefusedText;
    if (pthread_mutex_trylock(&mutex_) != 0) return aclrewrite::kCannotLock;
    const std::string backup = std::string(path_) + ".orig";
    aclrewrite::Options options;
    options.defaultPath = default_;
    options.backupPath = backupDone_ ? nullptr : backup.c_str();
    int result;
    try {
        Editor editor(stanza, entries, count, mode);
        result = aclrewrite::rewrite(
            path_, options, [&](std::FILE* in, std::FILE* out) { return editor.run(in, out); });
    } catch (const std::bad_alloc&) {
        result = aclrewrite::kCopyFailed;
    }
    if (result == aclrewrite::kDone) backupDone_ = true;
    pthread_mutex_unlock(&mutex_);
    return result;
}

int ACLFile::refreshrmc() {
    subreq request{};
    static_assert(sizeof request == 38, "a subsystem request is 38 bytes");
    request.object = kObjectSubsystem;
    request.action = kActionRefresh;
    char reply[kReplySize];
    short replyLength = kReplySize;
    int continuation = SRC_NEWREQUEST;
    const int rc = srcsrqt("", "qvrmc", 0, short(sizeof request), &request, &replyLength, reply, 0,
                           &continuation);
    return rc < 0 ? -1 : 0;
}

}  // namespace vivid
