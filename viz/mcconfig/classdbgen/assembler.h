// The assembler's parts: the class id map, the search for inputs and the
// assembly itself.  An error that ends the run throws Stop after its
// message has been said (messages.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "MCMmap.h"
#include "MCString.h"
#include "mccommon/cdb_format.h"

namespace classdbgen {

// Ends the run with an exit code.
struct Stop {
    int code;
};

// Names as keys of the look-up tables.
struct NameHash {
    size_t operator()(const MCString& s) const {
        return std::hash<std::string_view>{}(std::string_view(s.c_str(), s.length()));
    }
};

// The class id map: "name id" lines; "#" lines are comments and blank
// lines are skipped.  A line with one field, an id that is not a decimal
// number from 0 to 8190 or a line over 1022 characters stops the run (17),
// and so does an id given to two names (18).  The first entry of a name
// counts; further fields are ignored.
class ClassIdMap {
  public:
    void read(FILE* in);
    // One line of the map, numbered `lineno`.
    void line(const MCString& text, long lineno);
    bool empty() const { return by_name_.empty(); }
    // The class id of a name, or -1.
    int32_t find(const MCString& name) const;

  private:
    struct Entry {
        uint16_t id;
        long line;
    };
    std::unordered_map<MCString, Entry, NameHash> by_name_;
    std::unordered_map<uint16_t, std::pair<MCString, long>> by_id_;
};

// The input files of the directories, in byte-wise order of their names:
// every name with ".cdef" and nothing after its first ".cdef"; a name of an
// earlier directory hides the same name in later ones.  Each path is the
// directory + "/" + the name.
std::vector<MCString> collect_inputs(const std::vector<MCString>& dirs);

class Assembler {
  public:
    explicit Assembler(const ClassIdMap& map) : map_(&map) {}
    Assembler(const Assembler&) = delete;
    Assembler& operator=(const Assembler&) = delete;

    // Maps and adds one input; anything but a regular file is passed over.
    void add(const MCString& path);
    // Adds an input already in a private store, which the assembler keeps
    // when it takes a class from it.
    void add_image(const MCString& path, std::unique_ptr<MCMmap> image);
    // Writes the database at `path`, at its exact length: made in a new file
    // beside it and renamed over it, so that `path` never names a half file
    // and a link there is replaced, never written through.  On a failure
    // the new file is removed and `path` left as it was.
    void write(const MCString& path);
    // The database's bytes into a store (from offset 0); its length.
    uint64_t emit(MCMmap& out);

    uint64_t inputs() const { return inputs_; }
    uint64_t skipped() const { return skipped_; }

  private:
    struct Piece {
        uint8_t* bytes;  // in an input's private copy
        uint32_t length;
    };
    struct Manager {
        MCString name;
        Piece dsect;
    };
    struct ClassEntry {
        MCString name;
        MCString path;
        Piece dsect{nullptr, 0};
        std::vector<Piece> var_classes;
        Piece cmmap{nullptr, 0};
        uint16_t id = 0;
    };

    void commit(ClassEntry entry, const Piece* rm, const uint8_t* header);
    // Decides the classes without a manager once every input is in.
    void settle();
    uint64_t dsect_count() const;
    uint64_t length() const;

    const ClassIdMap* map_;
    std::vector<std::unique_ptr<MCMmap>> kept_;
    std::vector<Manager> managers_;
    std::unordered_map<MCString, uint16_t, NameHash> manager_ids_;
    std::unordered_map<MCString, MCString, NameHash> class_paths_;
    std::vector<ClassEntry> classes_;
    std::vector<ClassEntry> without_manager_;
    uint8_t header_[mccdb::kHeaderSize] = {};
    bool have_header_ = false;
    bool settled_ = false;
    uint16_t max_class_id_ = 0;
    uint64_t inputs_ = 0, skipped_ = 0;
};

}  // namespace classdbgen
