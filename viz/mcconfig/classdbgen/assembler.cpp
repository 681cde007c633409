// Assembly of the class-definition database.  Inputs come from outside the
// program: each is checked whole (mccommon's reader) before anything of it
// is used, and one that fails is skipped with a line, so that one broken
// input does not keep the other classes out.
#include "assembler.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>

#include "mccommon/cdb_reader.h"
#include "messages.h"
#include "qv/coding.h"

namespace classdbgen {

namespace {

// Merges per-class inputs into one database and rewrites the ids inside the copied records. Each
// path found is mapped as a private copy and checked, and the class id from the map is patched in
// place. The pieces kept for classes and managers point into those copies, so the assembler holds
// the stores until the output is emitted. Classes without a manager wait until the last input is
// in, because only then is it known whether they are skipped or the run stops. Sizes are summed
// before emitting, so the output is written in one pass over the kept records.
constexpr size_t kMaxMapLine = 1022;
constexpr size_t kNameListStep = 1024;

// Callers rely on this not returning: after a call they use values that only the passing case has
// set, such as the parsed id in ClassIdMap::line. The message goes out before the throw, since
// Stop carries nothing but the exit code.
[[noreturn]] void stop(int code, Msg id, std::initializer_list<MCString> inserts = {}) {
    say(id, inserts);
    throw Stop{code};
}

MCString number(uint64_t n) { return MCString(static_cast<long long>(n)); }

bool blank(char c) { return c == ' ' || c == '\t'; }

// A decimal number from 0 to the highest class id.
bool class_id(const MCString& text, uint16_t* id) {
    // Five digits at most keep v at or below 99999, so it cannot overflow before the range check.
    // Leading zeros count as digits: "00012" gives 12, "000012" is refused.
    if (text.empty() || text.length() > 5) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < text.length(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    if (v > mccdb::kMaxClassId) return false;
    *id = static_cast<uint16_t>(v);
    return true;
}

// The store's failures: no memory is out of memory (15, no message).
void rethrow_memory(const MCMmap::Exception& e) {
    // Other codes return to the caller, which then chooses its own exit code and message.
    if (e.code() == MCMmap::Exception::NO_MEMORY) throw std::bad_alloc();
}

}  // namespace

// ---- the class id map ----

void ClassIdMap::line(const MCString& text, long lineno) {
    // Checked before the comment test, so an overlong "#" line stops the run too.
    if (text.length() > kMaxMapLine) stop(17, Msg::MapLineLong, {number(lineno)});
    // A comment needs its "#" in the first column; in " # x" the "#" is taken as a class name.
    if (text.empty() || text[0] == '#') return;
    std::vector<MCString> fields;
    // Trailing blanks leave start at the end and add no field: "  Foo 7 " gives just "Foo" and
    // "7".
    for (size_t i = 0; i < text.length();) {
        while (i < text.length() && blank(text[i])) ++i;
        size_t start = i;
        while (i < text.length() && !blank(text[i])) ++i;
        if (i > start) fields.push_back(text.substr(start, i - start));
    }
    if (fields.empty()) return;
    if (fields.size() < 2) stop(17, Msg::MapLineOneField, {number(lineno), text});
    uint16_t id;
    if (!class_id(fields[1], &id)) stop(17, Msg::MapLineBadId, {number(lineno), text});
    // An id repeated for the same name passes. An id stays bound to its name even when that name
    // already has an earlier one: after "A 1" and "A 2", the line "B 2" stops the run, although
    // find("A") gives 1.
    auto [at, fresh] = by_id_.try_emplace(id, fields[0], lineno);
    if (!fresh && at->second.first != fields[0])
        stop(18, Msg::MapIdTwice,
             {number(lineno), text, number(id), at->second.first, number(at->second.second)});
    by_name_.try_emplace(fields[0], Entry{id, lineno});
}

void ClassIdMap::read(FILE* in) {
    std::vector<char> text;
    long lineno = 0;
    int c;
    do {
        c = std::fgetc(in);
        // A last line without a newline still counts, while an empty rest at the end of input does
        // not: "a 1\n" is one line, not two.
        if (c == '\n' || (c == EOF && !text.empty())) {
            line(MCString(text.data(), text.size()), ++lineno);
            text.clear();
        } else if (c != EOF && text.size() <= kMaxMapLine) {
            // One character past the limit is enough to refuse the line.
            text.push_back(static_cast<char>(c));
        }
    } while (c != EOF);
}

int32_t ClassIdMap::find(const MCString& name) const {
    auto it = by_name_.find(name);
    // Ids are unsigned 16-bit values, so -1 cannot clash with one, not even with id 0.
    return it == by_name_.end() ? -1 : it->second.id;
}

// ---- the inputs ----

std::vector<MCString> collect_inputs(const std::vector<MCString>& dirs) {
    struct Found {
        MCString name, dir;
    };
    std::vector<Found> found;
    std::unordered_map<MCString, bool, NameHash> seen;
    for (const MCString& dir : dirs) {
        // An empty directory name means the root. The path built below is then "" + "/" + name,
        // which names the same place as the one scanned here.
        DIR* d = opendir(dir.empty() ? "/" : dir.c_str());
        if (d == nullptr) continue;
        while (dirent* e = readdir(d)) {
            // The first ".cdef" must end the name: "a.cdef" has its terminator five characters on,
            // while "a.cdef.cdef" has a "." there and is passed over.
            const char* at = std::strstr(e->d_name, ".cdef");
            if (at == nullptr || at[5] != '\0') continue;
            MCString name(e->d_name);
            // Must happen during the scan, while directory order still decides which file wins;
            // the sort below loses that order.
            if (!seen.try_emplace(name, true).second) continue;
            if (found.size() == found.capacity()) found.reserve(found.capacity() + kNameListStep);
            found.push_back({name, dir});
        }
        closedir(d);
    }
    // readdir promises no order. Sorting makes the manager numbers and the record order of the
    // output depend on the names alone, and the names are distinct here, so there are no ties.
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.name < b.name; });
    std::vector<MCString> paths;
    paths.reserve(found.size());
    for (const Found& f : found) paths.push_back(f.dir + "/" + f.name);
    return paths;
}

// ---- assembly ----

void Assembler::add(const MCString& path) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is taken. What is passed over here
    // counts neither as an input nor as skipped.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::unique_ptr<MCMmap> image;
    try {
        image = std::make_unique<MCMmap>(path.c_str(), MCMmap::PRIVATE, 0);
    } catch (const MCMmap::Exception& e) {
        rethrow_memory(e);
        stop(4, Msg::NotMappable, {path});
    }
    add_image(path, std::move(image));
}

void Assembler::add_image(const MCString& path, std::unique_ptr<MCMmap> image) {
    ++inputs_;
    auto skip = [&](Msg id) {
        say(id, {path});
        ++skipped_;
    };
    uint8_t* base = image->locate(0);
    std::vector<mccdb::Descriptor> dir;
    // Fills dir, whose offsets and lengths are used below without further bounds checks, so
    // nothing may read the image before this has passed.
    if (mccdb::Problem p = mccdb::check_file(base, image->totalBytes(), mccdb::Role::Cdef, &dir)) {
        say(Msg::SkipInvalid, {path, MCString(p.text().c_str())});
        ++skipped_;
        return;
    }

    // The class id goes into the private copy; the file stays as it is.
    ClassEntry entry;
    entry.path = path;
    // A pass of its own, because the VAR_CLASS records patched in the next loop need entry.id. It
    // also skips an unmapped class before the checks of that loop can stop the run.
    for (const auto& d : dir) {
        if (d.type != mccdb::DSECT_CLASS) continue;
        entry.name = mccdb::ClassView(base + d.offset, d.length).name();
        int32_t id = map_->find(entry.name);
        if (id < 0) return skip(Msg::SkipUnmapped);
        entry.id = static_cast<uint16_t>(id);
        qv::put_le16(base + d.offset + mccdb::kClassIdOffset, entry.id);
        break;
    }

    bool have_class = false, cmmap_without_rm = false;
    // Points into dir, which must not change until the piece has been made from it below.
    const mccdb::Descriptor* rm = nullptr;
    for (const auto& d : dir) {
        uint8_t* rec = base + d.offset;
        switch (d.type) {
            case mccdb::DSECT_CLASS:
                if (have_class) stop(9, Msg::MultipleClass);
                have_class = true;
                entry.dsect = {rec, d.length};
                break;
            case mccdb::DSECT_RSRC_MGR:
                // The manager is attached to the class, which must come first.
                if (!have_class) return skip(Msg::RmWithoutClass);
                if (rm != nullptr) stop(10, Msg::MultipleRm);
                // Only a manager that follows the CMMAP stops the run. An input with no manager at
                // all goes on to commit, which sets it aside.
                if (cmmap_without_rm) stop(8, Msg::CmmapBeforeRm);
                rm = &d;
                break;
            case mccdb::DSECT_VAR_CLASS: {
                if (!have_class) stop(6, Msg::VarClassFirst);
                auto v = mccdb::decode_var_class_head(rec);
                uint8_t* ids = rec + mccdb::var_ids_offset(rec);
                // Entries are four bytes wide with the class id in the second half: k = 1 writes
                // bytes 6 and 7 of ids. Widening k to 64 bits keeps the product from wrapping.
                for (uint32_t k = 0; k < v.var_count; ++k)
                    qv::put_le16(ids + 4 * uint64_t{k} + 2, entry.id);
                entry.var_classes.push_back({rec, d.length});
                break;
            }
            case mccdb::DSECT_CMMAP:
                if (entry.cmmap.bytes != nullptr) stop(14, Msg::CmmapTwice);
                if (!have_class) stop(7, Msg::CmmapFirst);
                entry.cmmap = {rec, d.length};
                cmmap_without_rm = rm == nullptr;
                break;
            default:  // other types are not copied
                break;
        }
    }
    // Past this check the input has a class as well, since a CMMAP is accepted only after one.
    if (entry.cmmap.bytes == nullptr) stop(13, Msg::CmmapMissing);
    Piece rm_piece{rm ? base + rm->offset : nullptr, rm ? rm->length : 0};
    commit(std::move(entry), rm ? &rm_piece : nullptr, base);
    // The pieces committed above point into this image. Moving the unique_ptr leaves the store
    // itself where it is, so they stay valid.
    kept_.push_back(std::move(image));
}

void Assembler::commit(ClassEntry entry, const Piece* rm, const uint8_t* header) {
    // The name is claimed before the manager is looked at, so two inputs for one class stop the
    // run even when neither has a manager.
    auto [at, fresh] = class_paths_.try_emplace(entry.name, entry.path);
    if (!fresh) stop(18, Msg::ClassTwice, {entry.name, at->second, entry.path});
    if (rm == nullptr) {
        without_manager_.push_back(std::move(entry));
        return;
    }
    MCString name(mccdb::rm_name(rm->bytes));
    uint16_t rm_id;
    if (auto found = manager_ids_.find(name); found != manager_ids_.end()) {
        rm_id = found->second;  // the first input's manager record is kept
    } else {
        // Ids are 16 bits wide: 65536 managers use 0 to 65535 and the next one has no id left. The
        // name claimed above is released, so a later input may still define the class.
        if (managers_.size() > 0xFFFF) {
            class_paths_.erase(entry.name);
            say(Msg::TooManyManagers, {entry.path});
            ++skipped_;
            return;
        }
        // The id is the index in managers_, and emit writes that vector in order, so manager
        // records stand in the output by ascending id.
        rm_id = static_cast<uint16_t>(managers_.size());
        qv::put_le16(rm->bytes + mccdb::kRmIdOffset, rm_id);
        managers_.push_back({name, *rm});
        manager_ids_.emplace(name, rm_id);
    }
    qv::put_le16(entry.cmmap.bytes + mccdb::kCmmapClassIdOffset, entry.id);
    qv::put_le16(entry.cmmap.bytes + mccdb::kCmmapRmIdOffset, rm_id);
    max_class_id_ = std::max(max_class_id_, entry.id);
    // The first class taken with a manager supplies the header that emit starts from.
    if (!have_header_) {
        std::memcpy(header_, header, sizeof header_);
        have_header_ = true;
    }
    classes_.push_back(std::move(entry));
}

// Without any manager the run stops; with managers, a class whose input had
// none cannot be attached to one and is skipped.
void Assembler::settle() {
    // write settles before it creates a file, and emit settles for callers that come straight to
    // it; the flag turns the second call into nothing.
    if (settled_) return;
    settled_ = true;
    if (classes_.empty() && without_manager_.empty()) stop(11, Msg::NoClass);
    // A class enters classes_ only with a manager, so at this point every class is still in
    // without_manager_.
    if (managers_.empty()) stop(12, Msg::NoRm);
    for (const ClassEntry& c : without_manager_) {
        say(Msg::ClassWithoutRm, {c.path});
        ++skipped_;
    }
    without_manager_.clear();
}

uint64_t Assembler::dsect_count() const {
    uint64_t count = managers_.size();
    // Two for the CLASS and the CMMAP. One manager and two classes with one variable class each
    // give 1 + 3 + 3 = 7.
    for (const ClassEntry& c : classes_) count += 2 + c.var_classes.size();
    return count;
}

// Must add up exactly what emit puts out. The sum is 64 bits wide so that write can see a total
// that no longer fits in 32.
uint64_t Assembler::length() const {
    uint64_t bytes = mccdb::kHeaderSize + mccdb::kDescriptorSize * dsect_count();
    for (const Manager& m : managers_) bytes += m.dsect.length;
    for (const ClassEntry& c : classes_) {
        bytes += uint64_t{c.dsect.length} + c.cmmap.length;
        for (const Piece& v : c.var_classes) bytes += v.length;
    }
    return bytes;
}

uint64_t Assembler::emit(MCMmap& out) {
    settle();
    uint64_t count = dsect_count(), total = length();
    // Fields not set below keep the values of that first input's header.
    mccdb::Header h = mccdb::decode_header(header_);
    h.dsect_count = static_cast<uint32_t>(count);
    h.length = static_cast<uint32_t>(total - 4);
    uint8_t head[mccdb::kHeaderSize];
    mccdb::encode_header(h, head);
    out.set(0, head, sizeof head);

    // Descriptors from the header's end, the dsects after them, no padding.
    uint64_t slot = mccdb::kHeaderSize, at = mccdb::kHeaderSize + mccdb::kDescriptorSize * count;
    // Two cursors move together: slot by one descriptor, at by the length of the record. The count
    // taken above must equal the number of calls, or the descriptors would run into the first
    // record.
    auto put = [&](uint32_t type, const Piece& p) {
        uint8_t d[mccdb::kDescriptorSize];
        mccdb::encode_descriptor({type, static_cast<uint32_t>(at), p.length, 0}, d);
        out.set(slot, d, sizeof d);
        out.set(at, p.bytes, p.length);
        slot += sizeof d;
        at += p.length;
    };
    for (const Manager& m : managers_) put(mccdb::DSECT_RSRC_MGR, m.dsect);
    for (const ClassEntry& c : classes_) {
        put(mccdb::DSECT_CLASS, c.dsect);
        for (const Piece& v : c.var_classes) put(mccdb::DSECT_VAR_CLASS, v);
        put(mccdb::DSECT_CMMAP, c.cmmap);
    }

    struct timeval now;
    gettimeofday(&now, nullptr);
    h.time_sec = static_cast<uint32_t>(now.tv_sec);
    h.time_usec = static_cast<uint32_t>(now.tv_usec);
    h.version = 0;
    // settle has stopped the run if there is no manager, so this cannot go below zero; 65536
    // managers give 65535.
    h.max_rm_id = static_cast<uint16_t>(managers_.size() - 1);
    h.max_class_id = max_class_id_;
    mccdb::encode_header(h, head);
    out.set(0, head, sizeof head);
    // Computed from the store's own bytes, so it has to follow the last change to the header and
    // the records.
    uint32_t sum = mccdb::assembled_checksum(out.locate(0), total);
    qv::put_le32(out.locate(mccdb::kHeaderChecksumOffset), sum);
    return total;
}

namespace {

// A new file beside `path`, made here and open read-write (mode 0644
// whatever the umask: resource managers of other users read the
// database); -1 when none can be made.
int create_beside(const MCString& path, MCString* made) {
    std::random_device random;
    for (int attempt = 0; attempt < 64; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
        *made = path + suffix;
        const int fd =
            open(made->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        // O_EXCL makes open fail when the name is taken, and another suffix is drawn. Any other
        // error would likely recur, so it ends the attempts.
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return -1;
        if (fchmod(fd, 0644) != 0) {
            close(fd);
            unlink(made->c_str());
            return -1;
        }
        return fd;
    }
    return -1;
}

}  // namespace

void Assembler::write(const MCString& path) {
    // Stops for a missing class or manager happen here, before there is a new file to remove.
    settle();
    uint64_t total = length();
    // Offsets in the file are 32 bits wide.
    if (total > UINT32_MAX) stop(16, Msg::NotMappable, {path});

    // The database is made whole in a new file beside the output and then
    // renamed over it: nothing is written through a link planted at the
    // output path (a rename replaces the link, not what it names), and a
    // run that fails leaves the output as it was.
    MCString temp;
    // The same directory is used because rename cannot cross file systems.
    const int fd = create_beside(path, &temp);
    if (fd < 0) stop(16, Msg::NotMappable, {path});
    auto discard = [&] {
        close(fd);
        unlink(temp.c_str());
    };
    std::unique_ptr<MCMmap> out;
    try {
        out = std::make_unique<MCMmap>(fd, temp.c_str(), total);
    } catch (const MCMmap::Exception& e) {
        discard();
        rethrow_memory(e);
        stop(16, Msg::NotMappable, {path});
    }
    try {
        emit(*out);
        // The store must be gone before the file is cut to length and renamed, so that the
        // finished bytes are in it. The descriptor stays open for TruncateTo.
        out.reset();  // written back synchronously
        MCMmap::TruncateTo(fd, total);
        if (rename(temp.c_str(), path.c_str()) != 0)
            throw MCMmap::Exception(MCMmap::Exception::WRITE_FAILED, errno);
        close(fd);
    } catch (...) {
        // Releases the store before its file is closed and removed; if it is already gone, this
        // does nothing.
        out.reset();
        discard();
        try {
            // Rethrown to sort by type: a store failure becomes bad_alloc or exit code 16, and
            // anything else passes on unchanged after the cleanup.
            throw;
        } catch (const MCMmap::Exception& e) {
            rethrow_memory(e);
            stop(16, Msg::OutputNotWritten, {path});
        }
    }
}

}  // namespace classdbgen
