// Every text swnetcli writes: the usage text, the labels it traces under and
// its trace messages.  The messages are formats of this program's own; what
// the user typed only ever reaches them as an argument.
#pragma once

#include <cstddef>

namespace swnet_text {

constexpr const char* APPL = "VNM_Ext";
constexpr const char* VERSION = "1.1";

// The usage text, one entry a line.
constexpr const char* const USAGE[] = {
    "",
    "Usage options: ",
    "",
    "    1) swnetcli dump -d: dump the device table entries ",
    "",
    "    2) swnetcli dump -l: dump the link table entries ",
    "",
    "    3) swnetcli dump -n: dump the network table entries ",
    "",
    "    4) swnetcli dump -H: Lists all the Pyms registered to manage the system ",
    "",
    "    5) swnetcli pwr -S <state> -f <frame> -c <cage>: used to power ON or OFF the switch "
    "boards ",
    "                 <state>        0 - PowerOFF the switch ",
    "                                1 - PowerON the switch ",
    "",
    "    6) swnetcli pwr -E -f <frame> -c <cage> : query switch board power environmentals ",
    "",
    "    7) swnetcli diag -t <test_type> -f <frame> -c <cage> -h <chip> -p <port>: run a "
    "diagnostic "
    "test on the requested link ",
    "  \t          <test type>    0 - Verify link test ",
    "                                1 - Line test ",
    "                                2 - Wrap tool assembly ",
    "                                3 - Wrap plug on cable ",
    "                                4 - Wrap plug on adapter ",
    "                                5 - Wrap riser card ",
    "                                6 - Start the wrap test ",
    "                                7 - Cancel the wrap test ",
    "",
    "    8) swnetcli vnm -k :  exit the vnm deamon ",
    "",
    "    9) swnetcli vnm -I -w <network> -e <plane> -y <type> -f <frame> -c <cage> -h <chip> -p "
    "<port> -q <id > -r <read/write> -i <ep_id>:  used for fabricd internal component",
    "                 <type>         0 - NSB  ",
    "                                1 - SMA  ",
    "                                2 - ISB  ",
    "                                3 - BPA  ",
    "                                4 - DCA  ",
    "                                5 - CHASSIS  ",
    "                                6 - BOARD    ",
    "                                7 - RISER ",
    "                 <component id> 0 - OUTPUT_MSGQ  ",
    "                                1 - INIT_MSGQ ",
    "                                2 - RECOV_MSGQ  ",
    "                                3 - ROUTE_MSGQ ",
    "                                4 - DIAGS_MSGQ   ",
    "                                5 - EXT_MSGQ ",
    "                   (read/write> 1 - WRITE, 0 (default) - READ ",
    "",
    "  10) swnetcli vnm -s:  run vnm script",
    "",
    "  11) swnetcli led -C <led command name> -f <frame> -c <cage> [-S<state>] [-R <ring select>] "
    "[-L <location code>] ",
    "",
    "  12) swnetcli adptucode -D <list of CEC ids> -T <timestamp> ",
    "",
    "  13) swnetcli adptucode -P ",
    "",
    "*****************************************************************************",
    "NOTE: the valid chip and port number are between 0 to 7 ",
    "******************************************************************************",
};
static_assert(sizeof USAGE / sizeof USAGE[0] == 57, "the usage text has 57 lines");

constexpr const char* OPTIONS = "dlnHS:f:c:Et:h:p:kIw:e:y:q:r:si:C:L:R:D:T:P";

// What the front end prints when every try failed.
constexpr const char* NO_ANSWER = "50\n";

// Labels (the trace records' entity).
constexpr const char* L_CONNECT = "ExtClnt::connectToServer";
constexpr const char* L_READN = "ExtClnt::readn";
constexpr const char* L_WRITEN = "ExtClnt::writen";
constexpr const char* L_EXIT = "ExtClnt::vnmExit";
constexpr const char* L_SCRIPT = "ExtClnt::vnmScript";
constexpr const char* L_INTERNAL = "ExtClnt::vnmInternal";
constexpr const char* L_DIAG = "ExtClnt::diagTests";
constexpr const char* L_DEVICES = "ExtClnt::dumpDeviceTable";
constexpr const char* L_LINKS = "ExtClnt::dumpLinkTable";
constexpr const char* L_NETWORKS = "ExtClnt::dumpNetworkTable";
constexpr const char* L_LIST_PYM = "ExtClnt::dumpListPym";
constexpr const char* L_RPM = "ExtClnt::printRPMversion";
constexpr const char* L_POWER_ON = "ExtClnt::powerOnSwitch";
constexpr const char* L_POWER_OFF = "ExtClnt::powerOffSwitch";
constexpr const char* L_POWER_ENV = "ExtClnt::powerEnvironment";
constexpr const char* L_LED = "ExtClnt::ledCommands";
constexpr const char* L_CHANGE_UCODE = "ExtClnt::changeAdapterUcode";
constexpr const char* L_LIST_UCODE = "dumpUcodeLevel";
constexpr const char* L_FE_DUMP = "swnetcli::processDUMP";
constexpr const char* L_FE_PWR = "swnetcli::processPwr";
constexpr const char* L_FE_DIAG = "swnetcli::processDiag";
constexpr const char* L_FE_UCODE = "swnetcli::processAdapterUcode";

// Connection
constexpr const char* CONNECT = "EXTClnt connect to server with hostname %s";
constexpr const char* SOCKET_FAILED = "%s Failed during socket(), errno = %d";
constexpr const char* LOOKUP_FAILED = "%s Failed during gethostbyname, errno = %d";
constexpr const char* CONNECT_FAILED = "%s Failed during connect(), errno = %d";
constexpr const char* SETSOCKOPT_FAILED = "%s Failed during setsockopt(), errno = %d";
constexpr const char* CONNECTED = "%s:SUCCESS with fd = %d";

// Transfer
constexpr const char* READ_EINTR = "%s: Got EINTR durling read from server, read again ";
constexpr const char* READ_FAILED = "%s: Failed to read from server, errno = %d";
constexpr const char* READ_SHORT = "%s: the server ended the answer after %d of %d bytes";
constexpr const char* READ_DATA = "%s: the data read from server, fd = %d, length = %d";
constexpr const char* WRITE_EINTR = "%s: Got EINTR durling write to server, read again ";
constexpr const char* WRITE_FAILED = "%s: Failed to write to  server, errno = %d";
constexpr const char* WRITE_DATA = "%s: the data write to server, fd = %d, length = %d";

// The two forms of the write and read messages (one or two blanks before
// errno), by request.
constexpr const char* WRITE_HEADER = "%s Failed during write the header, errno = %d";
constexpr const char* WRITE_HEADER2 = "%s Failed during write the header,  errno = %d";
constexpr const char* READ_HEADER = "%s Failed during read the header, errno = %d";
constexpr const char* READ_HEADER2 = "%s Failed during read the header,  errno = %d";
constexpr const char* READ_RETURNCODES = "%s Failed during read the returncodes,  errno = %d";

// Requests
constexpr const char* ENTRY = "%s ";
constexpr const char* ENTRY_NL = "%s \n";
constexpr const char* DIAG_ENTRY =
    "%s for frame %d, cage %d, chip %d, port %d, msg_type %d and host %s";
constexpr const char* NOT_READY = "%s The device database is not Ready";
constexpr const char* DEVICES_EMPTY = "%s The Device Table is empty";
constexpr const char* LINKS_EMPTY = "%s The Link Table is empty";
constexpr const char* NETWORKS_EMPTY = "%s The Network Table is empty";
constexpr const char* READ_RECORDS = "%s Failed during read the data, errno = %d";
constexpr const char* PYMS_EMPTY = "%s Pyms list is empty";
constexpr const char* READ_PYMS = "%s Failed during read the msg, errno = %d";
constexpr const char* RPM_ENTRY = "%s for hostname %s";
constexpr const char* POWER_ENTRY = "%s for frame %d, cage %d";
constexpr const char* READ_POWER_ENV =
    "%s Failed during read the power environment buffer,  errno = %d";
constexpr const char* READ_STATUS = "%s Failed during read the status,  errno = %d";
constexpr const char* READ_LED_STATE = "%s Failed during read the led state,  errno = %d";
constexpr const char* READ_LOCATION_LIST =
    "%s Failed during read the location code list,  errno = %d";
constexpr const char* UCODE_MISSING = "%s: the ucode file with timestamp %s is not exist ";
constexpr const char* UCODE_EMPTY = "%s: the ucode file with timestamp %s is empty";
constexpr const char* UCODE_WRITE = "%s: write %s to server";
constexpr const char* UCODE_LIST_EMPTY =
    "%s: the list is empty for the adapter microcode for each CEC in the cluster at the IPL "
    "ready state";
constexpr const char* READ_FRAME_CAGE = "%s Failed during read the data (frame+cage),  errno = %d";
constexpr const char* READ_TIMESTAMP = "%s Failed during read the data (timestamp),  errno = %d";

// Front end
constexpr const char* DUMP_DEVICES = "Got command to dump the device table ";
constexpr const char* DUMP_LINKS = "Got command to dump the link table ";
constexpr const char* DUMP_NETWORKS = "Got command to dump the network table ";
constexpr const char* DUMP_PYMS = "Got command to dump the list of Pyms";
constexpr const char* PWR_ON = "Got command to power on the switch for frame %d, cage %d";
constexpr const char* PWR_OFF = "Got command to power off the switch for frame %d, cage %d";
constexpr const char* PWR_ENV = "Got command to query power environment for frame %d, cage %d";
// By test type 0-7.
constexpr const char* const DIAG_TESTS[] = {
    "Got diags command to verify link for frame %d, cage %d, chip %d, port %d",
    "Got diags command to do line test for frame %d, cage %d, chip %d, port %d",
    "Got diags command to wrap tool assembly for frame %d, cage %d, chip %d, port %d",
    "Got diags command to wrap plug on cable for frame %d, cage %d, chip %d, port %d",
    "Got diags command to wrap plug on adapter for frame %d, cage %d, chip %d, port %d",
    "Got diags command to wrap riser card for frame %d, cage %d, chip %d, port %d",
    "Got diags command to start wrap test for frame %d, cage %d, chip %d, port %d",
    "Got diags command to cancel wrap test for frame %d, cage %d, chip %d, port %d",
};
constexpr const char* UCODE_COMMAND = "Got command to process adapter ucode level ";

}  // namespace swnet_text
