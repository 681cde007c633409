// framedebug, the frame engineering tool: the shell on top of the frame
// tools' C client (frmclient).  What its parts share:
//
//   command table (55 rows, texts fixed) ............. command_table.cpp
//   shell: start-up pieces, command input, help ...... shell.cpp, main.cpp
//   operand parser, list operands .................... parser.cpp
//   engineering operands and number parsers .......... operands.cpp
//   destinations, queries, echo ...................... dest.cpp
//   JTAG register commands and their printers ........ jtag.cpp
//   scan-ring capture ................................ scan.cpp
//   events, acknowledgements, raw BPC traffic ........ events.cpp
//   response printers, I2C and status decoders ....... printers.cpp,
//                                                      i2c_regs.cpp, dca_status.cpp
//   engineering commands ............................ engineering.cpp
//
// The handlers the client calls by name (handle_bpc_asynch,
// handle_dca_asynch, process_bpc_response, print_read_info,
// print_interposers, print_IDs) are declared in frmclient.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "frmclient/dcamsg.h"
#include "frmclient/frmclient.h"

// ---- Command table ---------------------------------------------------------

struct Command_table {
    const char* Command;      // the command word
    const char* Abbrev;       // its abbreviation, " " when it has none
    const char* Description;  // one line: operands and purpose
    const char* Help;         // "help <command>"'s detail
};

// The rows in table order; BAD_CMD and COMMENT are parse_cmd's other results.
enum Command_list : unsigned {
    ACK = 0,
    BIAS,
    DEST,
    DUMP,
    ECHO,
    EXIT,
    FILE_CMD,
    HELP,
    HEX2BPC,
    IDS,
    INTERPOSERS,
    LOAD,
    MASTER,
    QUERY,
    POWER,
    READ,
    REGS,
    RESET,
    RING,
    SCAN,
    SHELL,
    STATUS,
    TEST,
    WRITE,
    WRITE_OK,
    READMEM,
    WRITEMEM,
    READVNM,
    WRITEVNM,
    ACKASYNC,
    I2CREAD,
    I2CWRITE,
    I2CREADI,
    I2CWRITEI,
    I2CREGS,
    SWREGS,
    LED,
    LAMPTEST,
    ATTNAS,
    LINKAS,
    MASTERAS,
    PORAS,
    RISERAS,
    LINKPOLL,
    ENGSTAT,
    ENGSTAT2,
    FANSPEED,
    SETFANSPEED,
    DCACLEAR,
    JTAGDEBUG,
    FRAMENUM,
    CVPDR,
    CVPDW,
    VPDR,
    VPDW,
    BAD_CMD,
    COMMENT
};
inline constexpr unsigned COMMAND_ROWS = 55;
extern const Command_table command_table[COMMAND_ROWS];

// ---- Operand parser (parser.cpp) -----------------------------------------

// An operand word or list count that the line did not give.
inline constexpr uint32_t ABSENT = 0xfadeddad;
inline constexpr int LIST_ROWS = 100;  // a list holds at most 99 elements
inline constexpr size_t TEXT_OPERAND = 200, KEY_WORD = 20, COMMAND_WORD = 100;

extern uint32_t arg[3];
extern uint32_t list_count[3];
extern uint32_t list_args[LIST_ROWS][3];  // element i of list operand k: [i][k]
extern char file_name[TEXT_OPERAND], host_name[TEXT_OPERAND], hex_string[TEXT_OPERAND];
extern char key_word[KEY_WORD];

// The command number of a line (at most 199 characters, line end included);
// the operands are left in the globals above.
unsigned parse_cmd(char* cmd_buf);
// Up to three list operands from p; 0 when good, -1 after a message.
int parse_lists(const char* p);

// ---- Engineering operands and number parsers (operands.cpp) --------------

namespace eng {
// arg[1] to arg[5]: the operands in the order typed, pointing into the
// tokenized line, or at an empty text when absent; arg[0] is not used.
extern char* arg[6];
}  // namespace eng
int tokenize_string(char* string);
int getDecimalNumber(const char* string, int max_digits, uint32_t* output);
int getHexNumber(const char* string, int max_digits, uint32_t* output);
int getHexArray(const char* string, int max_digits, uint8_t* output, int* count);
int getAsciiString(const char* string, int max_digits, uint8_t* output, int* count);

// ---- Shell (shell.cpp) -----------------------------------------------------

extern int nested_file;
extern time_t start_time;
inline constexpr const char* kDebugFile = "framedebug.log";
inline constexpr const char* kArgsFile = "framedebug.args";

int read_command(ssn_t* ssnp);
int write_prompt(ssn_t* ssnp);
int open_cmd_file(ssn_t* ssnp);
// Writes the arguments to "framedebug.args" and returns its descriptor,
// rewound for reading; -1 (after the message) when it cannot be created.
int args_to_file(int argc, char** argv, char* cmd_buf);
void help(const char* cmd_buf);
// Runs the handler of a parsed line; false for "exit".
bool run_command(unsigned command, char* cmd_buf, ssn_t* input);
// Makes s the command input (FILE_READ, ACTIVE, read hook read_command),
// with the prompt hook for a terminal or pipe.
void start_input(ssn_t* s, bool prompt);

// ---- Destinations, queries and echo (dest.cpp) ----------------------------

extern int current_cage;
void specify_dest();
void query();
const char* compute_times(ssn_t* ssnp, char* string);
void echo();

// ---- JTAG register commands (jtag.cpp) ------------------------------------

extern unsigned ring_target;
void specify_ring();
void jtag_read();
void jtag_write();
void IDs();
void interposers();
void reset();
void power();

// ---- Scan-ring capture (scan.cpp) -----------------------------------------

enum ScanStates {
    GET_JTAG_ID = 1,
    UPDATE_IR = 2,
    DR_SHIFT_BYPASS_BITS = 3,
    DR_GET_FIRST = 4,
    DR_GET_NEXT = 5
};
struct Scan_lengths {
    uint32_t JTAG_id;
    int bit_length;
};
void scan_start();
void scan(ssn_t* ssnp, uint8_t* resp, int msglen, int timeout);
void scan_msg(ssn_t* ssnp, int state, int bit_length);

// ---- Events and raw BPC traffic (events.cpp) ------------------------------

void ack_asynchs();
void ack_bpc_asynch(ssn_t* ssnp, const uint8_t* BPCasynch);
void ack_dca_asynch(ssn_t* ssnp, const uint8_t* DCAasynch);
void hex2bpc();
int bin2bpc(const uint8_t* BPC_msg, int msglen, int msg_type);

// ---- Response printers (printers.cpp, i2c_regs.cpp, dca_status.cpp) -------
//
// Each takes the bytes that arrived and their count: an answer shorter than
// its layout is printed as far as it goes, followed by one line saying so.

// An answer from its third byte on (the BPC's return code and sequence byte
// are the shell's).
void print70cmdResponse(const uint8_t* msg, int length);
void print71cmdResponse(const uint8_t* msg, int length);
void print_x71(const uint8_t* data, int length);
// bytes_per_line 1 to 131; any other prints nothing.
void hexdump(const uint8_t* mdata, int size, int bytes_per_line);
void printSwitchStatus(const uint8_t* data, int length);
void printBits(int data, const char* const text[16]);
void printVantorI2CRegs(char type, const uint8_t* data, int length);
void printKvxDebugStatus(const uint8_t* data, int length);
void printKvxDebugStatusVersion2(const uint8_t* data, int length);
// The printers' line for an answer of `got` bytes where `needed` were due.
void print_short(int got, int needed);

// ---- Engineering commands (engineering.cpp) -------------------------------

int bias_power_supply();
int get_switch_status();
int memory_read();
int memory_write();
int read_vnm_memory();
int write_vnm_memory();
int ack_async();
int i2c_read();
int i2c_write();
int i2c_readi();
int i2c_writei();
int dump_i2c_regs();
int dump_switch_i2c_regs();
int led_commands();
int lamp_test();
int attn_async();
int link_async();
int master_async();
int por_async();
int riser_async();
int poll_links();
int eng_status();
int eng_status2();
int read_fan_speed();
int set_fan_speed();
int clear_dca_buffer();
int jtag_debug();
int frame_number();
int chassis_vpd_r();
int chassis_vpd_w();
int vpd_r();
int vpd_w();
