// The VPD database: three files of fixed-size records (switch chassis,
// frame power assemblies, switch adapters), written by the switch network
// manager and read at any time by the report tool.  Each record read or
// written holds an open-file-description lock on its byte range, so a
// reader never meets a record half written.
#pragma once

#include <list>
#include <string>

#include "partdata/vpd_records.h"
#include "qv/locid.h"

enum table_t { SMA_TABLE = 1, CHASSIS_TABLE = 2, BPA_TABLE = 3 };

class vpdDB {
  public:
    // Writing constructor: keeps the previous files as ".old" and starts
    // three empty ones.  Throws the int 1 when a file cannot be opened or
    // is not a regular file.
    vpdDB();
    // Reading constructor (the argument is not used): opens the existing
    // files for input.  Throws the int 1 when a file cannot be opened or is
    // not a regular file (a pipe, a directory, a device).
    explicit vpdDB(int read);
    ~vpdDB();
    vpdDB(const vpdDB&) = delete;
    vpdDB& operator=(const vpdDB&) = delete;

    // Stores the record (its type chosen by loc_id.type: SMA, BPA,
    // CHASSIS) over the stored record of the same device, or appends it.
    // 0 done (also for a type that has no table), non-zero when the write
    // failed.
    int putVPD(loc_id_t loc_id, const void* vpd_data);

    int getCECmtms(std::list<loc_id_t>& id_list, std::list<mtms>& mtms_list);
    int getSMAvpd(unsigned frame, unsigned cage, unsigned adapter, std::list<smaVPD>& vpd_list);
    int getBPAvpdNW(unsigned network, std::list<bpaVPD>& bpa_list);
    int getBPAvpd(unsigned frame, unsigned cage, bpaVPD& bpa_vpd);
    int getBPAvpd(mtms frame_mtms, bpaVPD& bpa_vpd);
    int getSwitchvpd(unsigned frame, unsigned cage, chassisVPD& switch_vpd);
    int getSwitchvpd(unsigned frame, std::list<chassisVPD>& vpd_list);
    int getSwitchvpdNW(unsigned network, std::list<chassisVPD>& vpd_list);
    int getSwitchvpd(mtms sw_mtms, chassisVPD& switch_vpd);
    int getSwitchmtms(unsigned frame, std::list<mtms>& switch_mtms);
    int getCECtimestamp(long& cec_time);

    // Prints one table, record by record, on standard output.
    int showVPD(table_t table_name);

    // File descriptors of the tables, in the order chassis, BPA, SMA.
    struct Table {
        int fd = -1;
        size_t size = 0;  // record size
        const char* path = nullptr;
        const char* name = nullptr;  // "chassisTbl", "bpaTbl", "smaTbl"
        // Kinds of lock (1 read, 2 write) found kept by someone else and
        // no longer waited for, until one is had at once.
        unsigned kept_locks = 0;
    };

  private:
    void open_all(bool write);
    // False when the table is there and cannot be moved to ".old".
    bool renameFiles(const char* table_name);
    Table* table_of(unsigned type);
    template <typename Rec, typename Fn>
    bool scan(Table& t, Fn&& fn);

    Table chassisTbl, bpaTbl, smaTbl;
};

// The fixed paths of the three tables.
extern const char* const VPD_CHASSIS_FILE;
extern const char* const VPD_BPA_FILE;
extern const char* const VPD_SMA_FILE;
