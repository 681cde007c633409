// The node-local domain files: the clusters file, the current and default
// domain files, the auto-start markers, a domain's directory tree with its
// link and nodedef.cfg, the hub's ACL entries and its class database.
#include "cfd_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "PeerDomainRccp.h"
#include "ReroruVORmcp.h"
#include "aclrewrite/aclrewrite.h"
#include "cfd_errors.h"
#include "cfd_messages.h"
#include "cfd_utils.h"
#include "nodeutil/cu_ext.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"

using telk_rmf::RMOperError;

// Maintains the node's record of its domains: the clusters file with one "id name" line per
// domain, a directory tree per id, a link per name, the marker files and the ACL. setupDomainLocal
// validates first, then builds the tree and, for flag 1, the link, the ACL, the clusters line and
// nodedef.cfg; cleanupDomainLocal undoes the domain's own parts. Clusters edits read the whole
// file, build a new text and replace the file through writeFileWhole. The ACL goes through a scan
// that decides whether a rewrite is needed. makeDomainVerUpd is a hook that may stay null, in
// which case setup makes no update object.
DomainVerUpdMaker makeDomainVerUpd = nullptr;

// Parents must come before their children, because each entry is made by a single mkdir. The empty
// first entry is the domain directory itself; replacing it clears the old tree before the rest is
// built.
const char* const kDomainTree[kDomainTreeDirs] = {"",
                                                  "/log",
                                                  "/log/mc",
                                                  "/log/mc/Zyb.ReroruVO",
                                                  "/log/qvhats",
                                                  "/log/qvhags",
                                                  "/cfg",
                                                  "/cfg/rmdefs",
                                                  "/run",
                                                  "/run/mc",
                                                  "/run/mc/Zyb.ReroruVO",
                                                  "/run/qvhats",
                                                  "/run/qvhags",
                                                  "/soc",
                                                  "/soc/mc",
                                                  "/lck",
                                                  "/lck/mc",
                                                  "/registry",
                                                  "/registry/local_tree"};

namespace {

constexpr const char kAutoStartText[] =
    "Do not remove this file as long as the node is defined to any domains.\n";
constexpr const char kOnlineAutoStartText[] =
    "Do not remove this file as long as the node is online in a peer domain.\n";
// The sizes include the terminating null, and createMarker is given the same sizeof values, so the
// null is written to the file as well.
static_assert(sizeof kAutoStartText == 72 && sizeof kOnlineAutoStartText == 73);

void trace(const char* text) {
    if (pTrace) pTrace->recordString(kCfdInfo, 1, kTrcText, text);
}
// Texts longer than 511 characters are cut by vsnprintf.
void traceError(const char* format, ...) {
    if (!pTrace) return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    pTrace->recordString(kCfdErrors, 1, kTrcText, text);
}

// The newline is not in this set: linesOf has already removed it, and readDomainFile tests for it
// separately.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The words of a line.
std::vector<std::string> wordsOf(const std::string& line) {
    // Runs of blanks count as one separator and blanks at either end yield nothing: "  a  b "
    // gives a and b, and an empty line gives no words. Callers therefore check the size before
    // indexing.
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !isBlank(line[i])) ++i;
        if (i > start) w.emplace_back(line.substr(start, i - start));
    }
    return w;
}

// The lines of a text (the last one without its newline when it has none).
std::vector<std::string> linesOf(const std::string& text) {
    // "a\n\nb" gives a, an empty line and b; "a\n" gives only a, with no empty line after the
    // final newline.
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        if (nl == std::string::npos) {
            lines.emplace_back(text.substr(at));
            break;
        }
        lines.emplace_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

// A domain's resource id in text form as the daemon makes it: 22 characters
// that read back as an id (so never '/', '.' or '-').
bool isDomainId(const std::string& id) {
    qv_resource_id_t rid{};
    return id.size() == 22 && cu_rsrc_id_from_string_1(id.c_str(), &rid) == 0 &&
           id.find_first_of("/.-") == std::string::npos;
}

// At most `limit` bytes of `path` (interrupted reads are retried); a
// missing file is empty when `mayBeMissing`.  Failures throw naming
// `openCall` or `readCall`.
std::string readAtMost(const char* path, size_t limit, bool mayBeMissing, const char* openCall,
                       const char* readCall) {
    // A short read is not taken for the end of the file; the loop goes on until `limit` bytes are
    // in or read returns 0.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT && mayBeMissing) return {};
        throw RMOperError("readAtMost", __LINE__, __FILE__, openCall, errno);
    }
    std::string text(limit, '\0');
    size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd, text.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may change errno, so the read's error is saved first.
            const int e = errno;
            ::close(fd);
            throw RMOperError("readAtMost", __LINE__, __FILE__, readCall, e);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    return text;
}

// The clusters file, read whole (at most kClustersLimit bytes: a longer
// one is the internal error 9).
std::string readClusters(bool mayBeMissing) {
    // One byte more than allowed is requested, so that an oversized file shows itself as a longer
    // text instead of being silently cut at the limit.
    std::string text = readAtMost(kClustersFile, kClustersLimit + 1, mayBeMissing, "open(domains)",
                                  "read(domains)");
    if (text.size() > kClustersLimit) CFDException("readClusters", __LINE__, __FILE__, 9, 9);
    return text;
}

void writeClusters(const std::string& text) {
    // The same bound as in readClusters, checked before the file is replaced, so this code does
    // not write a clusters file it would later refuse to read.
    if (text.size() > kClustersLimit) CFDException("writeClusters", __LINE__, __FILE__, 9, 9);
    writeFileWhole(kClustersFile, text, 0644);
}

std::string domainDir(const std::string& id) { return kDomainRoot + id; }

// Removes the link "/var/qv/<name>" when it is one; anything else there is
// not the daemon's to remove.
void removeLink(const std::string& name) {
    // The name becomes part of a path that is unlinked, so a name that is no valid domain name is
    // ignored.
    if (!isValidName(NameKind::Domain, name.c_str())) return;
    const std::string path = kDomainRoot + name;
    struct stat st {};
    // lstat and not stat: the question is whether the entry itself is a link, even a dangling one.
    // An entry that cannot be examined is passed over without an error.
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISLNK(st.st_mode)) {
        traceError("%s is no link, left as it is", path.c_str());
        return;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw RMOperError("removeLink", __LINE__, __FILE__, "unlink", errno);
}

std::string idTextOf(const qv_resource_handle_t* handle) {
    char text[32] = {};
    cu_rsrc_id_to_string_1(cu_get_resource_id_ext_1(handle), text);
    return text;
}

void createMarker(const char* path, const char* text, size_t size) {
    // O_EXCL makes the call repeatable: a marker that already exists counts as success and keeps
    // its contents.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return;
        throw RMOperError("createMarker", __LINE__, __FILE__, "open", errno);
    }
    size_t done = 0;
    int error = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, text + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The creation mode is subject to the umask, so 0644 is set again explicitly.
    if (error == 0 && ::fchmod(fd, 0644) != 0) error = errno;
    if (error == 0 && ::fdatasync(fd) != 0) error = errno;
    ::close(fd);
    if (error != 0) {
        // A cut marker would stay: the next call makes it whole.
        ::unlink(path);
        throw RMOperError("createMarker", __LINE__, __FILE__, "write", error);
    }
}

}  // namespace

// ---------------------------------------------------------------- clusters

void PeerDomainRccp::addDomainDefn(const char* name, const char* id) {
    // Both values end up on a line that is later split at blanks, and the id also names a
    // directory, so neither is written unchecked.
    if (name == nullptr || id == nullptr || !isValidName(NameKind::Domain, name) || !isDomainId(id))
        CFDException("PeerDomainRccp::addDomainDefn", __LINE__, __FILE__, 2, 7);
    const std::string line = std::string(id) + " " + name;
    std::string text;
    // A line identical to the new one is dropped and then added at the end, so registering the
    // same pair twice leaves one line. The comparison is on the whole line: the same id under
    // another name, or with different spacing, stays. A missing file is treated as empty and gets
    // created.
    for (const std::string& l : linesOf(readClusters(true)))
        if (l != line) text += l + "\n";
    text += line + "\n";
    writeClusters(text);
}

// Works in three steps: the new link, then the clusters line, then removal of the old link. The
// old name thus keeps its link until the new one is recorded. An id that no clusters line carries
// changes no line there, yet the link is still made.
void PeerDomainRccp::renameDomainDefn(const char* oldName, const char* newName, const char* id) {
    if (oldName == nullptr || newName == nullptr || id == nullptr ||
        !isValidName(NameKind::Domain, newName) || !isDomainId(id))
        CFDException("PeerDomainRccp::renameDomainDefn", __LINE__, __FILE__, 2, 7);
    const std::string link = kDomainRoot + std::string(newName);
    struct stat st {};
    // Something other than a link under the new name is refused here, before anything has been
    // changed; rename would otherwise replace a plain file.
    if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
        throw RMOperError("PeerDomainRccp::renameDomainDefn", __LINE__, __FILE__, "symlink",
                          EEXIST);
    // The new link replaces whatever link stood there in one rename.
    const std::string temp = link + ".new";
    // A leftover temporary link from an interrupted call would make symlink fail with EEXIST.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
        throw RMOperError("PeerDomainRccp::renameDomainDefn", __LINE__, __FILE__, "unlink", errno);
    if (::symlink(domainDir(id).c_str(), temp.c_str()) != 0)
        throw RMOperError("PeerDomainRccp::renameDomainDefn", __LINE__, __FILE__, "symlink", errno);
    if (::rename(temp.c_str(), link.c_str()) != 0) {
        // The error is saved because the unlink that follows may overwrite errno.
        const int error = errno;
        ::unlink(temp.c_str());
        throw RMOperError("PeerDomainRccp::renameDomainDefn", __LINE__, __FILE__, "rename", error);
    }
    std::string text;
    for (const std::string& l : linesOf(readClusters(true))) {
        const std::vector<std::string> w = wordsOf(l);
        // The match is on the id, not on the old name. The line is rebuilt from id and new name,
        // so further words on it are not carried over; other lines are copied as they stand.
        if (w.size() >= 2 && w[0] == id)
            text += std::string(id) + " " + newName + "\n";
        else
            text += l + "\n";
    }
    try {
        writeClusters(text);
    } catch (...) {
        ::unlink(link.c_str());
        throw;
    }
    // With equal names this would remove the link that was just created.
    if (std::strcmp(oldName, newName) != 0) removeLink(oldName);
}

// Collects the Name field of every row in the resource table. On false the set may be empty or
// partly filled, so callers must not conclude from it that a domain is gone.
bool PeerDomainRccp::readDomainNames(telk_rmf::RMTree* tree, std::set<std::string>* names) {
    if (tree == nullptr) return false;
    names->clear();
    try {
        tree->mountTree();
    } catch (const std::exception&) {
        return false;
    }
    bool ok = true;
    telk_rmf::RMBaseTable* table = nullptr;
    try {
        table = tree->openServerTable("/Zyb/PeerDomain/Resources", 3);
        telk_rmf::RMTableMetadata* m = table->getMetadata(0);
        // The count is taken out before the metadata is released, because `m` may not be used
        // after that.
        const int rows = m->number_of_rows;
        table->freeMetadata(m);
        for (int i = 0; i < rows; ++i) {
            qv_value_t v{};
            table->getFieldByIndex(static_cast<unsigned>(i), const_cast<char*>("Name"), &v);
            // A row without a name adds nothing. The string belongs to this loop and is freed once
            // the set has its own copy; freeing null is harmless.
            if (v.ptr_char != nullptr) names->insert(v.ptr_char);
            std::free(v.ptr_char);
        }
    } catch (const std::exception&) {
        ok = false;
    }
    // Null here means the table never opened. A failure to close it is ignored, so the unmount
    // below still follows and balances the mount above.
    if (table != nullptr) {
        try {
            tree->closeTable(table);
        } catch (const std::exception&) {
        }
    }
    tree->unmountTree();
    return ok;
}

void PeerDomainRccp::cleanupDomainDefn(const char* id) {
    // Without a control point there is no tree to consult, so the null passed on limits the
    // removal to `id` alone.
    cleanupDomainDefn(id, getRmcp() != nullptr ? getRmcp()->getIWTree() : nullptr);
}

// Removes the given domain and, when the tree's names could be read, also the domains whose names
// are not among them. With id X, names {b} and the lines "X a", "Y b" and "Z c", X and Z go and Y
// stays; if the names are unknown, only X goes. A null id names no domain of its own. A missing
// clusters file is an error here.
void PeerDomainRccp::cleanupDomainDefn(const char* id, telk_rmf::RMTree* noDomainTree) {
    const std::string text = readClusters(false);
    std::set<std::string> names;
    const bool known = readDomainNames(noDomainTree, &names);
    if (!known)
        traceError("the domains of the no-domain tree cannot be read: only %s is removed",
                   id != nullptr ? id : "(none)");
    std::string kept;
    std::vector<std::pair<std::string, std::string>> removed;
    for (const std::string& line : linesOf(text)) {
        const std::vector<std::string> w = wordsOf(line);
        // A line without two words, a blank one included, stops the cleanup. Removal starts only
        // after this loop has ended, so at that point nothing has been deleted.
        if (w.size() < 2)
            CFDException("PeerDomainRccp::cleanupDomainDefn", __LINE__, __FILE__, 22, 42,
                         kClustersFile);
        const std::string& lineId = w[0];
        const std::string& lineName = w[1];
        bool remove = false;
        // The reserved IW line stays, and so do ids of another length or with '-', which
        // checkForForeignDomainDefn reports as foreign.
        if (lineName != "IW" && lineId.size() == 22 && lineId.find('-') == std::string::npos) {
            // The `known` test is essential: after a failed read the set may be empty, and each
            // remaining domain would look like an orphan.
            remove = (id != nullptr && lineId == id) || (known && names.count(lineName) == 0);
            // Only a real id names a directory the daemon may remove.
            if (remove && !isDomainId(lineId)) {
                traceError("clusters line of id %s kept: no domain id", lineId.c_str());
                remove = false;
            }
        }
        if (remove)
            removed.emplace_back(lineId, lineName);
        else
            kept += line + "\n";
    }
    // Directories and links go before the clusters file is rewritten. If a removal throws, the
    // lines are still there and a later call can find the same domains again; removeTree accepts a
    // directory that is already gone.
    for (const auto& [lineId, lineName] : removed) {
        removeTree(domainDir(lineId).c_str());
        removeLink(lineName);
    }
    if (!removed.empty()) writeClusters(kept);
}

// Returns 1 as soon as a named line other than IW has an id that is not 22 characters long or
// contains '-'. Lines of fewer than two words are skipped, and a missing file gives 0.
int PeerDomainRccp::checkForForeignDomainDefn() {
    for (const std::string& line : linesOf(readClusters(true))) {
        const std::vector<std::string> w = wordsOf(line);
        if (w.size() < 2 || w[1] == "IW") continue;
        if (w[0].size() != 22 || w[0].find('-') != std::string::npos) return 1;
    }
    return 0;
}

// Copies the id of the first line named IW. The buffer is left as an empty string when there is no
// such line or the id does not fit: a 22-character id needs a size of at least 23. With size 0 the
// buffer is not touched.
void PeerDomainRccp::findIWDomainId(char* buffer, size_t size) {
    if (size > 0) buffer[0] = '\0';
    FILE* f = std::fopen(kClustersFile, "re");
    if (f == nullptr)
        throw RMOperError("PeerDomainRccp::findIWDomainId", __LINE__, __FILE__, "fopen(domains)",
                          errno);
    char* line = nullptr;
    size_t room = 0;
    ssize_t n;
    errno = 0;
    while ((n = ::getline(&line, &room, f)) >= 0) {
        const std::string l(line, static_cast<size_t>(n));
        // A last line may lack its newline; find then returns npos and substr keeps the whole
        // line.
        const std::vector<std::string> w = wordsOf(l.substr(0, l.find('\n')));
        // The test for no words has to come first, since w[0] does not exist on a blank line.
        if (w.empty() || w[0][0] == '#') continue;
        if (w.size() >= 2 && w[1] == "IW") {
            if (w[0].size() + 1 > size) break;  // never cut: left empty
            std::memcpy(buffer, w[0].c_str(), w[0].size() + 1);
            break;
        }
    }
    // getline returns -1 both at the end and on an error, so ferror decides. The flag and errno
    // are read before free and fclose can disturb them.
    const bool failed = std::ferror(f) != 0;
    const int e = errno;
    std::free(line);
    std::fclose(f);
    if (failed) throw RMOperError("PeerDomainRccp::findIWDomainId", __LINE__, __FILE__, "fgets", e);
}

// ------------------------------------------------------------ domain files

void PeerDomainRccp::readDomainFile(const char* path, char** out) {
    // The first 255 bytes hold the word.
    const std::string text = readAtMost(path, 255, false, "open", "read");
    // Only spaces and tabs are skipped, so a file that starts with a newline gives an empty word.
    // The result is a malloc'd string that the caller frees; a word running past the 255 bytes
    // read is cut there.
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    size_t len = 0;
    while (at + len < text.size() && text[at + len] != '\0' && text[at + len] != '\n' &&
           !isBlank(text[at + len]))
        ++len;
    *out = ::strndup(text.c_str() + at, len);
    if (*out == nullptr)
        throw RMOperError("PeerDomainRccp::readDomainFile", __LINE__, __FILE__, "strdup", ENOMEM);
}

void PeerDomainRccp::changeDomainFile(const char* path, const char* id) {
    // A null or empty id stands for no domain and is written as the word IW.
    std::string text = id != nullptr && *id != '\0' ? id : "IW";
    // An id that already ends in a newline is accepted and not given a second one. Together with
    // the check below this leaves at most 62 characters before the newline; "a b" and "a\nb" are
    // both refused with EINVAL.
    if (text.back() != '\n') text += '\n';
    // One word and its newline, as the readers take it.
    if (text.size() > 63 || wordsOf(text.substr(0, text.size() - 1)).size() != 1 ||
        text.find('\n') != text.size() - 1)
        throw RMOperError("PeerDomainRccp::changeDomainFile", __LINE__, __FILE__, "write", EINVAL);
    writeFileWhole(path, text, 0644);
}

void PeerDomainRccp::enableAutoStart() {
    createMarker(kAutoStartMarker, kAutoStartText, sizeof kAutoStartText);
}
// The result is ignored, so disabling when no marker exists is no error, and a failed removal is
// not reported.
void PeerDomainRccp::disableAutoStart() { ::unlink(kAutoStartMarker); }
void PeerDomainRccp::enableOnlineAutoStart() {
    createMarker(kOnlineAutoStartMarker, kOnlineAutoStartText, sizeof kOnlineAutoStartText);
}
void PeerDomainRccp::disableOnlineAutoStart() { ::unlink(kOnlineAutoStartMarker); }

// ---------------------------------------------------------- domain tree

void PeerDomainRccp::setupDomainLocal(int flag, const char* name,
                                      const qv_resource_handle_t* handle, int nodeNumber,
                                      telk_rmf::RMVerUpd** out) {
    // The output is cleared first, so it holds null on each early return and after every throw.
    if (out != nullptr) *out = nullptr;
    // The checks down to the link test come before mkdir_replace, which deletes an existing
    // directory of this id; a refused call must not cost a domain its data.
    if (name == nullptr || !isValidName(NameKind::Domain, name))
        CFDException("PeerDomainRccp::setupDomainLocal", __LINE__, __FILE__, 2, 7);
    const std::string id = idTextOf(handle);
    if (!isDomainId(id)) CFDException("PeerDomainRccp::setupDomainLocal", __LINE__, __FILE__, 2, 7);
    // A directory another domain's line names is that domain's.
    for (const std::string& line : linesOf(readClusters(true))) {
        const std::vector<std::string> w = wordsOf(line);
        // The same id under the same name passes, which lets a setup be repeated for its own
        // domain.
        if (w.size() >= 2 && w[0] == id && w[1] != name)
            CFDException("PeerDomainRccp::setupDomainLocal", __LINE__, __FILE__, 34,
                         kMsgDirectoryOwned, id.c_str(), w[1].c_str());
    }
    const std::string dir = domainDir(id);
    const std::string link = kDomainRoot + std::string(name);
    if (flag == 1) {
        // Tested before the tree is made, although the link is only replaced afterwards, so that
        // this conflict is found while nothing has changed.
        struct stat st {};
        if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
            throw RMOperError("PeerDomainRccp::setupDomainLocal", __LINE__, __FILE__, "symlink",
                              EEXIST);
    }
    // Replace is 1 for each entry, but only the first can meet old contents; the others are
    // created inside the directory it has just emptied.
    for (const char* sub : kDomainTree) mkdir_replace((dir + sub).c_str(), 0775, 1);
    if (flag == 1) {
        if (::unlink(link.c_str()) != 0 && errno != ENOENT)
            throw RMOperError("PeerDomainRccp::setupDomainLocal", __LINE__, __FILE__, "unlink",
                              errno);
        if (::symlink(dir.c_str(), link.c_str()) != 0)
            throw RMOperError("PeerDomainRccp::setupDomainLocal", __LINE__, __FILE__, "symlink",
                              errno);
        // The ACL is brought up to date before the domain is registered, so a failure there throws
        // and leaves no clusters line for this setup.
        updateACLFile();
        addDomainDefn(name, id.c_str());
        char line[4200];
        // Node number 3 in domain d gives "3 -------- -------- <id> d 3": the number stands first
        // and last, and the dashes fill two columns.
        std::snprintf(line, sizeof line, "%d -------- -------- %s %s %d\n", nodeNumber, id.c_str(),
                      name, nodeNumber);
        writeFileWhole(dir + "/cfg/nodedef.cfg", line, 0644);
    }
    ::sync();
    if (makeDomainVerUpd == nullptr) {
        trace("no versioned-update object is made: no domain objects are known");
        return;
    }
    telk_rmf::RMVerUpd* verUpd = makeDomainVerUpd(id.c_str());
    // With `out` the caller takes ownership of the object; without it nobody would hold the
    // pointer, so it is deleted at once.
    if (out != nullptr)
        *out = verUpd;
    else
        delete verUpd;
}

void PeerDomainRccp::cleanupDomainLocal(int flag, const char* name,
                                        const qv_resource_handle_t* handle) {
    cleanupDomainLocal(flag, name, handle, getRmcp() != nullptr ? getRmcp()->getIWTree() : nullptr);
}

// Flag 1 goes through the clusters file, which removes the line, directory and link and may remove
// orphaned domains too. Any other flag removes just this directory and link and leaves the
// clusters file alone.
void PeerDomainRccp::cleanupDomainLocal(int flag, const char* name,
                                        const qv_resource_handle_t* handle,
                                        telk_rmf::RMTree* noDomainTree) {
    const std::string id = idTextOf(handle);
    if (flag == 1) {
        cleanupDomainDefn(id.c_str(), noDomainTree);
        return;
    }
    // An empty or malformed id must not reach removeTree: an empty one would make the path
    // kDomainRoot itself, the directory above all the domains.
    if (isDomainId(id)) removeTree(domainDir(id).c_str());
    if (name != nullptr) removeLink(name);
}

// ---------------------------------------------------------------- the ACL

namespace {

// What the scan found in the two stanzas.
struct AclFacts {
    // anyRootOk starts true and falls with the first unsuitable any_root entry, so it means
    // something only together with anyRoot.
    bool domainStanza = false, domainRoot = false, anyRoot = false, anyRootOk = true;
    bool defaultStanza = false, defaultRoot = false;
};

enum class AclLine { Blank, Stanza, Entry };

// The kind of a line; for a stanza its name, for an entry its three words
// (identity cut to 127, type's first character, permissions cut to 15).
AclLine classify(const std::string& line, std::string* stanza, std::string* identity, char* type,
                 std::string* perms) {
    // getToken needs a null-terminated text and moves a char pointer through it, hence the private
    // copy.
    std::vector<char> copy(line.begin(), line.end());
    copy.push_back('\0');
    char* cursor = copy.data();
    int len = 0;
    // Lines that begin with a comment count as blank too, since getToken finds no token at '#' or
    // '/'.
    if (!getToken(&cursor, &len)) return AclLine::Blank;
    // The first column decides: text there opens a stanza, a blank there makes the line an entry.
    // line[0] exists, because an empty line has already returned.
    if (!isBlank(line[0])) {
        *stanza = std::string(cursor, static_cast<size_t>(len));
        return AclLine::Stanza;
    }
    *identity = std::string(cursor, static_cast<size_t>(std::min(len, 127)));
    // getToken leaves the cursor on the word, so it is moved by the full length, even where the
    // stored identity was cut to 127 characters.
    cursor += len;
    *type = '\0';
    perms->clear();
    // Missing words leave the type null and the permissions empty. For "    none:root * rw" the
    // results are none:root, '*' and "rw".
    if (getToken(&cursor, &len)) {
        *type = *cursor;
        cursor += len;
        if (getToken(&cursor, &len))
            *perms = std::string(cursor, static_cast<size_t>(std::min(len, 15)));
    }
    return AclLine::Entry;
}

bool anyRootOk(char type, const std::string& perms) {
    // Both letters are required in any order: type C with "rw" passes, type C with "r" does not.
    return (type == 'C' || type == '*') && perms.find('r') != std::string::npos &&
           perms.find('w') != std::string::npos;
}

constexpr const char kDomainStanza[] = "Zyb.PeerDomain";
constexpr const char kDefaultStanza[] = "DEFAULT";
// Written when an any_root entry turns up before any root entry; kRootEntry is used when the
// stanza ends without one.
constexpr const char kRootBeforeAnyRoot[] = "    none:root        *         rw\n";
constexpr const char kRootEntry[] = "    none:root            *       rw\n";
constexpr const char kAnyRootEntry[] = "    none:any_root        C       rw\n";

// The lines of a file read whole, each with its newline (the last may lack
// one), of any length.
std::vector<std::string> readLines(FILE* f, const char* call) {
    std::vector<std::string> lines;
    char* line = nullptr;
    size_t room = 0;
    ssize_t n;
    while ((n = ::getline(&line, &room, f)) >= 0) lines.emplace_back(line, static_cast<size_t>(n));
    // Saved before free, so the exception carries the error of the read.
    const int e = errno;
    const bool failed = std::ferror(f) != 0;
    std::free(line);
    if (failed) throw RMOperError("rewriteACLFile", __LINE__, __FILE__, call, e);
    return lines;
}

// Walks the file with the same line kinds as rewrite, so that both agree on which stanza an entry
// belongs to; change them together.
AclFacts scan(const std::vector<std::string>& lines) {
    AclFacts f;
    std::string current, stanza, identity, perms;
    char type = 0;
    for (const std::string& raw : lines) {
        const std::string line = raw.substr(0, raw.find('\n'));
        switch (classify(line, &stanza, &identity, &type, &perms)) {
            case AclLine::Blank:
                // A blank or comment line closes the stanza. An entry after it belongs to none and
                // does not count, even if it reads none:root.
                current.clear();
                break;
            case AclLine::Stanza:
                current = stanza;
                if (current == kDomainStanza) f.domainStanza = true;
                if (current == kDefaultStanza) f.defaultStanza = true;
                break;
            case AclLine::Entry:
                if (current == kDomainStanza) {
                    if (identity == "none:root") f.domainRoot = true;
                    if (identity == "none:any_root") {
                        // With several any_root entries, one unsuitable entry is enough to clear
                        // anyRootOk and cause a rewrite.
                        f.anyRoot = true;
                        if (!anyRootOk(type, perms)) f.anyRootOk = false;
                    }
                } else if (current == kDefaultStanza && identity == "none:root") {
                    f.defaultRoot = true;
                }
                break;
        }
    }
    return f;
}

// Whether `lines` name a stanza twice, the name read as the hub reads it (a
// header's first word, up to a comment).  The hub refuses such a file whole
// and keeps the ACLs it had, so no rewrite of it would ever take effect.
bool namesAStanzaTwice(const std::vector<std::string>& lines) {
    std::set<std::string> names;
    std::string stanza, identity, perms;
    char type = 0;
    for (const std::string& raw : lines) {
        const std::string line = raw.substr(0, raw.find('\n'));
        if (classify(line, &stanza, &identity, &type, &perms) != AclLine::Stanza) continue;
        // find gives npos for an absent mark, so the smaller of the two positions is the first
        // comment, or the whole name when there is none. "A#x" and "A" therefore count as the same
        // stanza; insert reports the second one as not new.
        if (!names.insert(stanza.substr(0, std::min(stanza.find('#'), stanza.find("//")))).second)
            return true;
    }
    return false;
}

// The rewritten text of `lines`.
std::string rewrite(const std::vector<std::string>& lines) {
    // Copies the file line by line while tracking the open stanza, and adds what is missing when
    // that stanza closes. In the domain stanza none:root comes out once and ahead of
    // none:any_root, and entries of other identities are not copied. If that stanza holds only an
    // any_root entry with "r", the result is a root entry followed by kAnyRootEntry.
    std::string out;
    std::string current, stanza, identity, perms;
    char type = 0;
    bool wroteRoot = false, sawAnyRoot = false, defaultRoot = false;
    bool sawDomain = false, sawDefault = false;
    // Runs wherever a stanza can end: at a blank line, at the next header and after the last line.
    // It clears `current`, so a second call for the same stanza adds nothing.
    const auto endStanza = [&] {
        if (current == kDomainStanza) {
            if (!wroteRoot) out += kRootEntry;
            if (!sawAnyRoot) out += kAnyRootEntry;
            // The empty line separates the added entries from whatever follows.
            if (!wroteRoot || !sawAnyRoot) out += "\n";
        } else if (current == kDefaultStanza && !defaultRoot) {
            out += kRootEntry;
        }
        current.clear();
    };
    for (const std::string& raw : lines) {
        const std::string line = raw.substr(0, raw.find('\n'));
        if (line.size() > kAclLineLimit)
            traceError("ACL file line of %zu characters copied as it is", line.size());
        switch (classify(line, &stanza, &identity, &type, &perms)) {
            case AclLine::Blank:
                endStanza();
                out += raw;
                break;
            case AclLine::Stanza:
                // The previous stanza is completed before `current` and its flags are reset for
                // the new one, as endStanza reads them.
                endStanza();
                current = stanza;
                wroteRoot = sawAnyRoot = defaultRoot = false;
                if (current == kDomainStanza) sawDomain = true;
                if (current == kDefaultStanza) sawDefault = true;
                out += raw;
                break;
            case AclLine::Entry:
                if (current == kDomainStanza) {
                    if (identity == "none:root") {
                        // Later root entries are dropped, including one that follows an any_root
                        // entry, because a root entry was already put in before that.
                        if (!wroteRoot) out += raw;
                        wroteRoot = true;
                    } else if (identity == "none:any_root") {
                        if (!wroteRoot) out += kRootBeforeAnyRoot;
                        wroteRoot = true;
                        sawAnyRoot = true;
                        // An unsuitable entry is replaced in its place, so endStanza has nothing
                        // to add for it.
                        out += anyRootOk(type, perms) ? raw : std::string(kAnyRootEntry);
                    }
                } else {
                    // Outside the domain stanza entries are kept unaltered; for DEFAULT it is only
                    // noted whether none:root is present.
                    if (current == kDefaultStanza && identity == "none:root") defaultRoot = true;
                    out += raw;
                }
                break;
        }
    }
    // A last line without its newline ends here.
    if (!out.empty() && out.back() != '\n' && !current.empty()) out += "\n";
    // The last stanza may run to the end of the file with no blank line to close it.
    endStanza();
    if (!sawDefault)
        out +=
            "DEFAULT\n"
            "    root@LOCALHOST       *       rw\n"
            "    LOCALHOST            *       r\n"
            "    none:root            *       rw\n\n";
    if (!sawDomain)
        out +=
            "\nZyb.PeerDomain\n"
            "    none:root            *       rw\n"
            "    none:any_root        C       rw\n\n";
    return out;
}

}  // namespace

// Returns 1 when the file was changed or newly placed and 0 when it already held what is needed;
// all failures are thrown.
int PeerDomainRccp::rewriteACLFile() {
    // Only a missing file starts from the installed default; an empty one
    // is rewritten as it stands (the stanzas this manager needs).
    struct stat st {};
    // Any other stat failure does not count as missing, so an existing file that cannot be
    // examined is not exchanged for the default.
    const bool missing = ::stat(kAclFile, &st) != 0 && errno == ENOENT;
    aclrewrite::Options options;
    options.defaultPath = missing ? kAclDefault : nullptr;
    // Another writer holds the lock for one edit at a time.
    options.waitMilliseconds = 30000;
    // Two answers of the callback itself, told apart below from the aclrewrite results. Both are
    // int, as are the casts on the other returns, because a lambda with a deduced type needs them
    // all alike.
    constexpr int kUnchanged = 100;
    constexpr int kNamedTwice = 101;
    std::exception_ptr failure;
    int result = aclrewrite::rewrite(kAclFile, options, [&](FILE* in, FILE* out) {
        try {
            const std::vector<std::string> lines = readLines(in, "fgets");
            // Left as it is, and the failure answered: the domain's access
            // is not in effect, whatever the file holds.
            if (namesAStanzaTwice(lines)) return kNamedTwice;
            const AclFacts facts = scan(lines);
            if (facts.domainStanza && facts.domainRoot && facts.anyRoot && facts.anyRootOk &&
                facts.defaultStanza && facts.defaultRoot)
                return kUnchanged;
            CFDfputs(rewrite(lines).c_str(), out);
            return int(aclrewrite::kDone);
        } catch (...) {
            // The exception is kept here and thrown again after aclrewrite::rewrite has returned,
            // so it does not unwind through that call and its original error is not lost behind a
            // general result.
            failure = std::current_exception();
            return int(aclrewrite::kCopyFailed);
        }
    });
    if (failure) std::rethrow_exception(failure);
    // The default placed for a missing file is a change even when it needs
    // no edit.
    if (result == kUnchanged) return missing ? 1 : 0;
    if (result == aclrewrite::kDone) return 1;
    if (result == kNamedTwice)
        throw RMOperError("PeerDomainRccp::rewriteACLFile", __LINE__, __FILE__, "stanza", EEXIST);
    const char* call = result == aclrewrite::kCannotOpen   ? "fopen"
                       : result == aclrewrite::kCannotLock ? "flock"
                       : result == aclrewrite::kCopyFailed ? "fputs"
                                                           : "rename";
    throw RMOperError("PeerDomainRccp::rewriteACLFile", __LINE__, __FILE__, call, EIO);
}

void PeerDomainRccp::updateACLFile() {
    // The refresh follows only an actual change, so repeated setups with a correct ACL do not
    // disturb the subsystem. If the rewrite throws, no refresh is made.
    if (rewriteACLFile() == 0) return;
    refreshSubsystems(1, "qvrmc");
}

// ------------------------------------------------------- class database

void PeerDomainRccp::rebuildRMCcdb(const char* id) {
    // The id becomes part of the paths and of the command's environment, so it is checked before
    // any use.
    if (id == nullptr || !isDomainId(id))
        throw RMOperError("PeerDomainRccp::rebuildRMCcdb", __LINE__, __FILE__, "id", EINVAL);
    const std::string cfg = domainDir(id) + "/cfg";
    // The generator writes to a temporary beside the database. The old leftover is removed first,
    // so if the command reports success without writing a file, the rename fails instead of
    // installing stale data.
    const std::string temp = cfg + "/mc.cdb.tmp";
    ::unlink(temp.c_str());
    lclCommand c(4096);
    // QV_CLUSTER_NAME is not in this list, so run() adds its bare name and the generator starts
    // without it. The domain's own rmdefs directory is listed ahead of the installed one.
    const int status = c.run(
        {kClassDbGen, kClassIds},
        {"VIZ_CLASSDBGEN_INPUT_DIRECTORY=" + cfg + "/rmdefs:/usr/sbin/telk/cfg/rmdefs",
         "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=" + cfg, "VIZ_CLASSDBGEN_OUTPUT_FILENAME=mc.cdb.tmp"},
        telk_base::kCommandCaptureErr);
    if (status != 0) {
        ::unlink(temp.c_str());
        CFDException("PeerDomainRccp::rebuildRMCcdb", __LINE__, __FILE__, 29, 63, status,
                     c.err().substr(0, kCommandErrorText).c_str());
    }
    // Both names are in one directory, so the rename swaps the database in a single step: a reader
    // opens either the old file or the complete new one.
    if (::rename(temp.c_str(), (cfg + "/mc.cdb").c_str()) != 0)
        throw RMOperError("PeerDomainRccp::rebuildRMCcdb", __LINE__, __FILE__, "rename", errno);
}
