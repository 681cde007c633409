// The packet test-script interpreter: runs "vnmtest.in" line by line on
// the system task and writes what each keyword did to "vnmtest.out".
//
// Every keyword is a Command.  The request keywords build their hardware
// request through the command's own builder, bound to SYS_MSGQ, so the
// reply comes back to the system task, where validate waits for it.
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qv/locid.h"
#include "vnm/pktlib.h"

class Command {
  public:
    Command() : pkt(SYS_MSGQ) {}
    virtual ~Command() = default;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // 0 when the line's arguments were taken, 1 when there are too few.
    virtual int getargs(std::vector<int> args);
    // -1 stops the script.
    virtual int execute(std::vector<int> args) = 0;
    // How many numbers a line needs; a shorter line is refused with a line
    // of its own before execute, so nothing reads past the arguments.  0
    // for commands that judge their own short lines.
    virtual size_t needs() const { return 0; }

    // Queues what the command built and waits for the next message on
    // SYS_MSGQ: 0 with the reply of type `msgtype` (owned by the caller),
    // -1 after a time-out, the exit message or another message.
    int validate(MSG*& reply, unsigned char msgtype);
    // The last failed wait ran out of time.  The exit message and a message
    // of another type go back on SYS_MSGQ, so a command that went on waiting
    // after them would only take them again.
    bool timed_out = false;

  protected:
    PktLib pkt;
};

class PktTbl {
  public:
    PktTbl();
    ~PktTbl();
    PktTbl(const PktTbl&) = delete;
    PktTbl& operator=(const PktTbl&) = delete;

    void AddFunc(std::string name, Command* cmd);
    void RunTest();
    static int testmain(int argc, char** argv);

    // Process-wide: shared by every table and command, kept from run to run.
    static std::ifstream ifile;
    static std::ofstream ofile;
    static unsigned int frame;
    static unsigned int cage;
    static loc_id_t testloc;
    static unsigned int loops;

    // The keyword table's size, and whether a keyword is in it.
    size_t size() const { return mpkt.size(); }
    bool has(const std::string& keyword) const { return mpkt.count(keyword) != 0; }

    // Writes the text and a line break to the output file; Log also sends
    // it to the daemon log.
    static void Log(const std::string& text);
    static void Out(const std::string& text);

  private:
    int ReadRequest();
    int RunRequestLoop();

    std::map<std::string, std::unique_ptr<Command>> mpkt;
    std::string cmdline;
    std::string cmd_op;
    std::vector<int> cmd_args;
};

// testloc with its chip field replaced by the low 4 bits of `chip`.
loc_id_t testloc_chip(unsigned chip);

// The hardware keywords, added to the table in keyword-table order.
void AddHardwareCommands(PktTbl& tbl);
