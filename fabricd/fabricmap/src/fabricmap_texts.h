// Every fixed text that the device database and the endpoint-id map write
// into the initialisation log and their trace records.
#pragma once

namespace fm_text {

// Trace record fields.
constexpr const char* ENTITY = "DeviceDB";
// report() puts this and ENTITY into each record it sends, so records of different units carry the
// same pair and are told apart by file, line and version.
constexpr const char* APPL = "VNM_Init";
// A version text reaches report() as a bare pointer in ReportFrom, and the record is built in a
// job that may run after the call has returned. The text therefore has to outlive the call, which
// a string literal does.
constexpr const char* DB_VERSION = "1.34";
constexpr const char* EP_VERSION = "1.9";

// Tables.
constexpr const char* CREATE_DEV_EXISTS =
    "createDeviceEntry: the entry already exists in the device table\n";
// A text without conversions names no location. When it goes through report(), only the trace
// record shows the place, in its location and port fields.
constexpr const char* CREATE_LNK_EXISTS =
    "createLinkEntry: the entry is already exists in the link table\n";
constexpr const char* SMA_DEV_EXISTS =
    "createSMAEntries: the entry is already exists in the device table\n";
constexpr const char* SMA_LNK_EXISTS =
    "createSMAEntries: the entry is already exists in the link table\n";
// Creation with a chip or port that no device has.
constexpr const char* CREATE_DEV_FAILED_RANGE =
    "createDeviceEntry: the chip is out of range, no entry created\n";
// Chip and port share one text, so the line alone does not tell which of them was out of range.
constexpr const char* CREATE_LNK_FAILED_RANGE =
    "createLinkEntry: the chip or port is out of range, no entry created\n";
// Takes one int, the return code. vsnprintf in report() relies on the format for the argument
// types, so a changed conversion needs the matching change at each call.
constexpr const char* CREATE_DEV_FAILED = "createDeviceEntry failed, rc = %d\n";
constexpr const char* CREATE_LNK_FAILED = "createLinkEntry failed, rc = %d\n";
// Device and link lookups have separate texts, so a log line shows which of the two tables lacked
// the entry.
constexpr const char* REINIT_DEV_MISSING = "reinitDeviceAndLinkEntries: device entry not found\n";
constexpr const char* REINIT_LNK_MISSING = "reinitDeviceAndLinkEntries: link entry not found\n";
constexpr const char* DELETE_DEV_MISSING =
    "deleteRecords: the entry is not found in the device table\n";
constexpr const char* DELETE_LNK_MISSING =
    "deleteRecords: the entry is not found in the link table\n";
constexpr const char* GET_DEV_ENTRY_MISSING =
    "getDeviceEntry: the entry is not found in the device table\n";
constexpr const char* GET_LNK_ENTRY_MISSING =
    "getLinkEntry: the entry is not found in the link table\n";

// Attributes.
constexpr const char* GET_NEIGHBOR_MISSING =
    "getNeighbor: the entry (frame %d cage %d chip %d port %d) is not in the link table\n";
constexpr const char* SET_NEIGHBOR_MISSING = "setNeighbor: the entry is not in the link table\n";
// Four ints fill the compact location form: 1, 2, 4 and 3 print as "f1-2 4 3".
constexpr const char* GET_EXP_MISSING =
    "getExpNeighbor: entry for f%d-%d %d %d is not in the link table\n";
constexpr const char* SET_EPID_MISSING = "setEndpointID: the entry is not in the device table\n";
constexpr const char* SET_SWNUM_DEV_MISSING =
    "setSwitchNum: the entry is not in the device table\n";
constexpr const char* SET_SWNUM_LNK_MISSING = "setSwitchNum: the entry is not in the link table\n";
constexpr const char* GET_SWNUM_MISSING = "getSwitchNum: the entry is not in the device table \n";
constexpr const char* SET_RISER_MISSING =
    "setRiserType: the entry is not found in the link table\n";
constexpr const char* SET_PLANE_DEV_MISSING =
    "setPlaneID: the entry is not found in the device table\n";
constexpr const char* SET_PLANE_LNK_MISSING =
    "setPlaneID: the entry is not found in the link table\n";
// Frame comes first, then cage. The compiler joins the two literals with nothing between them, so
// the space before the first closing quote is what separates "link" from "table".
constexpr const char* SET_SWNUM_BOARD_MISSING =
    "setSwitchNum: the specified frame %d and cage %d are not in the device table and link "
    "table\n";
// One text stands for a miss in both tables and takes no arguments, unlike the board text above,
// which needs two.
constexpr const char* SET_SWNUM2_MISSING =
    "setSwitchNum2: the entry is not in the device table and link table\n";
constexpr const char* SET_TYPE_MISSING =
    "setTypeSwitch: the specified frame %d and cage number %d is not in the device table and "
    "link table \n";
constexpr const char* SET_RISER_BOARD_MISSING =
    "setRiserType: the entry is not found in the link table by specified frame %d and cage "
    "number %d\n";

// Statuses and reporting masks.
constexpr const char* SET_STATUS_DEV_MISSING =
    "setStatus: the entry for frame %d cage %d chip %d is not found in the device table\n";
// Four ints in the order frame, cage, chip, port. Swapped arguments would still compile and print
// plausible numbers, so callers have to keep the order themselves.
constexpr const char* SET_STATUS_LNK_MISSING =
    "setStatus: the entry for frame %d cage %d chip %d port %d is not found in the link table\n";
constexpr const char* SET_STATUS_PAIR_MISSING =
    "setStatus: the entry is not found in the link table\n";
constexpr const char* SET_STATUS_BOARD_MISSING =
    "setStatus: the entry for frame %d cage %d  is not found in the device table\n";
constexpr const char* GET_STATUS_LNK_MISSING =
    "getStatus: the entry is not found in the link table\n";
constexpr const char* DIAG_MISSING =
    "setSwitchDiagState: the entry is not found in the device table\n";
// Carries the code of the failed setStatus, which separates a port that could not be updated from
// a chip that is missing in the device table.
constexpr const char* DIAG_PORT_FAILED = "setSwitchDiagState: failed to setStatus, rc = %d\n";
constexpr const char* CHIP_REPORTING_MISSING =
    "updateChipReporting: the entry is not found in the device table\n";
constexpr const char* GET_MASKS_MISSING =
    "getPortMasks: the entry is not found in the link table\n";
constexpr const char* SET_MASKS_MISSING =
    "setPortMasks: the entry is not found in the link table\n";
// Reading and writing the masks have a text each, so the log shows which of the two steps stopped
// the update.
constexpr const char* LINK_REPORTING_GET_FAILED =
    "updateLinkReporting: failed to get port masks, rc = %d\n";
constexpr const char* LINK_REPORTING_SET_FAILED =
    "updateLinkReporting: failed to set port masks, rc = %d\n";

// Networks and planes.
constexpr const char* NP_DEV_MISSING =
    "DeviceDB::setNetworkPlane: the entry is not in the device table \n";
// Same compact location as above but with chip and port spelled out: 1, 2, 4, 3 give "f1-2 chip 4
// port 3".
constexpr const char* NP_LNK_MISSING =
    "DeviceDB::setNetworkPlane: the loc id f%d-%d chip %d port %d is not in the link table \n";
// This text and the next two differ only in the digit after the function name, which is the one
// clue in the log to which lookup failed; keep them distinct.
constexpr const char* NP_CASCADE_MISSING = "setNetworkPlane: failed to locate lnk entry\n";
constexpr const char* NP_CASCADE0_MISSING = "setNetworkPlane 0: failed to locate lnk entry\n";
constexpr const char* NP_CASCADE1_MISSING = "setNetworkPlane 1: failed to locate lnk entry\n";
constexpr const char* SYNCH_CASCADE_MISSING = "synchNetwork: failed to locate lnk entry\n";
// Takes two ints, the two plane numbers in the order they are to be read; neither table held a
// match for them.
constexpr const char* NP_PAIR_MISSING =
    "setNetworkPlane: the specified plane number %d and %d are not in the device table and link "
    "table \n";
constexpr const char* SYNCH_MISSING =
    "SynchNetwork: the specified plane number  %d is not in the device table and link table \n";
// Carries no newline of its own, so text written straight after it continues on the same line.
constexpr const char* NET_TABLE_EMPTY = "ListNetworkTblEntry: the network table is empty";
constexpr const char* EP_COUNTS_EMPTY = "getLogicalEpCounts: network table is empty\n";
constexpr const char* NUM_PLANES_MISSING =
    "numPlanes: the specified network %d is not in the network table\n";
constexpr const char* PHYS_TOPO_MISSING =
    "GetPhysicalTopo: network %d is not in the network table\n";
constexpr const char* LOG_TOPO_MISSING =
    "GetLogicalTopo: the specified network %d is not in the network table\n";
constexpr const char* NET_ENTRY_MISSING =
    "GetNetworkEntry: network %d is not in the network table\n";
// Network first, then plane. It concerns a row of the network table, whereas the pair text above
// is about the device and link tables.
constexpr const char* NP_TABLE_MISSING =
    "setNetworkPlane: network %d plane %d not found in the network table\n";
// Ends in a space and not in a newline, so the first value written after it stands on the
// heading's line.
constexpr const char* PRINT_NET_HEAD = "Network_table: ";
constexpr const char* EPMAP_NO_NEIGHBOR =
    "DeviceDB::buildEPmap: Error: Adapter %02d in frame %d cage %d is INITIALIZED but has no "
    "neighbor info\n";
// Four ints: frame, cage, chip, port. The two leading spaces indent the line under whatever was
// logged before it.
constexpr const char* EPMAP_NEIGHBOR_IS = "  neighbor is frame %d cage %d chip %d port %d\n";
// The adapter number is padded to two digits, so 5 prints as 05. Adapter comes before frame and
// cage here, the reverse of the location order used in the status texts.
constexpr const char* EPMAP_NO_SCN =
    "DeviceDB::buildEPmap: Error: Adapter %02d in frame %d cage %d is INITIALIZED but neighbor "
    "has no scn\n";

// Listings.
constexpr const char* SET_RTV_MISSING =
    "setRouteTableValid: the entry is not found in the device table\n";
constexpr const char* GET_RTV_MISSING =
    "getRouteTableValid: the entry is not found in the device table\n";
// Used without arguments; the variant below adds the network number. The two are not
// interchangeable, because the second reads an int that a caller of the first does not pass.
constexpr const char* GET_RTV_NONE =
    "getRouteTableValid: Device Table doesn't have valid RouteTableValid filed\n";
constexpr const char* GET_RTV_NET_NONE =
    "getRouteTableValid: Device Table doesn't have valid RouteTableValid filed for specified "
    "network %d\n";
constexpr const char* LIST_SMAS_NONE =
    "ListSMAs: the entry is not found in the device table by specified network %d\n";
constexpr const char* LIST_GOOD_SMAS_NONE =
    "ListGoodSMAs: No operational SMAs found in the device table by specified network %d\n";
constexpr const char* LIST_BAD_SMAS_NONE =
    "ListBadSMAs: the entry is not found in the device table by specified network %d\n";
constexpr const char* LIST_NEED_ROUTES_NONE =
    "ListSMAsNeedRoutes: No operational SMAs found in the device table by specified network %d\n";
constexpr const char* LIST_GOOD_LINKS_NONE =
    "ListGoodLinks: the entry is not found in the link table by specified network %d\n";
// Takes network and then plane, while the text above takes the network alone.
constexpr const char* LIST_GOOD_LINKS_PLANE_NONE =
    "ListGoodLinks: the entry is not found in the link table by specified network %d and plane "
    "number %d\n";
constexpr const char* LIST_BAD_LINKS_NONE =
    "ListBadLinks: the entry is not found in the link table by specified network %d\n";
constexpr const char* LIST_BAD_LINKS_PLANE_NONE =
    "ListBadLinks: the entry is not found in the link table by specified network %d and plane "
    "number %d\n";
// Ends after "location id" with neither a conversion nor a newline, so the location itself is not
// part of this text.
constexpr const char* CEC_SMA_NONE =
    "getCECsma: the entry is not found in the link table by specified location id";
constexpr const char* LIST_DEV_NET_NONE =
    "ListDeviceTblEntry: the entry is not found in the device table by specified network %d\n";
// Has no closing newline, while the link table's counterpart LIST_LNK_EMPTY does; code that
// handles both has to allow for the difference.
constexpr const char* LIST_DEV_EMPTY = "ListDeviceTblEntry: the device table is empty";
constexpr const char* LIST_LNK_NET_NONE =
    "ListLinkTblEntry: the entry is not found in the link table by specified network %d\n";
constexpr const char* LIST_LNK_SW_NONE =
    "ListLinkTblEntry: the entry is not found in the link table by specified switch number %d\n";
constexpr const char* LIST_LNK_EMPTY = "ListLinkTblEntry: the link table is empty\n";
constexpr const char* LIST_EPS_MISSING =
    "ListEndpoints: the entry is not found in the device table\n";

// Switch-chip numbers and scratch data.
constexpr const char* SET_SCN_MISSING = "setScn: the entry is not found in the link table\n";
constexpr const char* DCA_BAD_SCN = "buildDCAscratchpad: Invalid scn in DB\n";
constexpr const char* SET_SCRATCH_MISSING =
    "setScratchData: the entry is not found in the device table\n";
constexpr const char* GET_SCRATCH_MISSING =
    "getScratchData: the entry is not found in the device table\n";
constexpr const char* SET_EPID_DEV_MISSING =
    "setEPid: the entry is not found in the device table\n";
constexpr const char* GET_EPID_DEV_MISSING =
    "getEPid: the entry is not found in the device table\n";

// Endpoint-id map.
constexpr const char* EP_NO_LOW_SCN = "getAvailableEpid: Error - cannot determine low p1 scn\n";
constexpr const char* EP_NONE_FREE = "getAvailableEpid: Error - no available endpoint ids!\n";
// Seven ints: the requester's frame, cage and chip, the wanted id, then the holder's frame, cage
// and chip. With 200, 3, 5, 17, 200, 4, 1 it reads "f200-3 5 requested epid 17: already in use by
// f200-4 1".
constexpr const char* EP_ADD_HELD =
    "EP_map::addToMap f%d-%d %d requested epid %d: already in use by f%d-%d %d\n";
// After the three location ints comes the id the map already holds, then the refused one.
// Reversing the last two would report the conflict the wrong way round.
constexpr const char* EP_ADD_OTHER_ID =
    "EP_map::addToMap f%d-%d %d already in map with epid %d - cannot assign %d\n";
// The scn precedes the location here, unlike in the two texts above, which begin with the
// location.
constexpr const char* EP_ADD_RECABLE =
    "EP_map::addToMap scn %d found for f%d-%d %d. Reset its EPmap entry - assume recable\n";
// Takes the same seven arguments in the same order as EP_ADD_HELD; only the function name in the
// text differs.
constexpr const char* EP_INFO_HELD =
    "EP_map::addInfoEntries f%d-%d %d requested epid %d: already in use by f%d-%d %d\n";
constexpr const char* EP_INFO_OTHER_ID =
    "EP_map::addInfoEntries f%d-%d %d already in map with epid %d - cannot assign %d\n";
constexpr const char* EP_BAD_NETWORK = "getEPid: bad network %d\n";
// Shares its five arguments (network, plane, frame, cage, chip) with the next text. The last words
// tell an entry marked not valid from one that was not found.
constexpr const char* EP_NOT_VALID = "getEPinfo: nw %d plane %d fr %d cg %d chip %d not valid\n";
constexpr const char* EP_NOT_FOUND = "getEPinfo: nw %d plane %d fr %d cg %d chip %d not found\n";
// Two ints, the network and then the size.
constexpr const char* EP_PRINT_HEAD = "Endpoint map for network %d (size %d)\n";
constexpr const char* EP_PRINT_LOC = "          --- loc id ---\n";
// The nine headings line up by hand with the nine conversions of the row below, so a column has to
// be added or moved in both.
constexpr const char* EP_PRINT_COLS = "  EP in_use network plane frame cage  bus   cur_scn valid\n";
// A precision with no digits, as in "%3.d" and "%5.d", prints the value 0 as blanks, so endpoint 0
// shows three spaces and an scn of 0 shows five. The frame has three digits with leading zeros, so
// 7 prints as 007, while cage and bus are padded with spaces.
constexpr const char* EP_PRINT_ROW =
    "%3.d    %d      %d     %d      %3.3d %3.1d   %3.1d     %5.d    %d\n";

// Topology input files.
constexpr const char* GETLINE_UNKNOWN = "getLine: unknown type %c\n";
// Takes the line number as an int. The text above it takes a character instead, the letter that
// was not known.
constexpr const char* GETLINE_ERROR = "getLine: error on line %d\n";
constexpr const char* UNKNOWN_CONNX = "Unknown connection type %d\n";
// Ends in a space so that the file's name can follow on the same line; the leading newline sets it
// off from earlier output.
constexpr const char* READING_FROM = "\nReading input data from ";
constexpr const char* NUM1 = "num1: ";
constexpr const char* NUM2 = "num2: ";

// CEC database.
constexpr const char* CEC_PRINT_HEAD = "Print CECdb: ";
// Seven ints come first, then six values read with "%lld", which have to be passed at 64-bit width
// or the later ones are read from the wrong place. Large values can push the row past the 255
// characters that report() keeps.
constexpr const char* CEC_PRINT_ROW =
    "\nswitch: port %d, chip %d, cage %d, frame %d\n sma:    chip %d, cage %d, frame %d \n physid: "
    "%lld,  tod_value: %lld\n tod_backup_value: %lld, tod_mas_or_slave: %lld \n tod_master_id: "
    "%lld, tod_gen_reg: %lld \n";
constexpr const char* CEC_ACCESS = "CECdb_t:: AccessSCOMRegister";
// Takes an int, so a container's size has to be converted before it is passed.
constexpr const char* CEC_FIRST_PUSH = "CECdb_t:: size of scomlist after fist push %d";
constexpr const char* CEC_SECOND_PUSH = "CECdb_t:: size of scomlist after second push %d";
constexpr const char* CEC_VERSION = "1.6";
// The CEC database file is written under this suffix, then renamed.
constexpr const char* CEC_DB_FRESH_SUFFIX = ".new";

// Table dumps, topology map and summaries.
constexpr const char* TOPOLOGY_MAP = "/var/vyt/log/topology.map";
// The trailing space leaves room for the table type to be written after it.
constexpr const char* UNKNOWN_TABLE = "Unknown table type ";
constexpr const char* DEVICE_TABLE_HEAD = "\nDevice_table:";
constexpr const char* LINK_TABLE_HEAD = "\nLink_table:";
// Differs from LINK_TABLE_HEAD only in having a space for the underscore, which is how the two
// link dumps are told apart in the output.
constexpr const char* LINK_TABLE_HASH_HEAD = "\nLink table:";
constexpr const char* NETWORK_TABLE_HEAD = "\nNetwork_table:";
// A label with no conversion: the raw value is written straight after the equals sign.
constexpr const char* INVALID_STATUS = "invalid_status=";
constexpr const char* INVALID_RISER = " invalid riset_type =  ";
constexpr const char* PLANEID_MISSING = "getPlaneID: the entry is not found in the device table\n";

}  // namespace fm_text
