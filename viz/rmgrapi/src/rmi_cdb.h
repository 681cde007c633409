// The in-memory configuration database: what this resource manager needs of
// "mc.cdb", checked and copied while the file is mapped.
#ifndef MGRLINK_RMI_CDB_H
#define MGRLINK_RMI_CDB_H

#include <cstdint>

#include "qv/coding.h"
#include "rmi_internal.h"

// The file is in host byte order, which is little-endian on this platform.
constexpr uint32_t RMI_CDB_MAGIC = 0x63646220;  // "cdb "

enum rmi_dsect_type : uint32_t {
    DSECT_RSRC_MGR = 3,
    DSECT_VAR_CLASS = 4,
    DSECT_CLASS = 5,
    DSECT_CMMAP = 6,
    DSECT_CLASS_HASH = 7,
};

// Byte sizes of the class record's head and of its attribute-table entries.
constexpr uint32_t RMI_CLASS_HEAD = 224;
constexpr uint32_t RMI_PATTR_ENTRY = 72;
constexpr uint32_t RMI_DATTR_ENTRY = 136;

// One attribute table of a class record (a view into the copy).
struct rmi_cdb_attr_table {
    const uint8_t* entries;  // null when the class has none
    uint16_t count;
};

// The copied records.  The records themselves stay as the file held them;
// the relocated pointers live in these fields.
struct rmi_cdb_rm {
    const uint8_t* record;
    uint32_t length;
    uint16_t rm_id;
    const char* name;
};

struct rmi_cdb_class {
    const uint8_t* record;  // null: no class in this slot
    uint32_t length;
    uint16_t class_id;
    const uint8_t* variable_part;
    const char* name;
    rmi_cdb_attr_table pers_class, dyn_class, pers_rsrc, dyn_rsrc;
};

struct rmi_cdb_cmmap {
    const uint8_t* record;  // null: no class map in this slot
    uint32_t length;
    uint16_t class_id, rm_id, low_version, high_version;
};

struct rmi_cdb {
    uint32_t magic;
    rmi_cdb_rm* rm;
    rmi_cdb_class* classes;
    uint32_t class_count;
    rmi_cdb_cmmap* cmmaps;
    uint32_t cmmap_count;
    // "LEN,CHECKSUM,VERSION" of the file loaded (header words 0, 4 and 12),
    // as the hub writes it to mc.cdb_vers for the database it loaded.
    char version[40];
};

// Reads, checks and copies "/var/qv/<cluster_id>/cfg/mc.cdb".
int rmi_load_cdb(rmi_cdb** out, const char* rm_name, uint16_t version, const char* cluster_id,
                 rmi_error_disposition* disp);
// The same for a file named directly.
int rmi_load_cdb_file(rmi_cdb** out, const char* path, const char* rm_name, uint16_t version,
                      rmi_error_disposition* disp);
void rmi_free_cdb(rmi_cdb** cdb);

// Compares the first line of "/var/qv/<cluster_id>/cfg/mc.cdb_vers" with
// the version of the database loaded: 0 when they agree or no hub has
// written the file yet, RMI_ECDBVERSION when the hub runs with another
// database (this one is stale), or the system call's error.
int rmi_validate_cdb_version(const rmi_cdb* image, const char* cluster_id,
                             rmi_error_disposition* disp);
// The same for a file named directly.
int rmi_validate_cdb_version_file(const rmi_cdb* image, const char* path,
                                  rmi_error_disposition* disp);

// The class record of a slot, or null.
const rmi_cdb_class* rmi_cdb_class_at(const rmi_cdb* cdb, uint32_t class_id);

#endif
