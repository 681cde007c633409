// Shared-memory segments of the resource managers: the System V segment the
// hub makes for each manager that publishes Counter and Quantity values, its
// key file, its red zone (the first page, written once by the hub), the
// reclaim at start-up and the periodic check of the red zone.
//
// A segment is made by root, owned by root, mode 0600 and never given to
// another user: every manager runs as root, and the manager library attaches
// only a segment root owns and created, of whole pages, at least two and at
// most 65,535 of them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

struct rsrc_mgr_ctrl;

// One per manager with a segment, in `seg_ctrl_list`.
struct seg_ctrl {
    seg_ctrl* next;
    seg_ctrl* prev;
    uint32_t eye;  // kSegEye
    int32_t shm_id;
    rsrc_mgr_ctrl* rm;
    uint16_t flags;  // kSegDamaged
};
constexpr uint32_t kSegEye = 0x53454730;  // "SEG0"
constexpr uint16_t kSegDamaged = 0x01;

struct SegCtrlList {
    seg_ctrl* head = nullptr;
    seg_ctrl* tail = nullptr;
};
extern SegCtrlList seg_ctrl_list;

// A manager connection flag: its segment's red zone was found damaged (kept
// after the segment is deleted, so that its variable instances can be
// marked when the manager goes; cleared with the next segment).
constexpr uint32_t kRmShmDamaged = 0x4000;

// Red-zone layout.
constexpr char kShmMagic[32] = "VIZ Shared Memory Magic String!";
constexpr uint32_t kRzVersionAt = 32;
constexpr uint32_t kRzClusterAt = 36;
constexpr uint32_t kRzNameAt = 292;
constexpr uint32_t kRzFieldLen = 256;
constexpr uint32_t kRzZeroAt = 548;
constexpr uint32_t kRzPatternAt = 552;

// Segment sizes in pages.
constexpr uint32_t kShmDefaultPages = 32;
constexpr uint32_t kShmMinPages = 2;
constexpr uint32_t kShmMaxPages = 65535;

const char kShmKeyDir[] = "/var/qv/IW/lck/mc";

// The allocation unit in bytes: `shm_alloc_size` pages (option -s) or 32,
// within the least and the most a segment may have.
uint64_t shm_alloc_unit();
// The size the manager's next segment gets.
uint64_t shm_seg_size(const rsrc_mgr_ctrl* rm);
// "/var/qv/IW/lck/mc/RM<name>SHM".
std::string shm_key_path(const char* rm_name);

// Writes and checks the red zone of a page of `page_size` bytes at `page`.
void write_red_zone(uint8_t* page, const char* rm_name);
// 1 intact for this cluster and manager, else 0.
int check_red_zone(const uint8_t* page, const char* rm_name);

// Creates or truncates the key file (0600, never through a link) with the
// text: 0, or -1 after its log entry.
int mk_key_file(const char* path, const char* text);

// The red-zone dumps kept per manager (MONITORD_RZDUMPS, default 10, 0
// none): the oldest of a manager's dumps goes when one more is written.
extern uint32_t rzdump_limit;
// Writes the page to "rzdump.RM<name>.<when>" in the working directory and
// logs the damage; the dump's name.
std::string shm_dump_red_zone(rsrc_mgr_ctrl* rm, const uint8_t* page, uint32_t len, long when);

// Removes the manager's segment; with `keep_size` and a size that differs
// from the allocation unit the key file keeps "-1 SIZE", else it goes.
void shm_del_shm_seg_keep(rsrc_mgr_ctrl* rm, bool keep_size);

// Whether a manager's connection may end without its segment going: it is
// intact and of the size the next one would have.  A manager that lives on
// keeps its segment attached across connections and takes no other, so a
// segment removed under it would refuse every reconnection.
bool shm_keep_for_reconnect(const rsrc_mgr_ctrl* rm);

// The attach and detach calls (tests make them fail).
extern void* (*shm_attach)(int id, const void* address, int flags);
extern int (*shm_detach)(const void* address);
