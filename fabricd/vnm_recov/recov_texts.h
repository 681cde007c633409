// Every text of switch error recovery: file names, trace lines, log lines
// and event-log texts, kept here in one table.
#pragma once

namespace recov_text {

inline constexpr const char* RECOV_LOG = "/var/vyt/log/VNM_Recov.log";
inline constexpr const char* RECOV_SW_LOG = "/var/vyt/log/VNM_RecovSwList.log";
inline constexpr const char* RECOV_ADP_LOG = "/var/vyt/log/VNM_RecovAdpList.log";
inline constexpr const char* VERSION = "1.17";
inline constexpr const char* DATE_FORMAT = "%02d/%02d/%4d %02d:%02d:%02d";

// ------------------------------------------------------------------ common
inline constexpr const char* ENTERED_ERROR = "\nEntered Error::%s()\n";
inline constexpr const char* ENTERED_SWITCH = "\nEntered SwitchError::%s()\n";
inline constexpr const char* ENTERED_LIST = "\nEntered ErrorList::%s()\n";
inline constexpr const char* ENTERED_WA = "\nEntered WorkArea::%s()\n";
inline constexpr const char* POLICY_NAMES[8] = {"IGNORE",   "LOG_ONCE", "NOISE", "LINK_DOWN",
                                                "HARDWARE", "SOFTWARE", "uCODE", "LOGIC_ERROR"};
inline constexpr const char* FAILED_STEP = "%s: %s failed with %d; going on.\n";

// ------------------------------------------------------------------ error record
inline constexpr const char* FRU_LOC =
    "%s: FRU Location ID: frame %lld, cage %lld, cage type %d, type %d, card %lld, chip %lld, "
    "port %lld\n";
inline constexpr const char* RISER = "%s: Riser: %d\n";

// ------------------------------------------------------------------ main loop
inline constexpr const char* SVC_SIG = "int Recov_Task::svc ()";
inline constexpr const char* CLOSE_SIG = "int Recov_Task::close (unsigned int)";
inline constexpr const char* THREAD_EXIT = "Thread exiting with exit code = %d";
inline constexpr const char* ENTERED_MAIN = "\nEntered VNM_Recov::%s()\n";
inline constexpr const char* MASTER = "\n%s: Master fabricd. pid: %d";
inline constexpr const char* SLAVE = "\n%s: Slave fabricd. pid: %d";
inline constexpr const char* MPRESET_TRUE = "\n%s: mpresetoption is True";
inline constexpr const char* MPRESET_FALSE = "\n%s: mpresetoption is False";
inline constexpr const char* SWRECOV_TRUE = ", swrecovoption is True\n";
inline constexpr const char* SWRECOV_FALSE = ", swrecovoption is False\n";
inline constexpr const char* WAITING_DB = "\n%s: Waiting for Device DB to come online";
inline constexpr const char* WAIT_DOT = " .";
inline constexpr const char* SHUTDOWN =
    "%s: Received message that daemon is shutting down. VNM_Recovery Exiting Now.\n";
inline constexpr const char* SHUTDOWN_NL =
    "\n%s: Received message that daemon is shutting down. VNM_Recovery Exiting Now.\n";
inline constexpr const char* SHUTDOWN_NL2 =
    "\n%s: Received message that daemon is shutting down. VNM_Recovery Exiting Now.\n\n";
inline constexpr const char* SAVING_CHK = "\n%s: Received VN_CHKCSPERR async msg, saving...\n";
inline constexpr const char* DB_READY = "\n%s: Device DB ready.\n\n";
inline constexpr const char* MSG_RECEIVED = ", message type %s received";
inline constexpr const char* MSG_RC = ", return code = %d";
inline constexpr const char* RULE = "\n--------------------------------------------------\n";
inline constexpr const char* RULE2 = "--------------------------------------------------\n";
inline constexpr const char* UNRECOGNIZED = "\n%s: Unrecognized message type of %s";
inline constexpr const char* SWITCH_NOT_IN_DB = "\n%s: Switch is not found in Device Database.\n";
inline constexpr const char* ALREADY_HANDLED =
    "%s: %s with sequence num %x already handled. Will not process.\n";
inline constexpr const char* POLICY_IGNORE = "\n%s: Received an error with policy = IGNORE.\n";
inline constexpr const char* ADD_RC = "\n%s: rc = %d.\n";
inline constexpr const char* SNM_ACK_SW =
    "\n%s: SNM ACKed Switch Chip Attention Packet with %#04x\n";
inline constexpr const char* SNM_ACK_CSP = "\n%s: SNM ACKed CSP async message with %#04x\n";
inline constexpr const char* ADAPTER_NOT_READY =
    "\n%s: Adapter attention %s: adapter recovery is not available; acknowledging only.\n";
inline constexpr const char* LOCATION_LINE =
    "\n%s: Location ID: nwk %d plane %d type %d frame %d cage %d chip %d port %d\n";
inline constexpr const char* CHK_LOCATION =
    "\n%s: Location ID: nwk %d plane %d type %d frame %d cage %d chip %d\n";
inline constexpr const char* CSP_ERR_SIZE = "%s: cspErrMsg size = %d\n";
inline constexpr const char* DEVICE_NOT_IN_DB =
    "\n%s: Device at nwk %d plane %d type %d frame %d cage %d chip %d port %d was not found in "
    "Device Database.\n";
inline constexpr const char* LINK_AT =
    "\n%s: Link at nwk %d plane %d type %d frame %d cage %d chip %d port %d\n";
inline constexpr const char* LINK_REENABLED =
    "\n%s: Link at nwk %d plane %d type %d frame %d cage %d chip %d port %d is reenabled\n";
inline constexpr const char* LINK_SYNC_NAME = "Link Synchronization Failure Error";
inline constexpr const char* SMA_LINKUP_DROPPED =
    "\n%s: %s: adapter link recovery is not available; message dropped.\n";
inline constexpr const char* CHECK_DROPPED =
    "\n%s: %s: the adapter error files are not read yet; message dropped.\n";
inline constexpr const char* PURGED = "\n%s: %d old errors were purged from the system.\n";
inline constexpr const char* CHECK_DISABLED = "\nChecking for disabled links.\n";
inline constexpr const char* REENABLED_COUNT = "%s: %d links were reenabled.\n";
inline constexpr const char* COMM_ERROR =
    "\n%s: Error in VNM_Comm transmitting or processing message.\n";
inline constexpr const char* COMM_ERROR_RC =
    "Problem with the async packet from VNM_Comm. Return code of %d.\n";

// ------------------------------------------------------------------ switch analysis
inline constexpr const char* INVALID_LOC = "%s: Invalid Location ID in SwChipAttn_MSG.\n";
inline constexpr const char* NULL_ATTN = "%s: Received NULL SwChipAttn_MSG from VNM_Comm.\n";
inline constexpr const char* BAD_CHIP = "%s: Chip number %d in SwChipAttn_MSG is not usable.\n";
inline constexpr const char* BAD_TOD_BYTE =
    "%s: TOD group byte %#04x in SwChipAttn_MSG names no error.\n";
inline constexpr const char* ATTN_PACKET = "\n%s: The SwChipAttn_MSG packet:\n";
inline constexpr const char* NO_SEC = "\n%s: Received an async with no SEC bits set.\n";
inline constexpr const char* TOD = "%s: TOD: %016llx\n";
inline constexpr const char* EXT_REF = "%s: extRefCode: %#010llx\n";
inline constexpr const char* FEC = "\n%s: FEC = %#010x\n";
inline constexpr const char* SECS = "SECs:";
inline constexpr const char* NOT_FOUND = "%s: Error was not found in Switch Error Table";
inline constexpr const char* INDEX = "%s: index = %d\n";
inline constexpr const char* SEC_BYTE = "%s: SEC byte: %#010x\n";
inline constexpr const char* SEC_BYTE_B = "%s: SEC byte: b[%d]: %#02x";
inline constexpr const char* PORT_OF = " = port: %d\n";
inline constexpr const char* ROW_AT = "%s: %d, %s at SEC address %#05x\n";
inline constexpr const char* SEC_VALUE = "%s: SEC value = %#010x\n";
inline constexpr const char* SEC_BIT_POS = "%s: secBitPos = %#02x\n";
inline constexpr const char* POLICY = "%s: Policy: %s\n";
inline constexpr const char* EVENT_ID = "%s: Event ID = %#0x\n";
inline constexpr const char* INIT_HOT = "%s: Initialize Hot Interval beginning at ";
inline constexpr const char* FOR_MIN_UNTIL = " for %d min. until ";
inline constexpr const char* SEC_REMAINING = " (%ld sec. remaining)\n";
inline constexpr const char* SHOULD_BE_DISABLED =
    "%s: Received error that should have been disabled!!!!\n";
inline constexpr const char* HOT_EXPIRED = "%s: Hot Interval expired. Interval reset.\n";
inline constexpr const char* HOT_COUNT = "%s: Hot Count = %d/%d\n";
inline constexpr const char* HOT_COUNT_NL = "\n%s: Hot Count = %d/%d\n";
inline constexpr const char* HOT_REACHED = "%s: Hot Error Threshold reached!\n";
inline constexpr const char* LOG_FLOOD_COUNT_A = "%s: Log Flood Count = %d/%d\n";
inline constexpr const char* LOG_COUNT = "%s: Log Count = %d/%d\n";
inline constexpr const char* ERR_DISABLED_SOURCE = "Err Disabled";
inline constexpr unsigned short ERR_DISABLED_EVENT = 4101;
inline constexpr const char* EVENT_CAUGHT =
    "Caught exception %d with Error: %s at nwk %d plane %d type %d frame %d cage %d chip %d port "
    "%d\n";
inline constexpr const char* ATTN_TYPE = "Type: %#02x\n";
inline constexpr const char* ATTN_CAGE = "Cage: %x, Frame: %04x %04x\n";
inline constexpr const char* ATTN_SEQ = "Sequence #: %#04x\n";
inline constexpr const char* ATTN_STATUS = "\nAttn status: %#04x   Chip: %x\n\n";
inline constexpr const char* ATTN_LABELS[10] = {
    "FEC:     ", "SECs:\n(0x004): ", "(0x005): ", "(0x006): ", "(0x007): ",
    "(0x008): ", "(0x009): ",        "(0x00A): ", "TOD: ",     "TOD: "};
inline constexpr const char* ATTN_BYTES = "%02x %02x %02x %02x";
inline constexpr const char* ATTN_VALUE = " = %#010x\n";

// ------------------------------------------------------------------ register access
inline constexpr const char* JTAG_TAGS = "chip %#x: user1 %#x, reg %#05x: user2 %#05x\n";
inline constexpr const char* WRITE_TAGS = "%#x: %#010x\n";
inline constexpr const char* READ_REPLY_RC = "%s: SwJtagRead Reply %d rc = %d\n";
inline constexpr const char* READ_BAD_RC = "Bad SwJtagRead rc = %d received\n";
inline constexpr const char* READ_BAD_CODE =
    "%s: SwJtagRead received %d bad return code(s): %d. Will retry...\n";
inline constexpr const char* READ_WRONG =
    "%s: SwJtagRead received %d incorrect msg(s): %s. Will retry...\n";
inline constexpr const char* WRITE_REPLY_RC = "%s: SwJtagWrite Reply %d rc = %d\n";
inline constexpr const char* WRITE_BAD_RC = "Bad SwJtagWrite rc = %d received\n";
inline constexpr const char* WRITE_BAD_CODE =
    "%s: SwJtagWrite received %d bad return code(s): %d. Will retry...\n";
inline constexpr const char* WRITE_WRONG =
    "%s: SwJtagWrite received %d incorrect msg(s): %s. Will retry...\n";
inline constexpr const char* READ_OK = "%s: Read Successful\n";
inline constexpr const char* WRITE_OK = "%s: Write Successful\n";
inline constexpr const char* RESPONSE_SIZE = "%s: Response size = %d\n";
inline constexpr const char* REGISTER = "%s: Register: %#05x";
inline constexpr const char* REGISTER_VALUE = ", value = %#010x\n";
inline constexpr const char* WRITE_ITEM = "%s: register %d address: %#05x, value: %#010x\n";
inline constexpr const char* NOT_MASTER = "%s: Not the master network manager; nothing sent.\n";
inline constexpr const char* NO_CHIP_MASK = "%s: No chip mask for chip %d; nothing sent.\n";
inline constexpr const char* ENABLE_ADDR = "%s: Enable addr: %#05x\n";
inline constexpr const char* ENABLE_VALUE = "%s: Enable value: %#010x\n";
inline constexpr const char* READ_NULL = "%s: Read Response is NULL. Cannot get enable data\n";
inline constexpr const char* ENABLE_ADDR_EQ = "%s: Enable addr = %#05x\n";
inline constexpr const char* ENABLE_VALUE_EQ = "%s: Enable value = %#010x\n";
inline constexpr const char* TEMP_ADDR = "%s: temp addr = %#05x\n";
inline constexpr const char* TEMP_VALUE = "%s: temp value = %#010x\n";
inline constexpr const char* ERROR_BIT = "%s: Error: %#010x\n";
inline constexpr const char* DATA = "%s: Data: %#010x\n";
inline constexpr const char* PORT_MASK = "%s: Port: %#04x\n";
inline constexpr const char* MASK = "%s: Mask: %#010x\n";
inline constexpr const char* FLIPPED = "%s: Flipped mask: %#010x\n";
inline constexpr const char* WRITE_ABORTED =
    "%s: Data to write matches value on register, write aborted.";

// ------------------------------------------------------------------ reset and database
inline constexpr const char* RESET_FEC = "\n%s: FEC: %#010x\n";
inline constexpr const char* RX_RESULT = "%s: Receiver result: %#010x\n";
inline constexpr const char* TX_RESULT = "%s: Sender result: %#010x\n";
inline constexpr const char* CHIP_RESULT = "%s: Chip error result: %#010x\n";
inline constexpr const char* CHIP_ERROR = "%s: Chip error: %#010x\n";
inline constexpr const char* IS_ERROR_DISABLED =
    "%s: Location ID: nwk %d plane %d type %d frame %d cage %d chip %d port %d is "
    "ERROR_DISABLED.\n";
inline constexpr const char* NEIGHBOR =
    "%s: Neighbor: nwk %d plane %d type %d frame %d cage %d chip %d port %d\n";
inline constexpr const char* CHIP_ENTRY = "%s: chip entry: %#010x\n";
inline constexpr const char* LOC_ID =
    "%s: Loc ID: nwk %d plane %d type %d frame %d cage %d chip %d port %d\n";
inline constexpr const char* STATUS_THRESHOLD = "%s: Loc ID status: ERROR_THRESHOLD_REACHED\n";
inline constexpr const char* STATUS_DISABLED = "%s: Loc ID status: ERROR_DISABLED\n";
inline constexpr const char* NOT_CABLED =
    "%s: Location ID: nwk %d plane %d type %d frame %d cage %d chip %d port %d is not cabled to "
    "another device.\n";
inline constexpr const char* ALREADY_DISABLED =
    "%s: Location: nwk %d plane %d type %d frame %d cage %d chip %d port %d already disabled.\n";
inline constexpr const char* NEIGHBOR_INVALID = "%s: Location ID of Neighbor is invalid.\n";

// ------------------------------------------------------------------ log entries
inline constexpr const char* EVENT_NAME = "Switch Err";
inline constexpr const char* INIT_LOG_FLOOD =
    "%s: Initialize Log Flooding Time Interval beginning at ";
inline constexpr const char* LOG_FLOOD_EXPIRED =
    "%s: Log Flooding Time Interval expired. Interval Reset.";
inline constexpr const char* LOG_FLOOD_REACHED =
    "%s: Log Flooding Threshold reached. Logging suspended";
inline constexpr const char* INIT_LOG_WINDOW = "%s: Initialize Logging Time Interval beginning at ";
inline constexpr const char* LOG_EXPIRED = "%s: Logging Time Interval expired. Interval Reset.";
inline constexpr const char* LOG_THRESHOLD = "\n%s: Logging Threshold Reached!\n";
inline constexpr const char* LOG_FLOOD_COUNT_NL = "\n%s: Log Flooding Count = %d/%d\n";
inline constexpr const char* LOG_FLOOD_COUNT = "%s: Log Flooding Count = %d/%d\n";
inline constexpr const char* LOG_EXCEPTION =
    "%s: Received an exception of %d while attempting to log the error!!\n";
inline constexpr const char* REG_COUNT_15A =
    "The Number of returned registers, %d, does not equal number sent, 15.\n";
inline constexpr const char* REG_COUNT_15B =
    "The Number of returned registers, %d, does not equal number sent, 15.";
inline constexpr const char* REG_COUNT_16 =
    "The Number of returned registers, %d, does not equal number sent, 16.";
inline constexpr const char* REG_COUNT_5 =
    "The Number of returned registers, %d, does not equal number sent, 5.";
inline constexpr const char* SECONDARY = "%s: Secondary: %s\n";
inline constexpr const char* SECONDARY_SIZE = "%s: Secondary size: %d\n";
inline constexpr const char* PRIMARY_BLOCK = "\n%s: Primary block: %s\n";
inline constexpr const char* SECONDARY_BLOCK = "\n%s: Extra Secondary block:\n%s";
inline constexpr const char* LINE_S = "%s\n";

// ------------------------------------------------------------------ error list
inline constexpr const char* I_EQ = "%s: i = %d\n";
inline constexpr const char* ADDED_AT_0 = "%s: Error \"%s\" added to list at 0.\n";
inline constexpr const char* NOT_ADDED_TO_LIST = "%s: Error \"%s\" not added to list.\n";
inline constexpr const char* NO_UPDATE = "%s: No errors to update";
inline constexpr const char* COUNT = "%s: Count = %d\n";
inline constexpr const char* HOT_COUNT_L = "%s: Hot count = %d\n";
inline constexpr const char* FLOOD_COUNT_L = "%s: Flood count = %d\n";
inline constexpr const char* LOG_COUNT_L = "%s: Log count = %d\n";
inline constexpr const char* HOT_EXPIRES = "%s: Hot expires: ";
inline constexpr const char* LOG_FLOOD_EXPIRES = "%s: Log flood expires: ";
inline constexpr const char* LOG_EXPIRES = "%s: Log expires: ";
inline constexpr const char* NL = "\n";
inline constexpr const char* UPDATED_AT =
    "\n%s: Error \"%s\" at nwk %d plane %d type %d frame %x cage %d chip %d port %d updated at "
    "index %d\n";
inline constexpr const char* NOT_UPDATED_AT =
    "\n%s: Error \"%s\" at nwk %d plane %d type %d frame %d cage %d chip %d port %d not updated\n";
inline constexpr const char* INIT_MP = "%s: Initialize MP Fatal Interval beginning at ";
inline constexpr const char* MP_SECONDS = "(%ld sec.)\n";
inline constexpr const char* MP_COUNT = "%s: MP Fatal count = %d\n";
inline constexpr const char* MP_EXPIRED = "%s: MP Fatal Interval expired. Interval reset.\n";
inline constexpr const char* NO_ERRORS = "%s: No errors found\n";
inline constexpr const char* POS_NAME = "%s: %d. %s\n";
inline constexpr const char* ERR_NOT_FOUND = "%s: Error \"%s\" not found\n";
inline constexpr const char* NO_REMOVE = "%s: No errors to remove\n";
inline constexpr const char* REMOVED = "%s: \"%s\" removed.\n";
inline constexpr const char* CANNOT_REMOVE = "Could not remove error from ErrorList at %d";
inline constexpr const char* REMOVED_FROM = "%s: Error \"%s\" removed from %d\n";

// ------------------------------------------------------------------ work area
inline constexpr const char* J_INDEX = "%s: j = %d, index = %d\n";
inline constexpr const char* UPDATED = "%s: Error \"%s\" updated.\n";
inline constexpr const char* NOT_UPDATED = "%s: Error \"%s\" not updated.\n";
inline constexpr const char* ADDED = "%s: Error \"%s\" added.\n";
inline constexpr const char* NOT_ADDED = "%s: Error \"%s\" not added\n";
inline constexpr const char* NO_LIST_HERE = "%s: Error List does not exist for this location\n";
inline constexpr const char* NEW_LINK = "%s: Link Frame %d, Cage %d, Link Flood count = %d\n";
inline constexpr const char* CREATING_LIST = "%s: Creating a new Error List\n";
inline constexpr const char* NO_LISTS = "%s: No Error Lists found\n";
inline constexpr const char* INIT_FLOOD = "%s: Initialize Link flooding Interval beginning at ";
inline constexpr const char* FOR_SECONDS = " for %d seconds.\n";
inline constexpr const char* FIRST_ADDED =
    "%s: %d. Error \"%s\" added at nwk %d plane %d type %d frame %d cage %d chip %d port %d\n";
inline constexpr const char* ERROR_COUNT = "%s: Error count = %d\n";
inline constexpr const char* FLOOD_COUNT_A =
    "%s: Link %d. Frame %d, Cage %d, Link Flood count = %d\n";
inline constexpr const char* FLOOD_COUNT_B =
    "%s: Link %d. Frame %d, Cage %d, Link Flood Count = %d\n";
inline constexpr const char* NOW = "%s: now: %ld\n";
inline constexpr const char* LINK_INTERVAL = "%s: link interval: %d\n";
inline constexpr const char* REMAINING_A = "%s: (%ld sec. remaining.)\n";
inline constexpr const char* REMAINING_B = "%s: %ld sec. remaining.\n";
inline constexpr const char* FLOOD_REACHED =
    "%s: Link Flood Threshold reached. Link disabled for %d minutes.\n";
inline constexpr const char* FLOOD_ALREADY_DISABLED =
    "%s: Link Frame %d, Cage %d is disabled already; no second disable.\n";
inline constexpr const char* FLOOD_DISABLE_FAILED =
    "%s: Link Frame %d, Cage %d not disabled (%d).\n";
inline constexpr const char* FLOOD_EXPIRED =
    "%s: Link Frame %d, Cage %d interval expired. Link Flood count = %d\n";
inline constexpr const char* FOUND_AT =
    "%s: Error \"%s\" found at nwk %d plane %d type %d frame %d cage %d chip %d port %d at index = "
    "%d\n";
inline constexpr const char* LOC_INDEX = "%s: Loc Index = %d\n";
inline constexpr const char* LIST_FOUND = "%s: Error list %d found\n";
inline constexpr const char* LIST_NOT_FOUND = "%s: Error list not found\n";
inline constexpr const char* NO_LINKS = "%s: No links found\n";
inline constexpr const char* LINK_FOUND = "%s: Link Frame %d, Cage %d found at %d\n";
inline constexpr const char* LINK_NOT_FOUND = "%s: Link Frame %d, Cage %d not found\n";
inline constexpr const char* LINK_EXISTS = "%s: Link Frame %d, Cage %d already exists\n";
inline constexpr const char* LINK_COUNT = "%s: There are now %d link(s)\n";
inline constexpr const char* NO_LIST_REMOVE = "%s: No error list to remove\n";
inline constexpr const char* LIST_REMOVED =
    "%s: Error list at nwk %d plane %d type %d frame %d cage %d chip %d port %d removed\n";
inline constexpr const char* LIST_NOT_REMOVED =
    "%s: Error list at nwk %d plane %d type %d frame %d cage %d chip %d port %d not removed\n";
inline constexpr const char* CANNOT_REMOVE_WA = "%s: Could not remove error from WorkArea\n";
inline constexpr const char* LINK_REMOVED = "%s: Link removed\n";
inline constexpr const char* STALE_LOCATION =
    "%s: Location ID: nwk %d plane %d type %d frame %d cage %d chip %d port %d\n";

// ------------------------------------------------------------------ flood control
inline constexpr const char* DISABLED_COUNT = "%s: Disabled count = %d\n";
inline constexpr const char* CHIP_N = "%s: Chip %d:\n";
inline constexpr const char* CHIP_LOCATION =
    "%s: Location ID: nwk %d plane %d type %d frame %d cage %d chip %d\n";
inline constexpr const char* DISABLE_LIST_SIZE = "%s: disableList size = %d\n";
inline constexpr const char* DISABLED_LINE = "%s: %d. Frame %d, Cage %d disabled.\n";
inline constexpr const char* DISABLE_UNDONE =
    "%s: Disable failed with %d; %d chip(s) written back.\n";
inline constexpr const char* LINKS_DISABLED = "%s: There are %d links disabled.\n";
inline constexpr const char* REENABLED_AT = "%s: Gets reenabled at %d.\n";
inline constexpr const char* REENABLE_LINK = "%s: Reenable Link: %d, %d.\n";
inline constexpr const char* NO_LINK_TO_ENABLE = "%s: No link to enable\n";
inline constexpr const char* CANNOT_ENABLE_SW = "%s: Could not enable Switch Link\n";
inline constexpr const char* PORT_EQ = "%s: Port: %d = %#06x\n";
inline constexpr const char* MASK_EQ = "%s: Mask: %#06x\n";
inline constexpr const char* BEFORE_DATA = "%s: Before Data: %#0x\n";
inline constexpr const char* AFTER_DATA = "%s: After Data: %#0x\n";

}  // namespace recov_text
