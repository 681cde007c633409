// Reading error-stack files: the record reader, the record printers and the
// ways of finding the stack of an identifier.  Used by faultstackshow,
// faultpurge and faultsummary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fc_internal.h"

// One record as read from a stack: the length word and the bytes after it.
using fc_raw_record = std::vector<unsigned char>;

struct fc_insert {
    uint32_t type;
    int64_t number;    // types 0, 1, 2, 6
    double real;       // type 3
    std::string text;  // type 5
};

struct fc_stack_record {
    uint32_t length = 0;
    uint32_t version = 0;
    char fid[43] = {};
    char assoc[43] = {};
    uint32_t time = 0;
    std::string pname;
    int32_t pid = 0, ppid = 0, tid = 0;
    std::string source, file_version, product;
    int32_t line = 0;
    std::string catalog;
    int32_t set = 0, number = 0;
    std::string default_msg;
    std::vector<fc_insert> inserts;
    std::string detail;
};

// Parses a raw record: 0, -33 (length 0), -34 (version), -35 (corrupted).
int fc_parse_stack_record(const fc_raw_record& raw, fc_stack_record& rec);
// The description of a record: its catalogue text or default with the
// recorded inserts, every conversion checked against its insert.
int fc_get_description(const fc_stack_record& rec, std::string& text);
void fc_truncate_description(std::string& descript, int start);

int fc_read_header(const fc_dbg& dbg, int fildes, uint32_t* stack_version,
                   fc_estack_v1_header_t* hbuf);
int fc_dump_header(const fc_dbg& dbg, int fildes, void* catfd, uint32_t stack_version,
                   fc_estack_v1_header_t cbuf);
int fc_dump_stack(const fc_dbg& dbg, int dump_header, int all, const char* fid, int searching,
                  int fildes, void* catfd);
int fc_print_brief_stack_record(const fc_dbg& dbg, const char* fid_to_display, int searching,
                                void* catfd, const fc_raw_record& record);
int fc_print_full_stack_record(const fc_dbg& dbg, const char* fid_to_display, void* catfd,
                               const fc_raw_record& record);

// Grouped views.
struct fc_proc_entry {
    int32_t process_id;
    int32_t parent_id;
    std::vector<fc_raw_record> records;
};
using fc_relation_table = std::vector<std::vector<std::pair<std::string, fc_raw_record>>>;
int fc_read_stack(const fc_dbg& dbg, int fildes, fc_relation_table* relations,
                  std::vector<fc_proc_entry>* processes);
int fc_display_recs_by_rel(const fc_dbg& dbg, const fc_relation_table& t, int all, void* catfd);
int fc_display_recs_by_proc(const fc_dbg& dbg, const std::vector<fc_proc_entry>& p, int all,
                            void* catfd);

int fc_open_stack_by_name(const fc_dbg& dbg, int* fildes, const char* stack_file);
int fc_open_stack_with_fid(const fc_dbg& dbg, int* fildes, const char* fid, void* catfd);
// With correct_file the matching file is closed and its name returned there;
// with always_search even a single candidate is searched (quietly).
int fc_scan_files_for_fid(const fc_dbg& dbg, const char* fid, const char* stack_file_list,
                          int stack_list_limit, int* fildes_to_use, char* correct_file, void* catfd,
                          bool always_search = false);
