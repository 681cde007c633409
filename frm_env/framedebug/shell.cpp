// The shell: command input from the terminal, a pipe, a command file or the
// argument file, one line at a time from the client's select loop; help and
// the shell's own rows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fd_texts.h"
#include "framedebug.h"

using namespace fdtext;

int nested_file = 0;
time_t start_time = 0;

namespace {

void do_prompt(ssn_t* s) { write_prompt(s); }

enum Test_list { SHARED = 0, EXCLUSIVE = 1, WRAP = 2, RW64 = 3, OVERRIDE = 137 };

// Command files nest, each holding a descriptor and a line on the stack:
// deeper than this is a file that reads itself under other names.
constexpr int kMaxFileDepth = 16;

struct FileId {
    dev_t dev;
    ino_t ino;
};

// What is being read: the input the outermost "file" command came from,
// then every command file open inside it.  A file met again would read
// itself for ever.
std::vector<FileId> reading;

bool identify(int fd, FileId* id) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    *id = {st.st_dev, st.st_ino};
    return true;
}

bool being_read(const FileId& id) {
    for (const FileId& r : reading)
        if (r.dev == id.dev && r.ino == id.ino) return true;
    return false;
}

void file_cmd(ssn_t* ssnp) {
    // The next command line overwrites the operand buffer.
    const std::string name = file_name;
    if (nested_file >= kMaxFileDepth) {
        printf(kFileTooDeep, name.c_str(), kMaxFileDepth);
        return;
    }
    const int kept_fd = ssnp->f_desc;
    FILE* const kept_stream = ssnp->f_stream;
    if (nested_file == 0) {
        reading.clear();
        FileId input{};
        if (identify(kept_fd, &input)) reading.push_back(input);
    }
    if (open_cmd_file(ssnp) == 0) {
        FileId id{};
        if (identify(ssnp->f_desc, &id) && being_read(id)) {
            printf(kFileAlreadyOpen, name.c_str());
        } else {
            reading.push_back(id);
            ++nested_file;
            while (read_command(ssnp) == 0) {
            }
            --nested_file;
            reading.pop_back();
        }
        fclose(ssnp->f_stream);
    }
    ssnp->f_desc = kept_fd;
    ssnp->f_stream = kept_stream;
}

void shell_escape() {
    bool empty = true;
    for (const char* p = file_name; *p != '\0'; ++p)
        empty &= isspace(static_cast<unsigned char>(*p)) != 0;
    if (!empty) {
        (void)system(file_name);
        return;
    }
    const char* sh = getenv("SHELL");
    (void)system(sh != nullptr && *sh != '\0' ? sh : "/bin/sh");
}

void dump() {
    if (file_name[0] == '\0') {
        printf("%s", kDumpNeedsFile);
        return;
    }
    if (arg[0] == ABSENT) {
        printf("%s", kDumpNeedsAddress);
        return;
    }
    if (arg[1] == ABSENT) {
        printf("%s", kDumpNeedsCount);
        return;
    }
    const int fd = open(file_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        printf(kCantOpenDump, file_name);
        return;
    }
    close(fd);
    printf(kDumping, static_cast<int>(arg[1]), file_name);
}

void test_cmd() {
    switch (arg[0]) {
        case SHARED:
        case WRAP:
        case OVERRIDE:
            printf("%s", kTestOk);
            break;
        default:
            printf("%s", kTestUnknown);
            break;
    }
}

void regs() {
    printf("%s", kRegsHead);
    printf(kRegsColumns, " ");
    for (int i = 0; i < 8; ++i) printf("\n");
}

// The engineering rows and their handlers.
struct Engineering {
    Command_list row;
    int (*handler)();
};
constexpr Engineering engineering[] = {
    {BIAS, bias_power_supply},
    {STATUS, get_switch_status},
    {READMEM, memory_read},
    {WRITEMEM, memory_write},
    {READVNM, read_vnm_memory},
    {WRITEVNM, write_vnm_memory},
    {ACKASYNC, ack_async},
    {I2CREAD, i2c_read},
    {I2CWRITE, i2c_write},
    {I2CREADI, i2c_readi},
    {I2CWRITEI, i2c_writei},
    {I2CREGS, dump_i2c_regs},
    {SWREGS, dump_switch_i2c_regs},
    {LED, led_commands},
    {LAMPTEST, lamp_test},
    {ATTNAS, attn_async},
    {LINKAS, link_async},
    {MASTERAS, master_async},
    {PORAS, por_async},
    {RISERAS, riser_async},
    {LINKPOLL, poll_links},
    {ENGSTAT, eng_status},
    {ENGSTAT2, eng_status2},
    {FANSPEED, read_fan_speed},
    {SETFANSPEED, set_fan_speed},
    {DCACLEAR, clear_dca_buffer},
    {JTAGDEBUG, jtag_debug},
    {FRAMENUM, frame_number},
    {CVPDR, chassis_vpd_r},
    {CVPDW, chassis_vpd_w},
    {VPDR, vpd_r},
    {VPDW, vpd_w},
};

void engineering_command(unsigned command) {
    for (const Engineering& e : engineering)
        if (e.row == command) {
            e.handler();
            return;
        }
}

}  // namespace

int write_prompt(ssn_t*) {
    if (pending_read_ctr != 0 && prompt_delay_limit > 0) {
        --prompt_delay_limit;
        if (prompt_delay_limit > 0) return 0;
    }
    printf("%s", kPrompt);
    fflush(stdout);
    prompt_delay_needed = 0;
    return 0;
}

int open_cmd_file(ssn_t* ssnp) {
    // Without waiting for a writer: a FIFO is refused below like any other
    // file that is not a regular one.
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    const char* opened = file_name;
    int fd = open(file_name, kFlags);
    const int first_errno = errno;
    char other[TEXT_OPERAND + 16];
    snprintf(other, sizeof other, "%s.framedebug", file_name);
    if (fd < 0) {
        fd = open(other, kFlags);
        opened = other;
    }
    if (fd < 0) {
        printf(kCantOpenRead, file_name, other, first_errno);
        return -1;
    }
    // A device, a FIFO or a directory is no list of commands: /dev/zero
    // read as one is an endless run of empty lines.
    struct stat st {};
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        printf(kFileNotRegular, opened);
        close(fd);
        return -1;
    }
    FILE* f = fdopen(fd, "r");
    if (f == nullptr) {
        printf(kCantOpenRead, file_name, other, errno);
        close(fd);
        return -1;
    }
    ssnp->f_stream = f;
    ssnp->f_desc = fd;
    return 0;
}

int args_to_file(int argc, char** argv, char* cmd_buf) {
    snprintf(file_name, sizeof file_name, "%s", kArgsFile);
    // Private, never through a link, and read back through the same
    // descriptor: an older copy or another user's file is never read.
    const int fd = open(file_name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        printf(kCantOpenWrite, file_name);
        return -1;
    }
    std::string text;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') {
            text += "\n";
            text += argv[i] + 1;
        } else {
            text += argv[i];
        }
        text += " ";
    }
    text += "\n";
    (void)cmd_buf;
    size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n <= 0) {
            close(fd);
            printf(kCantOpenWrite, file_name);
            return -1;
        }
        off += static_cast<size_t>(n);
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

void help(const char* cmd_buf) {
    char first[COMMAND_WORD] = {}, second[COMMAND_WORD] = {};
    if (sscanf(cmd_buf, "%99s %99s", first, second) == 2) {
        for (unsigned row = 0; row < COMMAND_ROWS; ++row) {
            if (strcmp(second, command_table[row].Command) == 0 ||
                strcmp(second, command_table[row].Abbrev) == 0) {
                printf(kHelpRow, second, command_table[row].Description);
                printf("%s\n", command_table[row].Help);
                return;
            }
        }
        printf("%s", kWhat);
    }
    printf(kSummaryHead, __DATE__, __TIME__);
    for (const Command_table& row : command_table)
        printf(strcmp(row.Abbrev, " ") == 0 ? kSummaryNoAbbrev : kSummaryAbbrev, row.Command,
               row.Abbrev, row.Description);
}

bool run_command(unsigned command, char* cmd_buf, ssn_t* input) {
    switch (command) {
        case EXIT:
            return false;
        case COMMENT:
            break;
        case BAD_CMD:
            printf("%s", kUnrecognized);
            break;
        case FILE_CMD:
            file_cmd(input);
            break;
        case HELP:
            help(cmd_buf);
            break;
        case MASTER:
            master = 1;
            break;
        case SHELL:
            shell_escape();
            break;
        case WRITE_OK:
            write_ok = 1;
            input->prompt_callback = nullptr;
            break;
        case DUMP:
            dump();
            break;
        case LOAD:
            printf("%s", kLoad);
            break;
        case TEST:
            test_cmd();
            break;
        case REGS:
            regs();
            break;
        case DEST:
            specify_dest();
            break;
        case ECHO:
            echo();
            break;
        case QUERY:
            query();
            break;
        case IDS:
            IDs();
            break;
        case INTERPOSERS:
            interposers();
            break;
        case POWER:
            power();
            break;
        case READ:
            jtag_read();
            break;
        case RESET:
            reset();
            break;
        case RING:
            specify_ring();
            break;
        case WRITE:
            jtag_write();
            break;
        case SCAN:
            scan_start();
            break;
        case ACK:
            ack_asynchs();
            break;
        case HEX2BPC:
            hex2bpc();
            break;
        default:
            engineering_command(command);
            break;
    }
    return true;
}

int read_command(ssn_t* ssnp) {
    if (ssnp->session_state == SUSPENDED) session_select(1);
    char cmd_buf[200] = {};
    if (fgets(cmd_buf, 200, ssnp->f_stream) == nullptr) {
        if (nested_file > 0) return -1;
        delete_session(ssnp);
        close_quiet_sockets();
        close_on_last_response = 1;
        return 0;
    }
    const unsigned command = parse_cmd(cmd_buf);
    if (!run_command(command, cmd_buf, ssnp)) return -1;
    prompt_delay_needed = 1;
    fflush(stdout);
    return 0;
}

void start_input(ssn_t* s, bool prompt) {
    s->session_type = FILE_READ;
    s->session_state = ACTIVE;
    s->read_callback = read_command;
    s->prompt_callback = prompt ? do_prompt : nullptr;
}
