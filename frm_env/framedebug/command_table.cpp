// framedebug's command table: the command word, its abbreviation (a single
// blank: none, the word is typed in full), the summary line's description
// and the detail "help <command>" shows.  The row index is the command's
// number (Command_list); lookups go through the rows in order, the word
// before the abbreviation.  Engineers and their scripts know these texts:
// they stay as they are.
#include "framedebug.h"

const Command_table command_table[COMMAND_ROWS] = {
    // 0
    {"ack", "a", "(no operands) - Acknowledge any asynchronous messages",
     "The BPC and DCA can send asynchronous messages at any time (see \"q asynch\")\n"
     "This command clears them by sending acknowledgements."},
    {"bias", "B", "<1|3> [percent] - Bias the 1.8V (1) or 3.3V (3) supply of the current cage",
     "Without a percentage the supply goes back to nominal.  The bias is -30 to\n"
     "+30 percent, with at most one decimal place (\"B 3 -2.5\")."},
    {"dest", "d", "IP_Hostname_or_Hostaddr[:tty_number[:cage]]",
     "The IP address of a kestrad.  tty_number defaults to 1.  Cage \n"
     "default is 7.  If no dest is defined when a command is issued, \n"
     "framedebug tries the localhost destination - (\"127.0.0.1\").\n"},
    {"dump", " ", "src_address length file_name - Dump DCA memory to a file",
     "The address and the length are in hex."},
    {"echo", " ", "[[count|1] length|16] - Echo \"count\" pkts of \"length\" bytes",
     "echo sends and receives \"count\" pkts of \"length\" bytes to\n"
     "all BPC servers and then reports response times.  Specify\n"
     "count and length in decimal.  Max values are 100 and 1024."},
    {"exit", "^D", "(no operands) - Exit framedebug", "(no details) "},
    {"file", "f", "file_name - Name of a file containing framedebug commands",
     "The file can contain \"#\" comment lines and blank lines.  Each framedebug\n"
     "command goes on a separate line.  Nested \"file\" commands are allowed."},
    {"help", "h", "[command] - List the commands, or show the details of one",
     "Vantor switch support utility\n"
     "Version 4.3 - 28 Feb 03"},
    {"hex2bpc", "g", "<hex string> - Send a string of bytes to the BPC (low level debug)",
     "No default.  An even number of hex digits must be specified."},
    {"IDs", "I", "(no operands) - Read the JTAG IDs of the chips on the targeted ring",
     "Ring 0 shows the IDs of the eight switch chips, rings 1 to 16 the ID of\n"
     "the interposer in that slot.  (See \"ring\".)"},
    // 10
    {"interposers", "i", "(no operands) - List the riser cards (interposers) in slots 1 to 16",
     "Each slot shows the interposer type (LDC, FBC, LDO or WRP), or \"---\" when\n"
     "no interposer is installed."},
    {"load", " ", "file_name offset length - Load a file into DCA memory",
     "The offset and the length are in hex."},
    {"master", " ", "(no operands) - force \"master\" state (Obsolete!)",
     "This command used to allow jtag ops even when the VNM Daemon or another\n"
     "framedebug instance is active.  It's no longer needed but please be careful with "
     "framedebug."},
    {"query", "q", "[asynch|counts|dest|mtms|status|times]",
     "Default is \"status\".  First letter of operand is enough."},
    {"power", "P", "<on|off> - Turn power to the switch board on or off ",
     "No default.  \"on\" or \"off\" must be specified."},
    {"read", "j", "[chip@|(chip list)] [reg@|(reg list)] - Read JTAG reg[s] from chip[s]",
     "Display switch or interposer (FBC/LDC) registers.\n"
     "Ranges are specified with colons - \"j ( 0:3 5 7 ) ( 1a:1d )\"\n"
     "All numeric args are in hex.  \"read\" without operands repeats\n"
     "the last read."},
    {"regs", "x", "[(list)] - Display the BCCI registers", "(no details)"},
    {"reset", "T", "<slot#> - Reset the switch or interposer in the specified slot",
     "An operand is required.  Valid slot#'s are 0 for the switch\n"
     " or 1 to 16 for interposers.  The slot#'s equate to JTAG ring#'s"},
    {"ring", "G", "[ring@] - Select target JTAG ring",
     "Specify which ring subsequent JTAG reads/writes will address.  Valid\n"
     " ring@ values are 0 for the switch and 1 to 16 for interposers.  If no\n"
     "value is specified, the current value is returned."},
    {"scan", "S", "chip@ - Copy scan ring data to a binary file.",
     "The data is written to a file named scan_out.chip<chip#>.<dest#>  Scan data is\n"
     "pretty long ( 20K bytes - 50 sec ) so be patient.  Wait for\n"
     "\"scan complete - dest#\". Don't enter other commands until scans complete."},
    // 20
    {"shell", "!", "[any command] - Shell escape",
     "If no command is specified, framedebug runs $SHELL to give a shell\n"
     "prompt.  To return to framedebug, exit that shell."},
    {"status", "s", "Get status of interest to VNM code.", "(no details)"},
    {"test", " ", "number - Run adapter test number \"number\"",
     "0 - shared test\n"
     "1 - exclusive test\n"
     "2 - wrap test\n"
     "3 - 64 byte read/write test"},
    {"write", "J",
     "[chip@|(chip list)] reg@|(reg list) value|(value list) - Write JTAG reg[s] of chip[s]",
     "Two forms:\n"
     "1) \"J (0:7) (34 4a) (10 fffd)\" writes 0x00000010 into register 34 and\n"
     "   0x0000FFFD into register 4a on all 8 chips: the same values to all chips.\n"
     "2) \"J (0:3) 77 ( fe 8e fe fc )\" writes 0xfe into register 77 of chip 0,\n"
     "   0x8e into register 77 of chip 1, and so on: distinct values, one per chip.\n"
     "All numeric args are in hex.  Without a chip operand the previous chip\n"
     "setting is used."},
    {"write_ok", " ",
     "(no operands) - print an OK message when a write operation completes normally",
     "Programs that drive framedebug through a pipe need it: they see \"OK\" lines and no "
     "prompts."},
    {"readMem", "m", "hex_address [count|16] - Read DCA memory of the current cage",
     "The address is in hex, the count in decimal (at most 255 bytes)."},
    {"writeMem", "M", "hex_address hex_bytes - Write DCA memory of the current cage",
     "The address is in hex; the data an even number of hex digits (at most 128\n"
     "bytes)."},
    {"readVNM", "n", "(no operands) - Read the VNM memory area (32 bytes)", "(no details)"},
    {"writeVNM", "N", "hex_bytes - Write the VNM memory area",
     "An even number of hex digits, at most 32 (16 bytes)."},
    {"ackAsync", "AA", "hex_seq# - Acknowledge a DCA asynchronous message by its number",
     "The sequence number is in hex, at most FFFF."},
    // 30
    {"i2cRead", "Ir", "channel hex_address count - Read a generic I2C device",
     "The channel and the byte count are decimal, the address is in hex."},
    {"i2cWrite", "Iw", "channel hex_address hex_bytes - Write a generic I2C device",
     "The channel is decimal, the address and the data are in hex (at most 16\n"
     "bytes)."},
    {"i2cReadI", "Id", "index - Read an I2C DIO index (2 bytes)", "The index is decimal."},
    {"i2cWriteI", "ID", "index hex_bytes - Write an I2C DIO index (2 bytes)",
     "The index is decimal; the data exactly 4 hex digits."},
    {"i2cregs", "IA", "[v] - Dump all I2C registers of the switch board and the risers",
     "Every register is shown with the meaning of each of its bits."},
    {"swregs", "IS", "[v] - Dump the switch board's I2C registers",
     "Every register is shown with the meaning of each of its bits."},
    {"led", "l", "led_name|location_code [state] - Show or set an LED of the current cage",
     "If no state (on/off 1/0) is given the current state of the LED is returned.\n"
     "Special names: SA (system attention), Drawer (drawer LED), IDList (get the\n"
     "identify list), isSA and isID.  Location codes look like P1-C1 or P1-C16-T1."},
    {"lamptest", "L", "(no operands) - Run the lamp test", "(no details)"},
    {"attnAs", "EA", "chip# - Generate a switch attention async", "The chip number is 0 to 7."},
    {"linkAs", "EU", "(no operands) - Generate a switch link up async", "(no details)"},
    // 40
    {"masterAs", "EM", "(no operands) - Generate a DCA master async", "(no details)"},
    {"porAs", "EP", "(no operands) - Generate a POR complete async", "(no details)"},
    {"riserAs", "ER", "(no operands) - Generate a riser plug/unplug async", "(no details)"},
    {"linkpoll", "EL", "(no operands) - Poll the Vantor switch link status", "(no details)"},
    {"engStat", "ES", "[v] - Dump the engineering status packet",
     "Shows the raw packet, then every field by name with the analog values\n"
     "converted."},
    {"engStat2", "Es", "[v] - Dump the engineering status packet, version 2",
     "Shows the raw packet, then every field by name with the analog values\n"
     "converted."},
    {"fanspeed", "Ef", "(no operands) - Read the blower speeds and the ambient temperature",
     "(no details)"},
    {"setfanspeed", "EF", "rpm [l|L] - Set the blower speed",
     "The speed is in RPM (decimal).  \"l\" locks the speed; another \"EF\"\n"
     "without it unlocks."},
    {"dcaclear", "EC", "(no operands) - Clear the DCA debug buffer", "(no details)"},
    {"jtagdebug", "jdb", "reg|io_line|start|end [value] - Drive the DCA's JTAG lines by hand",
     "\"jdb start\" enters JTAG debug mode, \"jdb end\" restores the hardware and\n"
     "leaves it.  Registers: TDI, TDO, TMS, TCR, TSR, CNT (TCNT), TDR: without a\n"
     "value read, with a hex value written.  I/O lines: TDO0, TDO1, TMS0, TMS1,\n"
     "TRST0, TRST1 (TRST, Z, z, EN, en) with the value 1 or 0."},
    // 50
    {"framenum", "fn", "[frame#] - Read or set the frame number",
     "Without an operand the frame number is read; 1 to 4095 sets it."},
    {"readCVPD", "Cv", "[channel] - Read the chassis VPD (16 bytes)", "The channel defaults to 0."},
    {"writeCVPD", "CV", "[channel] data - Write the chassis VPD",
     "The data are 15 bytes: 30 hex digits, or 15 characters in double quotes.\n"
     "The channel defaults to 0; a channel above 100 writes a copy with bad\n"
     "parity."},
    {"readVPD", "v", "hex_fru_id - Read the VPD of a FRU (256 bytes)", "The FRU id is in hex."},
    {"writeVPD", "V", "hex_fru_id file_name - Write the VPD of a FRU from a file",
     "The FRU id is in hex; the file holds up to 256 bytes (the rest is FF)."},
};
