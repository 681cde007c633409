/*
 * Where the extended error data (EED) of recent events lies on the console:
 * a ring of 20 name slots, each naming the files of one event in the EED
 * area; the machine's partition map collected beside them; the checks that
 * keep a path taken from an event or a caller inside the areas the daemon
 * may read or delete; and the small parsers of partition identifications,
 * file names and download options.
 */
#ifndef SERVICERM_SEEEDFILES_H
#define SERVICERM_SEEEDFILES_H

#include <time.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

inline constexpr char kEEDArea[] = "/var/vyt/gkt/sedata";
/* Where the older daemon kept one directory of node files per event. */
inline constexpr char kOldEEDPrefix[] = "/var/vyt/gkt/";
inline constexpr char kPerfArea[] = "/var/adm/perfmgr";
inline constexpr char kTesmerArea[] = "/var/adm/tesmer";
inline constexpr char kPMapCommand[] = "/opt/vyt/bin/lsvyt";
inline constexpr int kEEDSlots = 20;
inline constexpr size_t kEEDNameMax = 255;

/* The ring of slot names.  One instance serves the daemon (eedSlots());
 * tests make their own over a directory of their own. */
class EedSlots {
  public:
    explicit EedSlots(std::string area) : dir(std::move(area)) {}

    /* The slot holding "a_b_c_d" (",", " ", "/" and "*" made "_", at most
     * 255 characters). */
    int create(const char* a, const char* b, const char* c, const char* d);
    /* The slot whose name begins with `name`, else the next slot of the
     * ring, whose former name's files are removed first. */
    int add(const std::string& name);
    /* The slot's name; none outside 0 .. 19 or for an empty slot. */
    std::optional<std::string> name(int index) const;
    /* "<area>/<name>.<kind of remote's base name>"; none for a bad slot. */
    std::optional<std::string> localPath(int index, const char* remote) const;
    /* "<area>/<name>.PMap". */
    std::optional<std::string> pmapPath(int index) const;
    const std::string& area() const { return dir; }

    static std::string slotName(const char* a, const char* b, const char* c, const char* d);
    /* "snap.pax.Z", "chkstop.pax.Z" or the base name itself. */
    static std::string kind(const char* remote);

  private:
    /* The files of `former` alone: "<former>." followed by a kind, unless
     * the file is one of a stored name that extends `former`. */
    void removeFiles(const std::string& former) const;

    std::string dir;
    mutable std::mutex lock;
    std::string names[kEEDSlots];
    int last = 0;
};

EedSlots& eedSlots();

/* The names the daemon's other parts use (the process ring). */
int CreateEEDPath(const char* a, const char* b, const char* c, const char* d);
int __addNewEEDFilePath(const char* name);
std::optional<std::string> getEEDPath(int index);

/* How many partition-map requests came in a burst: a request within 15
 * whole seconds of the one before adds one, a later one starts again at 0.
 * The map command of a request pauses 15 s times this count. */
class PMapPacer {
  public:
    int next(time_t now);

  private:
    std::mutex lock;
    int count = 0;
    time_t lastTime = 0;
};

/* Starts the collection of the machine's partition map under slot
 * `index`'s name (a detached thread that paces itself, then runs the map
 * command without a shell and without waiting); the map file's path, or
 * none. */
std::optional<std::string> CollectVytPartitionMap(const char* machineType, const char* serial,
                                                  int index);

/* An absolute path made canonical (as below); false for a relative one. */
bool canonicalPath(const char* path, std::string* canonical);
/* Whether `path`, made canonical (symbolic links of its existing part
 * followed, "." and ".." resolved), lies strictly inside `dir`; the
 * canonical form goes to `canonical` when asked. */
bool pathInside(const char* path, const char* dir, std::string* canonical = nullptr);

/* Splits "machine type_serial_partition" at its last two "_": true when all
 * three parts are non-empty and each at most `fieldMax` characters. */
bool ParseMTMSLParID(std::string_view text, std::string* machineType, std::string* serial,
                     std::string* partitionId, size_t fieldMax = 24);
/* The part after the last "/", or the whole text. */
std::string ParseRemoteFileName(const char* path);
/* The text after the first `key` in `text` up to the next ";" (empty when
 * the key is absent); nothing is done for a null or empty argument. */
void ParseFileDownloadOption(const char* text, std::string* value, const char* key);

#endif /* SERVICERM_SEEEDFILES_H */
