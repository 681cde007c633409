/*
 * Runs a test script one line at a time: RunTest opens the files, ReadRequest fetches a line, and
 * RunRequestLoop splits it, finds the Command in the keyword map and executes it. Commands talk to
 * each other through the static members: SET leaves the location that later requests use, and LOOP
 * leaves the repeat count for the lines after it. A script ends at the end of its input or when a
 * command returns -1, which closes the input so that the next ReadRequest fails. Request commands
 * go through validate, which sends what was built and blocks until one message arrives or time
 * runs out.
 */
#include "pkttbl.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "ice/logfile.h"
#include "pkttbl_parse.h"
#include "pkttbl_texts.h"
#include "qv/timescale.h"
#include "vnm/msgs.h"
#include "vnm/vnm_glob.h"

namespace t = pkttbl_text;

std::ifstream PktTbl::ifile;
std::ofstream PktTbl::ofile;
unsigned int PktTbl::frame = 0;
unsigned int PktTbl::cage = 0;
loc_id_t PktTbl::testloc{};
unsigned int PktTbl::loops = 1;

// Works on a copy, so one command's chip does not change the location set for the next. Chip 18
// becomes 2.
loc_id_t testloc_chip(unsigned chip) {
    loc_id_t l = PktTbl::testloc;
    l.chip = chip & 0xF;
    return l;
}

void PktTbl::Log(const std::string& text) {
    VNM_Glob::Log(text);
    Out(text);
}

void PktTbl::Out(const std::string& text) { ofile << text << "\n" << std::flush; }

// ------------------------------------------------------------------ Command

int Command::getargs(std::vector<int>) { return 0; }

// Takes exactly one message per call. A reply of the right type counts as success even when its
// returncode is not zero: the code is written out and the caller still gets the message to judge
// and delete. On every -1 path reply stays null, so there is nothing to free.
int Command::validate(MSG*& reply, unsigned char msgtype) {
    reply = nullptr;
    timed_out = false;
    pkt.QueueRequests(0);
    const auto limit = qv::scaled_seconds(30);
    // The scaled limit is counted in microseconds and split into the two timeval fields; an
    // unscaled 30 seconds gives 30000000, thus tv_sec 30 and tv_usec 0.
    timeval tv{static_cast<time_t>(limit.count() / 1000000),
               static_cast<suseconds_t>(limit.count() % 1000000)};
    MSG* m = nullptr;
    if (pkt.GetMsg(m, &tv) != 0 || m == nullptr) {
        // The script stops; the daemon runs on.  A reply that comes later
        // is taken by the system task or by the next script's first wait.
        PktTbl::Out(t::TIMEOUT);
        timed_out = true;
        return -1;
    }
    if (m->hw.msgtype == VN_VNMEXIT) {
        PktTbl::Out(t::EXIT_SEEN);
        pkt.ReQueueMsg(SYS_MSGQ, m);
        return -1;
    }
    if (m->hw.msgtype == msgtype) {
        if (m->returncode != 0) PktTbl::Out(t::ERROR_RC + std::to_string(m->returncode));
        m->dump(PktTbl::ofile);
        PktTbl::ofile << "\n";
        reply = m;
        return 0;
    }
    PktTbl::Out(t::UNEXPECTED);
    // Dumped before it is requeued, because the message belongs to the queue afterwards.
    m->dump(PktTbl::ofile);
    PktTbl::ofile << "\n" << std::flush;
    // Not ours: the system task judges it once the script has stopped.
    pkt.ReQueueMsg(SYS_MSGQ, m);
    return -1;
}

// ------------------------------------------------------------------ control keywords

namespace {

class CommentCmd : public Command {
  public:
    int execute(std::vector<int>) override { return 0; }
};

class SetCmd : public Command {
  public:
    int getargs(std::vector<int> args) override {
        // A short line changes nothing; execute then reports the frame and cage still in force.
        if (args.size() < 2) return 1;
        PktTbl::frame = static_cast<unsigned>(args[0]);
        PktTbl::cage = static_cast<unsigned>(args[1]);
        // testloc gets the masked numbers while frame and cage keep the full ones: "SET 4097 3"
        // leaves frame at 4097 and testloc.frame at 1.
        PktTbl::testloc.frame = PktTbl::frame & 0xFFF;
        PktTbl::testloc.uid = PktTbl::cage & 0xFF;
        PktTbl::Out(t::ARGS_SIZE + std::to_string(args.size()));
        if (args.size() >= 3) {
            PktTbl::testloc.chip = static_cast<unsigned>(args[2]) & 0xF;
            PktTbl::Out(t::CHIP_SET + std::to_string(PktTbl::testloc.chip));
        } else {
            // Without a third number the chip goes back to zero instead of keeping that of an
            // earlier SET.
            PktTbl::testloc.chip = 0;
            PktTbl::Out(t::CHIP_ZERO);
        }
        return 0;
    }
    int execute(std::vector<int> args) override {
        getargs(args);
        PktTbl::Out(t::FRAME + std::to_string(PktTbl::frame) + t::CAGE +
                    std::to_string(PktTbl::cage));
        return 0;
    }
};

class SleepCmd : public Command {
  public:
    size_t needs() const override { return 1; }
    int getargs(std::vector<int> args) override {
        secs = args[0];
        return 0;
    }
    int execute(std::vector<int> args) override {
        getargs(args);
        PktTbl::Out(t::SLEEP + std::to_string(secs) + t::SECONDS);
        // Blocks the thread that runs the script; zero and negative numbers do not wait.
        if (secs > 0) std::this_thread::sleep_for(std::chrono::seconds(secs));
        return 0;
    }

  private:
    int secs = 0;
};

class LoopCmd : public Command {
  public:
    size_t needs() const override { return 1; }
    int getargs(std::vector<int> args) override {
        PktTbl::loops = static_cast<unsigned>(args[0]);
        return 0;
    }
    int execute(std::vector<int> args) override {
        getargs(args);
        PktTbl::Out(t::LOOPS + std::to_string(PktTbl::loops));
        return 0;
    }
};

// Ends the daemon as well as the script, where STOP ends just the script.
class ExitCmd : public Command {
  public:
    int execute(std::vector<int> args) override {
        getargs(args);
        PktTbl::Out(t::EXITING);
        pkt.VNMExit();
        return -1;
    }
};

class StopCmd : public Command {
  public:
    int execute(std::vector<int> args) override {
        getargs(args);
        PktTbl::Out(t::STOPPING);
        return -1;
    }
};

class QueueCmd : public Command {
  public:
    size_t needs() const override { return 2; }
    int getargs(std::vector<int> args) override {
        qid = args[0];
        msgtype = static_cast<uint8_t>(args[1]);
        return 0;
    }
    int execute(std::vector<int> args) override {
        getargs(args);
        // The output and input queues belong to the transfer layer, which
        // would take a bare message for a packet.
        if (qid < INIT_MSGQ || qid > 8 || qid == INPUT_MSGQ) {
            PktTbl::Out(t::QUEUE_REFUSED + std::to_string(qid) + t::QUEUE_ALLOWED);
            // A refused queue number costs this line alone; the script goes on.
            return 0;
        }
        MSG* m = new MSG;
        m->hw.msgtype = msgtype;
        pkt.ReQueueMsg(qid, m);
        PktTbl::Out(t::REQUEUE + std::to_string(qid) + t::REQUEUE_TYPE + std::to_string(msgtype));
        return 0;
    }

  private:
    int qid = 0;
    uint8_t msgtype = 0;
};

class EndianCmd : public Command {
  public:
    size_t needs() const override { return 9; }
    int getargs(std::vector<int> args) override {
        // The first number of the line is skipped, so args[1] to args[8] fill the array; hence the
        // nine that needs() asks for.
        for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(args[i + 1]);
        return 0;
    }
    int execute(std::vector<int> args) override {
        getargs(args);
        showbytes();
        for (const char* layout : {"cccccccc", "ssss", "ii", "h"}) {
            // Each layout works on the bytes the previous one left, so the printed lines build on
            // each other.
            PktLib::EndianConvert(bytes, layout);
            showbytes();
        }
        return 0;
    }

  private:
    void showbytes() {
        std::string line;
        for (uint8_t b : bytes) line += "[" + std::to_string(b) + "]";
        PktTbl::Out(line);
    }
    uint8_t bytes[8] = {};
};

}  // namespace

// ------------------------------------------------------------------ the interpreter

PktTbl::PktTbl() {
    AddFunc("#", new CommentCmd);
    AddFunc("SET", new SetCmd);
    AddFunc("SLEEP", new SleepCmd);
    AddFunc("LOOP", new LoopCmd);
    AddFunc("EXIT", new ExitCmd);
    AddFunc("STOP", new StopCmd);
    AddFunc("QUEUE", new QueueCmd);
    AddFunc("ENDIAN", new EndianCmd);
    AddHardwareCommands(*this);
}

PktTbl::~PktTbl() = default;

// Takes ownership of cmd. A name already in the table has its old command deleted and replaced.
void PktTbl::AddFunc(std::string name, Command* cmd) { mpkt[name].reset(cmd); }

int PktTbl::testmain(int, char**) {
    PktTbl tbl;
    tbl.RunTest();
    return 0;
}

void PktTbl::RunTest() {
    // Every run counts from one: a "LOOP 0" of an earlier script does not
    // silence this one.
    loops = 1;
    // The streams are static and outlive a run: closing and clearing them drops the end-of-file or
    // error state of the previous script, which would otherwise make the first read fail.
    ifile.close();
    ifile.clear();
    ifile.open(std::string(t::DIR) + t::TESTFILE);
    if (ofile.is_open()) ofile.close();
    ofile.clear();
    open_fresh(ofile, std::string(t::DIR) + t::OUTFILE);
    // Closing a stream does not reset its number base, so a hex setting left by the last run is
    // undone here.
    ofile << std::dec;
    Log(t::START);
    while (ReadRequest() == 0) RunRequestLoop();
    if (ifile.is_open()) ifile.close();
    Log(t::FINISH);
    ofile.close();
}

int PktTbl::ReadRequest() {
    if (!ifile.is_open() || !ifile.good()) return 1;
    if (!std::getline(ifile, cmdline)) return 1;
    return 0;
}

// Returns 0 on every path; a stop is signalled by closing ifile, not by the return value.
int PktTbl::RunRequestLoop() {
    if (cmdline.empty()) return 0;
    pkttbl::ScriptLine line = pkttbl::split_line(cmdline);
    // White space only: skipped like an empty line, not a second run of the
    // keyword before it.
    if (line.keyword.empty()) return 0;
    cmd_op = line.keyword;
    cmd_args = line.args;

    std::string op = t::OPERATION + cmd_op + " ";
    for (int a : cmd_args) {
        char hex[16];
        // Negative numbers show as their unsigned pattern: 10 and -1 give "a ffffffff ".
        std::snprintf(hex, sizeof hex, "%x ", static_cast<unsigned>(a));
        op += hex;
    }
    Out(op);

    auto it = mpkt.find(cmd_op);
    if (it == mpkt.end()) {
        Log(t::NOT_VALID_HEAD + cmd_op + t::NOT_VALID_TAIL);
        return 0;
    }
    std::string exec = t::EXECUTING + cmd_op;
    if (loops > 1) exec += " " + std::to_string(loops) + t::TIMES;
    VNM_Glob::Log(exec);

    Command& cmd = *it->second;
    const bool is_loop = cmd_op == "LOOP";
    // A "LOOP" line runs once whatever the count, so "LOOP 0" can be undone.
    const unsigned n = is_loop ? 1 : loops;
    // The count applies to each later line by itself: after "LOOP 3" a request runs three times
    // before the next line is read. With a count of 0 the line is echoed but not executed.
    for (unsigned i = 0; i < n; ++i) {
        int rc = 0;
        if (cmd_args.size() < cmd.needs())
            Out(cmd_op + t::NEEDS + std::to_string(cmd.needs()) + t::ARGUMENTS);
        else
            rc = cmd.execute(cmd_args);
        if (rc == -1) {
            Log(t::WILL_STOP + std::string(t::TESTFILE));
            Out(t::SEPARATOR);
            ifile.close();
            return 0;
        }
        if (is_loop) return 0;
    }
    Out(t::SEPARATOR);
    return 0;
}
