// Every text of switch error recovery: file names, trace lines, log lines
// and event-log texts, kept here in one table.
#pragma once

namespace recov_text {

// The paths are absolute, so the working directory of the daemon has no effect on them. Opening a
// file does not create its directories, so /var/vyt/log has to exist before any of the three logs
// can be opened.
inline constexpr const char* RECOV_LOG = "/var/vyt/log/VNM_Recov.log";
inline constexpr const char* RECOV_SW_LOG = "/var/vyt/log/VNM_RecovSwList.log";
inline constexpr const char* RECOV_ADP_LOG = "/var/vyt/log/VNM_RecovAdpList.log";
inline constexpr const char* VERSION = "1.17";
// Takes six ints and adds no newline, so it can sit in the middle of a line. The values 3, 7,
// 2004, 9, 5, 0 give "03/07/2004 09:05:00". A caller that fills it from a struct tm must add 1 to
// tm_mon and 1900 to tm_year first.
inline constexpr const char* DATE_FORMAT = "%02d/%02d/%4d %02d:%02d:%02d";

// ------------------------------------------------------------------ common
inline constexpr const char* ENTERED_ERROR = "\nEntered Error::%s()\n";
// The text supplies the parentheses, so the argument is the bare method name: "reset" gives
// "Entered SwitchError::reset()". The leading newline leaves a blank line when the text before it
// has already ended its own line.
inline constexpr const char* ENTERED_SWITCH = "\nEntered SwitchError::%s()\n";
inline constexpr const char* ENTERED_LIST = "\nEntered ErrorList::%s()\n";
inline constexpr const char* ENTERED_WA = "\nEntered WorkArea::%s()\n";
// The position is the policy number: 0 prints IGNORE, 3 prints LINK_DOWN and 7 prints LOGIC_ERROR.
// The array checks no bounds, so a number must be known to lie in 0 to 7 before it is used as an
// index. Moving an entry changes the name printed for a number and nothing else, so the log would
// then misname policies without any error.
inline constexpr const char* POLICY_NAMES[8] = {"IGNORE",   "LOG_ONCE", "NOISE", "LINK_DOWN",
                                                "HARDWARE", "SOFTWARE", "uCODE", "LOGIC_ERROR"};
// Takes two strings and then an int. The words "going on" promise that the caller continues, so
// the text fits only a step whose failure is tolerated, not one that ends the operation.
inline constexpr const char* FAILED_STEP = "%s: %s failed with %d; going on.\n";

// ------------------------------------------------------------------ error record
inline constexpr const char* FRU_LOC =
    "%s: FRU Location ID: frame %lld, cage %lld, cage type %d, type %d, card %lld, chip %lld, "
    "port %lld\n";
inline constexpr const char* RISER = "%s: Riser: %d\n";

// ------------------------------------------------------------------ main loop
inline constexpr const char* SVC_SIG = "int Recov_Task::svc ()";
// Holds no conversion, so it can fill the "%s" that opens most of the texts below. It must be
// passed as that argument with its parentheses already in it, unlike the ENTERED texts, which add
// their own.
inline constexpr const char* CLOSE_SIG = "int Recov_Task::close (unsigned int)";
inline constexpr const char* THREAD_EXIT = "Thread exiting with exit code = %d";
inline constexpr const char* ENTERED_MAIN = "\nEntered VNM_Recov::%s()\n";
// Opens a line and leaves it open, and each of the next texts relies on that. MASTER, MPRESET_TRUE
// and SWRECOV_FALSE in a row give "X: Master fabricd. pid: 812", then on a new line "X:
// mpresetoption is True, swrecovoption is False" with its newline. Another order would run the
// parts together or break the line after the wrong one.
inline constexpr const char* MASTER = "\n%s: Master fabricd. pid: %d";
inline constexpr const char* SLAVE = "\n%s: Slave fabricd. pid: %d";
inline constexpr const char* MPRESET_TRUE = "\n%s: mpresetoption is True";
inline constexpr const char* MPRESET_FALSE = "\n%s: mpresetoption is False";
// Starts with a comma because it continues the mpresetoption line, and it carries the newline that
// ends that line.
inline constexpr const char* SWRECOV_TRUE = ", swrecovoption is True\n";
inline constexpr const char* SWRECOV_FALSE = ", swrecovoption is False\n";
// Left without a newline so that WAIT_DOT can be appended while the wait lasts: three dots give
// "come online . . .". The text that follows the wait has to bring its own leading newline, as
// DB_READY and SHUTDOWN_NL do.
inline constexpr const char* WAITING_DB = "\n%s: Waiting for Device DB to come online";
inline constexpr const char* WAIT_DOT = " .";
// The three shutdown texts share their words and differ in newlines. This one suits a log whose
// last line is already ended; SHUTDOWN_NL also closes a line left open, for example by the dots of
// the database wait, and SHUTDOWN_NL2 adds a blank line after it.
inline constexpr const char* SHUTDOWN =
    "%s: Received message that daemon is shutting down. VNM_Recovery Exiting Now.\n";
inline constexpr const char* SHUTDOWN_NL =
    "\n%s: Received message that daemon is shutting down. VNM_Recovery Exiting Now.\n";
inline constexpr const char* SHUTDOWN_NL2 =
    "\n%s: Received message that daemon is shutting down. VNM_Recovery Exiting Now.\n\n";
inline constexpr const char* SAVING_CHK = "\n%s: Received VN_CHKCSPERR async msg, saving...\n";
inline constexpr const char* DB_READY = "\n%s: Device DB ready.\n\n";
// Continues an open line, such as one that holds a time stamp, and leaves it open for MSG_RC. The
// message type is passed as text, not as a number.
inline constexpr const char* MSG_RECEIVED = ", message type %s received";
inline constexpr const char* MSG_RC = ", return code = %d";
// The leading newline ends the line that MSG_RECEIVED or MSG_RC leaves open. After a text that
// already ends in a newline this rule would leave a blank line above it; RULE2 is the same rule
// without that.
inline constexpr const char* RULE = "\n--------------------------------------------------\n";
inline constexpr const char* RULE2 = "--------------------------------------------------\n";
inline constexpr const char* UNRECOGNIZED = "\n%s: Unrecognized message type of %s";
inline constexpr const char* SWITCH_NOT_IN_DB = "\n%s: Switch is not found in Device Database.\n";
// The sequence number prints in hex without a prefix, so 31 reads "1f". The adapter text
// A_ALREADY_HANDLED prints the same number as "0x1f", so a search through the log for one number
// has to allow for both forms.
inline constexpr const char* ALREADY_HANDLED =
    "%s: %s with sequence num %x already handled. Will not process.\n";
inline constexpr const char* POLICY_IGNORE = "\n%s: Received an error with policy = IGNORE.\n";
inline constexpr const char* ADD_RC = "\n%s: rc = %d.\n";
// In "%#04x" the width counts the "0x", which leaves two digits: 5 prints "0x05". printf adds the
// prefix to nonzero values only, so 0 prints "0000". The same holds for the wider "%#0Nx" forms in
// this table.
inline constexpr const char* SNM_ACK_SW =
    "\n%s: SNM ACKed Switch Chip Attention Packet with %#04x\n";
inline constexpr const char* SNM_ACK_CSP = "\n%s: SNM ACKed CSP async message with %#04x\n";
// The argument order is nwk, plane, type, frame, cage, chip, port, all as int, after the leading
// string. Other location texts keep this order. Since all seven share a type, two swapped
// arguments still compile and only make the log point at the wrong part.
inline constexpr const char* LOCATION_LINE =
    "\n%s: Location ID: nwk %d plane %d type %d frame %d cage %d chip %d port %d\n";
// The chip form of LOCATION_LINE, with six numbers and no port. The two are not interchangeable in
// both directions: an extra argument to printf is ignored, but LOCATION_LINE given these six would
// read a seventh that was not passed, which is undefined behaviour.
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
// A plain name with no conversion in it, meant to fill a "%s" and not to be used as a format. The
// adapter side has its own, different wording in A_LINK_SYNC_FAIL.
inline constexpr const char* LINK_SYNC_NAME = "Link Synchronization Failure Error";
inline constexpr const char* PURGED = "\n%s: %d old errors were purged from the system.\n";
inline constexpr const char* CHECK_DISABLED = "\nChecking for disabled links.\n";
inline constexpr const char* REENABLED_COUNT = "%s: %d links were reenabled.\n";
inline constexpr const char* COMM_ERROR =
    "\n%s: Error in VNM_Comm transmitting or processing message.\n";
// Has no leading "%s", so its first and only argument is the int return code. It reads as a second
// line under COMM_ERROR, which ends its own line.
inline constexpr const char* COMM_ERROR_RC =
    "Problem with the async packet from VNM_Comm. Return code of %d.\n";

// ------------------------------------------------------------------ switch analysis
inline constexpr const char* INVALID_LOC = "%s: Invalid Location ID in SwChipAttn_MSG.\n";
inline constexpr const char* NULL_ATTN = "%s: Received NULL SwChipAttn_MSG from VNM_Comm.\n";
inline constexpr const char* BAD_CHIP = "%s: Chip number %d in SwChipAttn_MSG is not usable.\n";
inline constexpr const char* BAD_TOD_BYTE =
    "%s: TOD group byte %#04x in SwChipAttn_MSG names no error.\n";
// A heading only. The bytes follow through ATTN_LABELS, ATTN_BYTES and ATTN_VALUE, and the header
// fields through the ATTN_TYPE to ATTN_STATUS texts, none of which repeats the leading name.
inline constexpr const char* ATTN_PACKET = "\n%s: The SwChipAttn_MSG packet:\n";
inline constexpr const char* NO_SEC = "\n%s: Received an async with no SEC bits set.\n";
// Prints 16 hex digits with leading zeros and no prefix, so times line up and sort as text. The
// conversion needs an unsigned long long; a uint64_t, as RTRACE takes for its time of day, must be
// cast on platforms where that type is unsigned long.
inline constexpr const char* TOD = "%s: TOD: %016llx\n";
// Takes a 64-bit argument but pads to eight digits: 0x1a2b prints "0x00001a2b". A value that needs
// more than 32 bits is not cut off; it only makes the field wider.
inline constexpr const char* EXT_REF = "%s: extRefCode: %#010llx\n";
inline constexpr const char* FEC = "\n%s: FEC = %#010x\n";
inline constexpr const char* SECS = "SECs:";
// Leaves its line open, so the next text must start with a newline or continue the sentence.
inline constexpr const char* NOT_FOUND = "%s: Error was not found in Switch Error Table";
inline constexpr const char* INDEX = "%s: index = %d\n";
inline constexpr const char* SEC_BYTE = "%s: SEC byte: %#010x\n";
// Left open for PORT_OF, which adds the port and the newline. In "%#02x" the prefix already uses
// up the width, so a byte of 8 prints "0x8", not "0x08". The index in the brackets is decimal.
inline constexpr const char* SEC_BYTE_B = "%s: SEC byte: b[%d]: %#02x";
inline constexpr const char* PORT_OF = " = port: %d\n";
// Three digits after the prefix: address 4 prints "0x004", the same form as the addresses in
// ATTN_LABELS, so a row can be matched with the packet dump by eye. The arguments are a number,
// then the text, then the address.
inline constexpr const char* ROW_AT = "%s: %d, %s at SEC address %#05x\n";
inline constexpr const char* SEC_VALUE = "%s: SEC value = %#010x\n";
// The position prints in hex: bit 17 reads "0x11". Keep this in mind when comparing it with the
// decimal "index" and "bit" lines.
inline constexpr const char* SEC_BIT_POS = "%s: secBitPos = %#02x\n";
// The second argument is text, so a policy number has to go through POLICY_NAMES first. Passing
// the number itself would make printf read it as a pointer.
inline constexpr const char* POLICY = "%s: Policy: %s\n";
// Has a zero flag but no width, so nothing is padded: event 4101, the value of ERR_DISABLED_EVENT,
// prints "0x1005".
inline constexpr const char* EVENT_ID = "%s: Event ID = %#0x\n";
// First part of a line built from five pieces: this text, a time, FOR_MIN_UNTIL, a second time,
// SEC_REMAINING. A ten-minute interval from 09:05:00 reads "beginning at 03/07/2004 09:05:00 for
// 10 min. until 03/07/2004 09:15:00 (600 sec. remaining)". If one piece is left out, the line
// stays open or its sentence breaks off.
inline constexpr const char* INIT_HOT = "%s: Initialize Hot Interval beginning at ";
// The length is in minutes here, while SEC_REMAINING is in seconds, so a caller that holds one
// unit has to convert for the other: 10 here goes with 600 there.
inline constexpr const char* FOR_MIN_UNTIL = " for %d min. until ";
// "%ld" fits a difference of nowSec() values, which are long. It also ends the line that INIT_HOT
// opened.
inline constexpr const char* SEC_REMAINING = " (%ld sec. remaining)\n";
inline constexpr const char* SHOULD_BE_DISABLED =
    "%s: Received error that should have been disabled!!!!\n";
inline constexpr const char* HOT_EXPIRED = "%s: Hot Interval expired. Interval reset.\n";
// The count comes first and the limit second, so "3/5" means the third of five. Both are int, and
// swapped arguments would compile.
inline constexpr const char* HOT_COUNT = "%s: Hot Count = %d/%d\n";
inline constexpr const char* HOT_COUNT_NL = "\n%s: Hot Count = %d/%d\n";
inline constexpr const char* HOT_REACHED = "%s: Hot Error Threshold reached!\n";
// Says "Log Flood Count", while LOG_FLOOD_COUNT and LOG_FLOOD_COUNT_NL say "Log Flooding Count". A
// search for one wording misses lines written with the other.
inline constexpr const char* LOG_FLOOD_COUNT_A = "%s: Log Flood Count = %d/%d\n";
inline constexpr const char* LOG_COUNT = "%s: Log Count = %d/%d\n";
inline constexpr const char* ERR_DISABLED_SOURCE = "Err Disabled";
// The one number kept among the texts. Passed through a variadic call, an unsigned short is
// promoted to int, so both "%d" and "%x" can print it.
inline constexpr unsigned short ERR_DISABLED_EVENT = 4101;
// Starts with the exception number and not with a string, unlike most texts here. Nine arguments
// follow the format: the int, the error name and the seven location numbers.
inline constexpr const char* EVENT_CAUGHT =
    "Caught exception %d with Error: %s at nwk %d plane %d type %d frame %d cage %d chip %d port "
    "%d\n";
inline constexpr const char* ATTN_TYPE = "Type: %#02x\n";
// The cage comes before the frame, the reverse of the location lines, and all three values are hex
// without a prefix. The frame takes two arguments, each printed as at least four digits.
inline constexpr const char* ATTN_CAGE = "Cage: %x, Frame: %04x %04x\n";
inline constexpr const char* ATTN_SEQ = "Sequence #: %#04x\n";
inline constexpr const char* ATTN_STATUS = "\nAttn status: %#04x   Chip: %x\n\n";
// One label for each row of four bytes that ATTN_BYTES prints, ten rows or 40 bytes in all.
// Entries 1 to 7 carry addresses 0x004 to 0x00A, so entry i belongs to address i + 3: entry 3 is
// 0x006. Entry 1 also holds the "SECs:" heading and a newline. The last two share a label because
// the TOD fills two rows. Inserting a label shifts the rows after it.
inline constexpr const char* ATTN_LABELS[10] = {
    "FEC:     ", "SECs:\n(0x004): ", "(0x005): ", "(0x006): ", "(0x007): ",
    "(0x008): ", "(0x009): ",        "(0x00A): ", "TOD: ",     "TOD: "};
// The four arguments must be unsigned bytes. A negative plain char is widened to int before
// printing, so 0x80 could appear as "ffffff80" and break the columns.
inline constexpr const char* ATTN_BYTES = "%02x %02x %02x %02x";
// Ends the row with the same four bytes as one word. The two sides read alike only if the first
// byte is the highest: "12 34 56 78 = 0x12345678".
inline constexpr const char* ATTN_VALUE = " = %#010x\n";

// ------------------------------------------------------------------ register access
inline constexpr const char* JTAG_TAGS = "chip %#x: user1 %#x, reg %#05x: user2 %#05x\n";
inline constexpr const char* WRITE_TAGS = "%#x: %#010x\n";
// The first number is the reply being waited for and the second its return code. Both are int, as
// they are in the SwJtagWrite twin, so the order matters and the compiler does not check it.
inline constexpr const char* READ_REPLY_RC = "%s: SwJtagRead Reply %d rc = %d\n";
inline constexpr const char* READ_BAD_RC = "Bad SwJtagRead rc = %d received\n";
// The count of bad codes comes first, then the code itself: 2 and 5 give "received 2 bad return
// code(s): 5". Because the line announces a retry, it does not fit the last attempt.
inline constexpr const char* READ_BAD_CODE =
    "%s: SwJtagRead received %d bad return code(s): %d. Will retry...\n";
// Here the last argument is text naming what arrived instead, where READ_BAD_CODE takes a number.
// Mixing up the two formats would make printf treat an int as a pointer.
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
// Left open so that REGISTER_VALUE can add the value and the newline once it is known.
inline constexpr const char* REGISTER = "%s: Register: %#05x";
inline constexpr const char* REGISTER_VALUE = ", value = %#010x\n";
inline constexpr const char* WRITE_ITEM = "%s: register %d address: %#05x, value: %#010x\n";
// The line for the case that RC_NOT_MASTER stands for: a backup manager skips the hardware step,
// so its absence from the log is expected and is not a failed write.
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
// Despite the word "aborted" this is not a failure: the register already holds the value that
// would be written. The text has no newline, so the next one has to start a new line.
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
// Threshold reached and disabled are two separate states with a line each. Reading one in the log
// does not imply the other.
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
// Ends in "beginning at " and needs a time and then a newline after it. The adapter text
// A_INIT_LOG_FLOOD ends its own line instead, so there whatever follows starts on the next line.
inline constexpr const char* INIT_LOG_FLOOD =
    "%s: Initialize Log Flooding Time Interval beginning at ";
// No newline at the end, while A_LOG_FLOOD_EXPIRED has one. Code shared between the switch and
// adapter sides cannot swap these texts without changing the layout of the log.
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
// The expected number, 15, is part of the text and not an argument. If the length of the register
// list changes, this text and REG_COUNT_15B have to change with it, or the message will state a
// wrong count. The two differ only in the newline at the end.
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
// The block starts on a line of its own, and no newline follows it, so the block has to end with
// one itself.
inline constexpr const char* SECONDARY_BLOCK = "\n%s: Extra Secondary block:\n%s";
// Passing ready text through this format keeps any "%" inside it from being read as a conversion,
// which would happen if the text itself were used as the format.
inline constexpr const char* LINE_S = "%s\n";

// ------------------------------------------------------------------ error list
inline constexpr const char* I_EQ = "%s: i = %d\n";
// The index is fixed in the words, so the arguments are just the two strings. It fits only an
// error placed at the front of the list.
inline constexpr const char* ADDED_AT_0 = "%s: Error \"%s\" added to list at 0.\n";
inline constexpr const char* NOT_ADDED_TO_LIST = "%s: Error \"%s\" not added to list.\n";
inline constexpr const char* NO_UPDATE = "%s: No errors to update";
inline constexpr const char* COUNT = "%s: Count = %d\n";
inline constexpr const char* HOT_COUNT_L = "%s: Hot count = %d\n";
inline constexpr const char* FLOOD_COUNT_L = "%s: Flood count = %d\n";
inline constexpr const char* LOG_COUNT_L = "%s: Log count = %d\n";
// This text and the two below stop after the colon so that a time can follow, and NL then ends the
// line. Without NL the next count would run on behind the time.
inline constexpr const char* HOT_EXPIRES = "%s: Hot expires: ";
inline constexpr const char* LOG_FLOOD_EXPIRES = "%s: Log flood expires: ";
inline constexpr const char* LOG_EXPIRES = "%s: Log expires: ";
inline constexpr const char* NL = "\n";
// Takes ten arguments, with the list index last. The frame prints in hex without a prefix, while
// NOT_UPDATED_AT prints it in decimal: frame 18 reads "12" in one line and "18" in the other.
inline constexpr const char* UPDATED_AT =
    "\n%s: Error \"%s\" at nwk %d plane %d type %d frame %x cage %d chip %d port %d updated at "
    "index %d\n";
inline constexpr const char* NOT_UPDATED_AT =
    "\n%s: Error \"%s\" at nwk %d plane %d type %d frame %d cage %d chip %d port %d not updated\n";
inline constexpr const char* INIT_MP = "%s: Initialize MP Fatal Interval beginning at ";
// Follows the time written after INIT_MP and ends that line. It has no leading space, so the
// bracket stands right behind the time: "09:05:00(600 sec.)".
inline constexpr const char* MP_SECONDS = "(%ld sec.)\n";
inline constexpr const char* MP_COUNT = "%s: MP Fatal count = %d\n";
inline constexpr const char* MP_EXPIRED = "%s: MP Fatal Interval expired. Interval reset.\n";
inline constexpr const char* NO_ERRORS = "%s: No errors found\n";
inline constexpr const char* POS_NAME = "%s: %d. %s\n";
inline constexpr const char* ERR_NOT_FOUND = "%s: Error \"%s\" not found\n";
inline constexpr const char* NO_REMOVE = "%s: No errors to remove\n";
inline constexpr const char* REMOVED = "%s: \"%s\" removed.\n";
// Carries neither the leading name nor a newline. Its only argument is the position in the list.
inline constexpr const char* CANNOT_REMOVE = "Could not remove error from ErrorList at %d";
inline constexpr const char* REMOVED_FROM = "%s: Error \"%s\" removed from %d\n";

// ------------------------------------------------------------------ work area
inline constexpr const char* J_INDEX = "%s: j = %d, index = %d\n";
inline constexpr const char* UPDATED = "%s: Error \"%s\" updated.\n";
inline constexpr const char* NOT_UPDATED = "%s: Error \"%s\" not updated.\n";
inline constexpr const char* ADDED = "%s: Error \"%s\" added.\n";
inline constexpr const char* NOT_ADDED = "%s: Error \"%s\" not added\n";
inline constexpr const char* NO_LIST_HERE = "%s: Error List does not exist for this location\n";
// Link lines in the work area name a link by frame and cage alone, without chip or port, so
// several ports of one cage read the same here.
inline constexpr const char* NEW_LINK = "%s: Link Frame %d, Cage %d, Link Flood count = %d\n";
inline constexpr const char* CREATING_LIST = "%s: Creating a new Error List\n";
inline constexpr const char* NO_LISTS = "%s: No Error Lists found\n";
inline constexpr const char* INIT_FLOOD = "%s: Initialize Link flooding Interval beginning at ";
// The unit is seconds, unlike FOR_MIN_UNTIL and FLOOD_REACHED, which count minutes: a half-hour
// interval is passed as 1800 here and as 30 there.
inline constexpr const char* FOR_SECONDS = " for %d seconds.\n";
inline constexpr const char* FIRST_ADDED =
    "%s: %d. Error \"%s\" added at nwk %d plane %d type %d frame %d cage %d chip %d port %d\n";
inline constexpr const char* ERROR_COUNT = "%s: Error count = %d\n";
// Differs from FLOOD_COUNT_B in a single letter, "count" against "Count". A case-sensitive search
// finds only one of the two.
inline constexpr const char* FLOOD_COUNT_A =
    "%s: Link %d. Frame %d, Cage %d, Link Flood count = %d\n";
inline constexpr const char* FLOOD_COUNT_B =
    "%s: Link %d. Frame %d, Cage %d, Link Flood Count = %d\n";
// "%ld" fits what nowSec() returns. That clock may run faster than real time, so the difference
// between two of these lines is in clock seconds and need not match a wall clock.
inline constexpr const char* NOW = "%s: now: %ld\n";
inline constexpr const char* LINK_INTERVAL = "%s: link interval: %d\n";
inline constexpr const char* REMAINING_A = "%s: (%ld sec. remaining.)\n";
inline constexpr const char* REMAINING_B = "%s: %ld sec. remaining.\n";
inline constexpr const char* FLOOD_REACHED =
    "%s: Link Flood Threshold reached. Link disabled for %d minutes.\n";
// Separates a link that was down already from one that could not be disabled, which
// FLOOD_DISABLE_FAILED reports with a code. In this case no second request is made.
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
// The words are the same as in A_LOCATION_TRC and do not say that the location is stale. In the
// log only the leading name and the lines around it show that.
inline constexpr const char* STALE_LOCATION =
    "%s: Location ID: nwk %d plane %d type %d frame %d cage %d chip %d port %d\n";

// ------------------------------------------------------------------ flood control
inline constexpr const char* DISABLED_COUNT = "%s: Disabled count = %d\n";
inline constexpr const char* CHIP_N = "%s: Chip %d:\n";
inline constexpr const char* CHIP_LOCATION =
    "%s: Location ID: nwk %d plane %d type %d frame %d cage %d chip %d\n";
inline constexpr const char* DISABLE_LIST_SIZE = "%s: disableList size = %d\n";
inline constexpr const char* DISABLED_LINE = "%s: %d. Frame %d, Cage %d disabled.\n";
// The first number is the error and the second counts the chips whose earlier setting was written
// back, not the chips that failed. A count of 0 means nothing had to be undone.
inline constexpr const char* DISABLE_UNDONE =
    "%s: Disable failed with %d; %d chip(s) written back.\n";
inline constexpr const char* LINKS_DISABLED = "%s: There are %d links disabled.\n";
// Takes an int, while NOW takes a long, so a value kept as a long has to be cast before it is
// passed.
inline constexpr const char* REENABLED_AT = "%s: Gets reenabled at %d.\n";
inline constexpr const char* REENABLE_LINK = "%s: Reenable Link: %d, %d.\n";
inline constexpr const char* NO_LINK_TO_ENABLE = "%s: No link to enable\n";
inline constexpr const char* CANNOT_ENABLE_SW = "%s: Could not enable Switch Link\n";
inline constexpr const char* PORT_EQ = "%s: Port: %d = %#06x\n";
inline constexpr const char* MASK_EQ = "%s: Mask: %#06x\n";
// Neither this nor AFTER_DATA pads its value, so the two may differ in length: 0xff before and
// 0x1ff after do not line up digit by digit.
inline constexpr const char* BEFORE_DATA = "%s: Before Data: %#0x\n";
inline constexpr const char* AFTER_DATA = "%s: After Data: %#0x\n";

// ------------------------------------------------------------------ adapter errors
inline constexpr const char* ENTERED_ADAPTER = "\nEntered AdapterError::%s()\n";
inline constexpr const char* ADAPTER_NOT_READY_STATE =
    "\n%s: Adapter is not IPL_READY state but instead is %d. Will not process error.\n";
inline constexpr const char* ADAPTER_NOT_IN_DB = "\n%s: Adapter is not found in Device Database.\n";
inline constexpr const char* CSP_PACKET_RECEIVED = "\n%s: CSP Attention Packet %s received.\n";
inline constexpr const char* A_LINK_SYNC_FAIL = "Link Sync Fail";
inline constexpr const char* A_EVENT_NAME = "Adaptr Err";
inline constexpr const char* A_INVALID_LOC = "%s: Invalid Location ID in CSP_ASYNC_MSG\n";
inline constexpr const char* A_NULL_MSG = "%s: Received NULL CSP_ASYNC_MSG from VNM_Comm\n";
inline constexpr const char* A_LOCATION =
    "\n%s: Location ID: nwk %d plane %d type %d frame %d cage %d chip %d port %d\n";
inline constexpr const char* A_PACKET = "\n%s: The CSP_ASYNC_MSG packet:\n";
// Eight values, all printed as hex. Only the sequence number is padded to two digits; the others
// use "%#02x", where the prefix fills the width, so 3 prints "0x3".
inline constexpr const char* A_ATTN_DUMP =
    "Status: %#02x\tType: %#02x\nSequence #: %#04x\tEvent: %#02x\nAlert: %#02x\nSelect Mode: "
    "%#02x\nData size: %#02x\nCSP Info: %#02x\n";
// Takes the same five argument types as A_ATTN_DUMP_CEC and differs from it in the first two
// labels only. Choosing the wrong one compiles and prints, but labels an implicated-SMA mask as a
// chip ID. The widths include the prefix: 0x1234 prints "0x001234".
inline constexpr const char* A_ATTN_DUMP_SMA =
    "Chip ID: %#08x\nPRD Chip ID: %#08x\nPRD Error Signature: %#08x\nFile ID: %#08x\nTOD: "
    "%#016llx\n";
inline constexpr const char* A_ATTN_DUMP_CEC =
    "SMAs Implicated: %#08x\nInternal PRD Error Signature: %#08x\nPRD Error Signature: "
    "%#08x\nFile ID: %#08x\nTOD: %#016llx\n";
inline constexpr const char* A_LEM = "%s: LEM = %s\n";
inline constexpr const char* A_BIT = "%s: bit = %d\n";
// Hex without a prefix: event 4101 reads "1005" here and "0x1005" through EVENT_ID.
inline constexpr const char* A_EVENT_ID = "%s: Event ID: %x\n";
inline constexpr const char* A_EXT_REF = "%s: extRefCode: %#010llx\n";
inline constexpr const char* A_PREV_TRUE = "\n%s: CSP info byte: Prev Reported: True\n";
inline constexpr const char* A_PREV_FALSE = "\n%s: CSP info byte: Prev Reported: False\n";
inline constexpr const char* A_CAUSE_EFFECT = "%s: Cause: %#02x, Effect: %#02x\n";
inline constexpr const char* A_CAUSE = "%s: Cause: %s\n";
inline constexpr const char* A_EFFECT = "%s: Effect: %s\n";
// Stands in for a missing cause or effect. "%s" with a null pointer is undefined behaviour, so an
// absent text needs a real string in its place.
inline constexpr const char* A_NOT_GIVEN = "not given";
// One file ID appears in several forms across the adapter texts: 0x2a reads "0000002a" here,
// "0x2a" through A_LIST_FILE_ID and "0x00002a" through A_FILE_ID_NL8. Searching the log for "2a"
// finds all of them.
inline constexpr const char* A_FILE_ID = "%s: File ID: %08x\n";
inline constexpr const char* A_TOD = "%s: TOD: %016llx\n";
inline constexpr const char* A_NOT_IN_TABLE = "\n%s: Adapter Error not found in table\n";
inline constexpr const char* A_FOUND = "\n%s: Error \"%s\" found in table at index %d\n";
inline constexpr const char* A_ATTN_IN_TABLE = "%s: Check CSP info: Attn in Table: %s\n";
inline constexpr const char* A_ATTN = "%s: Attn: %s\n";
inline constexpr const char* A_POLICY = "%s: Policy: %s\n";
inline constexpr const char* A_ALERT = "%s: alert type: %#02x\n";
inline constexpr const char* A_MPRESET_TRUE = "\n%s: mpresetoption is True.\n";
inline constexpr const char* A_MPRESET_FALSE = "\n%s: mpresetoption is False.\n";
inline constexpr const char* A_SHOULD_BE_DISABLED =
    "%s:  Received error that should have been disabled!!!!\n";
inline constexpr const char* A_HOT_EXPIRED = "%s:  Hot Interval expired. Interval reset.";
inline constexpr const char* A_LOG_THRESH_REACHED = "%s: Logging Threshold reached!\n";
inline constexpr const char* A_ADDRESS = "%s: Address: %#07x\n";
// Width 18 is the prefix and 16 digits, so a full 64-bit value shows each of its digits: 1 prints
// "0x0000000000000001". This lets the bit, mask and value lines be compared column by column.
inline constexpr const char* A_BIT_MASK = "%s: Bit: %#018llx\n";
inline constexpr const char* A_MASK = "%s: mask: %#018llx\n";
inline constexpr const char* A_NO_REGISTER =
    "%s: LEM group %d has no register block; nothing to reset.\n";
inline constexpr const char* A_VALUE = "%s: value: %#018llx\n";
inline constexpr const char* A_VALUE2 = "%s:  value: %#018llx\n";
inline constexpr const char* A_PORT_ALREADY = "%s: Port already disabled.\n";
inline constexpr const char* A_DEVICE_ALREADY = "%s: Device already disabled.\n";
// Left open on purpose: A_NOW_DISABLED or A_NOT_DISABLED follows, brings the space and ends the
// line, giving "... port 3 is now disabled." The neighbor form below works in the same way.
inline constexpr const char* A_LOC_FMT =
    "%s: Location ID: nwk %d plane %d type %d frame %d cage %d chip %d port %d";
inline constexpr const char* A_NBR_FMT =
    "%s: Neighbor Location ID: nwk %d plane %d type %d frame %d cage %d chip %d port %d";
inline constexpr const char* A_NO_NEIGHBOR = "%s: Neighbor info not available.\n";
inline constexpr const char* A_NEIGHBOR_RC = "%s: getNeighbor rc = %d\n";
inline constexpr const char* A_NOW_DISABLED = " is now disabled.\n";
inline constexpr const char* A_NOT_DISABLED = " was NOT disabled.\n";
// The request-and-wait loops: the request's name takes the second "%s".
inline constexpr const char* A_LOOP_TIMEOUT = "%s: %s Reply %d rc = %d\n";
// Arguments are the leading name, the request name, the count and the code. With A_SCOM_READ, 2
// and 5 it reads "SCOM Read received 2 bad return code(s): 5. Will retry...". A new kind of
// request needs only a new name, not new texts.
inline constexpr const char* A_LOOP_BAD_RC =
    "%s: %s received %d bad return code(s): %d. Will retry...\n";
inline constexpr const char* A_LOOP_WRONG =
    "%s: %s received %d incorrect msg(s): %s. Will retry...\n";
inline constexpr const char* A_SCOM_READ = "SCOM Read";
inline constexpr const char* A_SCOM_WRITE = "SCOM Write";
inline constexpr const char* A_RESETSMA = "ResetSma";
inline constexpr const char* A_MPFATALDUMP = "MpFatalDump";
inline constexpr const char* A_ROUTING = "Routing";
inline constexpr const char* A_LIST = "GetSmaErrors";
inline constexpr const char* A_OPEN = "OpenReadTable";
inline constexpr const char* A_READ = "ReadTableEntries";
inline constexpr const char* A_CLOSE = "CloseRead";
// The number received comes first and the number expected second. A short reply is dropped as a
// whole: "3 of 4 values" does not mean that the three were used.
inline constexpr const char* A_SHORT_REPLY = "%s: The reply holds %d of %d values; not used.\n";
// Routing errors and adapter-list changes.
inline constexpr const char* A_ALREADY_DISABLED = "%s: Port was already disabled; nothing sent.\n";
inline constexpr const char* A_PORT_NOT_DOWN = "%s: Port status %d; the link is not down.\n";
inline constexpr const char* A_INDEX = "%s: index: %#010x\n";
inline constexpr const char* A_IS_PATHERR = "%s: This is an VN_SMAPATHERR\n";
inline constexpr const char* A_IS_PARITYERR = "%s: This is an VN_SMAROUTEPARITYERR\n";
// Takes no argument at all, while the two texts above expect the leading name.
inline constexpr const char* A_IS_LINKDOWN = "This is an VN_SMALINKDOWN\n";
inline constexpr const char* A_TABLE = "%s: table: %d\n";
inline constexpr const char* A_ENABLE_FALSE = "%s: Error enable: false\n";
inline constexpr const char* A_ENABLE_TRUE = "%s: Error enable: true\n";
inline constexpr const char* A_ECHO = "%s: The route task answered.\n";
inline constexpr const char* A_TOD_MASTER = "%s: Chip %d is TOD Master.\n";
inline constexpr const char* A_TOD_BACKUP = "%s: Chip %d is a TOD backup.\n";
inline constexpr const char* A_TOD_SLAVE = "%s: Chip %d is a TOD Slave.\n";
inline constexpr const char* A_TOD_BACKUP_NOTHING =
    "%s: A TOD backup changes nothing in the MSS list; nothing sent.\n";
// Adapter reset.
inline constexpr const char* A_CHIP_ARROW = "%s: Chip: = %#04x --> ";
// Completes the line that A_CHIP_ARROW opens: chip 1 with 0x8000 gives "Chip: = 0x01 -->
// 0x00008000".
inline constexpr const char* A_CHIP_OFFSET = "%#010x\n";
// The 30 is part of the words, so a change to the length of the wait has to be made here too. The
// line stays open; A_READING_ISRS starts with the newline that ends it.
inline constexpr const char* A_WAITING_30 =
    "%s: Waiting 30 seconds for all adapter activity to end.";
inline constexpr const char* A_READING_ISRS = "\n%s: Reading ISRs for available LPARs...\n";
inline constexpr const char* A_ISR_ADDR = "%s: address: %#010x";
inline constexpr const char* A_ISR_VALUE = ", value: %#018llx\n";
inline constexpr const char* A_LPAR_ENABLED = "%s: LPAR %d enabled\n";
inline constexpr const char* A_LPAR_SAFE = "%s: LPAR %d is safe to recover\n";
inline constexpr const char* A_NUMBER_SAFE = "%s: Number safe: %d\n";
inline constexpr const char* A_REGISTERS = "%s: registers: %d\n";
inline constexpr const char* A_NO_LPARS = "%s: Unable to MP Reset the adapter. No LPARs found.\n";
inline constexpr const char* A_SAFE_TIMEOUT =
    "%s: Unable to MP Reset the adapter. Timed out waiting for Safe to Recover bit to come on.\n";
// With four LPARs enabled, none safe calls for this text and three safe for A_NOT_ALL_SAFE. Both
// announce another try; A_SAFE_TIMEOUT is the one that gives up.
inline constexpr const char* A_NONE_SAFE =
    "%s: No LPARs have Safe to Recover bit set. Will Retry...\n";
inline constexpr const char* A_NOT_ALL_SAFE =
    "%s: Not all LPARs are safe to recover yet. Will Retry...\n";
inline constexpr const char* A_RETRY = "%s: retry = %d\n";
inline constexpr const char* A_RETRY_NL = "\n%s: retry = %d\n";
inline constexpr const char* A_CLEARING = "%s: Clearing Safe to Recover bits...\n";
inline constexpr const char* A_ADDRESS_10 = "%s: Address: %#010x\n";
// Width 16 includes the prefix, so at least 14 digits print, two fewer than in A_ISR_VALUE. Larger
// values widen the field and lose nothing.
inline constexpr const char* A_VALUE_16 = "%s: Value: %#016llx\n";
inline constexpr const char* A_PRE_RESET = "\n%s: MP Pre-Reseting adapter...\n";
inline constexpr const char* A_PRE_RESET_DONE = "%s: MP Fatal Pre-Reset Complete.\n";
inline constexpr const char* A_DUMPING = "\n%s: Performing MP Fatal Dump...\n";
inline constexpr const char* A_DUMP_DONE = "%s: MP Fatal Dump Complete.\n";
inline constexpr const char* A_FULL_RESET = "\n%s: Performing MP Full Reset of adapter...\n";
inline constexpr const char* A_MACREG = "%s: macReg: %#018llx\n";
inline constexpr const char* A_RESULT = "%s: Result: %#018llx\n";
inline constexpr const char* A_LPAR_AVAILABLE = "%s: LPAR %d available.\n";
inline constexpr const char* A_NUMBER_AVAILABLE = "%s: Number available: %d\n";
inline constexpr const char* A_AVAIL_TIMEOUT =
    "%s: Unable to MP Reset the adapter. Timed out waiting for MP Available bit to come on.\n";
inline constexpr const char* A_RESET_COMPLETE = "%s: Full MP Fatal Reset of adapters Complete.\n";
// Log entries.
inline constexpr const char* A_IGNORE_NO_ENTRY = "%s: Policy IGNORE: no entry.\n";
inline constexpr const char* A_INIT_LOG_FLOOD =
    "%s: Initialize Log Flooding Time Interval beginning at \n";
inline constexpr const char* A_LOG_FLOOD_EXPIRED =
    "%s: Log Flooding Time Interval expired. Interval Reset.\n";
inline constexpr const char* A_LOG_FLOOD_REACHED =
    "%s: Log Flooding Threshold reached. Leaving LogError()\n";
inline constexpr const char* A_LOG_EXPIRED = "%s: Logging Time Interval expired. Interval Reset.\n";
inline constexpr const char* A_LOG_THRESHOLD = "\n%s: Logging Threshold Reached!\n";
inline constexpr const char* A_PRIMARY = "\n%s: Primary: %s, size = %d\n";
inline constexpr const char* A_COUNT = "%s: Count = %d\n";
inline constexpr const char* A_LOG_EXCEPTION =
    "%s: Received an exception of %d while attempting to log the error!!\n";
inline constexpr const char* A_LOG_TYPE = "\n%s: Log Type: %#04x\n";
inline constexpr const char* A_END_PT = "%s: End pt. Refcode: %s\n";
inline constexpr const char* A_NUM_ADAPTERS = "%s: # of adapters: %d\n";
inline constexpr const char* A_IN_LINK = "%s: In LINK section.\n";
// Has the same text as A_NEIGHBOR_RC. They are separate constants, so a change to the wording of
// one leaves the other as it was.
inline constexpr const char* A_GETNEIGHBOR_RC = "%s: getNeighbor rc = %d\n";
inline constexpr const char* A_LOCATION_TRC =
    "%s: Location ID: nwk %d plane %d type %d frame %d cage %d chip %d port %d\n";
// The frame is hex without a prefix here and decimal in A_LOCATION_TRC: frame 18 reads "12" in
// this line.
inline constexpr const char* A_LOCATION_HEXFRAME =
    "%s: Location ID: nwk %d plane %d type %d frame %x cage %d chip %d port %d\n";
inline constexpr const char* A_NEIGHBOR_LOC =
    "%s: Neighbor Location ID: nwk %d plane %d type %d frame %d cage %d chip %d port %d\n";
inline constexpr const char* A_PRIMARY_BLOCK = "%s: Primary block: %s with size: %d\n";
inline constexpr const char* A_LEM_EQ = "%s: LEM = %s\n";
inline constexpr const char* A_BIT_EQ = "%s: bit = %d\n";
// Prints the time of day in decimal, where A_TOD gives 16 hex digits: 0x100 reads "256" here.
// Convert before comparing the two.
inline constexpr const char* A_TOD_EQ = "%s: TOD = %lld\n";
inline constexpr const char* A_CSP_INFO_EQ = "%s: CSP Event Info = %#04x\n";
inline constexpr const char* A_CHIP_ID_EQ = "%s: Chip ID = %#010x\n";
inline constexpr const char* A_SMAS_EQ = "%s: SMAs Implicated = %#010x\n";
inline constexpr const char* A_PRD_CHIP_EQ = "%s: PRD Chip ID = %#010x\n";
inline constexpr const char* A_INTERNAL_SIG_EQ = "%s: Internal PRD Error Signature = %#010x\n";
inline constexpr const char* A_PRD_SIG_EQ = "%s: PRD-VNM Signature = %#010x\n";
// Saved error files.
inline constexpr const char* A_CHECK_FATAL = "%s: Checking for fatal errors in CSP\n";
inline constexpr const char* A_CHECK_NONFATAL = "%s: Checking for non-fatal errors in CSP\n";
inline constexpr const char* A_NO_FATAL = "%s: No fatal errors found in CSP\n";
inline constexpr const char* A_NO_NONFATAL = "%s: No non-fatal errors found in CSP\n";
inline constexpr const char* A_WAITING = "%s: # of CSP errors waiting: %d\n";
inline constexpr const char* A_LIST_FILE_ID = "%s: File ID: %#x\n";
// Ends the search when a list holds only files already seen. Together with A_ALREADY_READ it
// covers lists that name the same file more than once.
inline constexpr const char* A_NOTHING_NEW = "%s: The list brings no new file; done.\n";
inline constexpr const char* A_FILE_NUMBER = "%s: %d. \n";
inline constexpr const char* A_ALREADY_READ = "%s: File %#x was read already; skipped.\n";
inline constexpr const char* A_FILE_ID_NL = "\n%s: File ID: %#x\n";
inline constexpr const char* A_FILE_ID_NL8 = "\n%s: File ID: %#08x\n";
inline constexpr const char* A_FILE_SIZE_0 = "%s: File size = 0\n";
// The size is hex, while the byte counts in nearby texts are decimal: a 256-byte file reads
// "0x100".
inline constexpr const char* A_FILE_SIZE = "%s: File size: %#x\n";
inline constexpr const char* A_BYTE_COUNT_0 = "%s: byte count = 0\n";
inline constexpr const char* A_RECORD_SHORT = "%s: The record holds only %d bytes; not used.\n";
inline constexpr const char* A_S_BYTE = "%s: s = %d , byte: %#02x\n";
inline constexpr const char* A_CSPDATA = "\n%s: cspData Data:\n";
inline constexpr const char* A_WORD41_INTAKE = "\n>%x<\n";
inline constexpr const char* A_WORD41 = "\n\n>%#04x<\n";
inline constexpr const char* A_REG_ID_0 = "%s: reg ID: %#04x\n";
inline constexpr const char* A_REG_COUNT = "%s: reg count: %d\n";
inline constexpr const char* A_REG_COUNT_NL = "\n%s: reg count: %d\n";
// First of three pieces of one line: the ID, A_REG_LEN, and a value text chosen by the length. ID
// 0x12 with length 2 and value 0xab gives "reg ID: 0x12, length: 2, value: 0x00ab". The value text
// holds the only newline.
inline constexpr const char* A_REG_ID = "reg ID: %#04x";
inline constexpr const char* A_REG_LEN = ", length: %d";
// The 8, 4 and 2 in these names are byte lengths, and the digits match them: 16, 8 and 4 after the
// prefix. All of them take an unsigned long long, so even a two-byte value must be widened before
// the call.
inline constexpr const char* A_REG_VAL8 = ", value: %#018llx\n";
inline constexpr const char* A_REG_VAL4 = ", value: %#010llx\n";
inline constexpr const char* A_REG_VAL2 = ", value: %#06llx\n";
inline constexpr const char* A_REG_VAL2_SHORT = ", value: %#08llx\n";
// The lengths stored in a record decide where the next entry starts, so once an entry would pass
// the end no later one can be located. The numbers are the entry and the total; the entries after
// it are not printed.
inline constexpr const char* A_ENTRY_PAST_END =
    "Capture entry %d of %d runs past the end of the record; the walk ends.\n";
inline constexpr const char* A_CLOSE_ID = "%s: file ID: %#08x\n";
inline constexpr const char* A_INVALID_FILE = "%s: Invalid file ID. Nothing to close.\n";
inline constexpr const char* A_CLOSE_FILE = "%s: file ID: %#x\n";
inline constexpr const char* A_CLOSED = "%s: File %#x closed successfully\n";
// This text and the ones down to A_F_TOD carry no leading name and no "0x". Each is a full line
// with zero-padded digits, so a value of 5 prints as "05" here and as "00000005" in the ID lines.
inline constexpr const char* A_F_ALERT = "alert: %02x\n";
inline constexpr const char* A_F_CSPINFO = "CSP info: %02x\n";
inline constexpr const char* A_F_CHIP = "Chip ID: %08x\n";
inline constexpr const char* A_F_PRDCHIP = "PRD chip: %08x\n";
inline constexpr const char* A_F_PRDSIG = "PRD sig: %08x\n";
inline constexpr const char* A_F_FILEID = "File ID: %08x\n";
inline constexpr const char* A_F_TOD = "TOD: %016llx\n";
inline constexpr const char* A_ALREADY_HANDLED =
    "%s: %s with sequence num %#04x already handled. Will not process.\n";

// Left open for A_FLOOD_VALUE, which adds the value and the newline. A_FLOOD_WADDR is the same
// opening without the position number, so it takes one argument fewer.
inline constexpr const char* A_FLOOD_ADDR = "%s: %d. address: %#07x";
inline constexpr const char* A_FLOOD_VALUE = ", value: %#016llx\n";
inline constexpr const char* A_FLOOD_WADDR = "%s: address: %#07x";
inline constexpr const char* A_UNMASKED = "%s: Adapter %d unmasked (%d).\n";
inline constexpr const char* A_ADAPTER_ERROR = "%s: Adapter error: %s\n";
inline constexpr const char* A_CANNOT_ENABLE_ADAPTER = "%s: Could not enable Adapter Link\n";

}  // namespace recov_text
