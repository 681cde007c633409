// Every fixed text of the switch network diagnostics (trace lines, log-file
// lines, event sources, microcode-log texts and names), by the unit that writes
// them.  The texts are the system's own: odd spellings and spacing stay.
#pragma once

// Texts more than one unit of the diagnostics writes.
namespace diag_text {

// Trace lines, entity names and microcode-log texts used by several units.
constexpr const char* FN_VNM_DIAG = "VNM_Diag";
// A text that opens with "%s:" needs a string as its first argument, while a text without it
// starts straight at its first value. Both styles stand side by side in these namespaces, so read
// the text before copying an argument list from a neighbouring call. An integer handed to %s is
// undefined behaviour.
constexpr const char* VNM_DAEMON_IS_EXITING = "%s: VNM daemon is exiting!";
// Takes a string and then an int. With the name "checkFECR" and the code 5 it gives "checkFECR:
// JTag Read operation failed, rc = 5".
constexpr const char* JTAG_READ_OPERATION_FAILED_RC = "%s: JTag Read operation failed, rc = %d";
constexpr const char* LINK_VERIFY = "Link Verify";
// Holds no conversions, just key=value pairs parted by single blanks. A new pair needs the same
// single blank before it, or it runs into the value in front of it.
constexpr const char* ELA_TEXT =
    "refcodeExt_endptDevs=N/A refcodeExt_riserDevs=N/A serviceClass=S snapVNList=N/A";
// There is no name in front, so the return code is the first and sole argument after the format.
constexpr const char* DEVICE_DATABASE_COULD_NOT_BE_UPDATED =
    "Device Database could not be updated, rc = %d";
// A bare lower-case word, meant to stand inside a sentence. It fits the "%s %d" of the link verify
// texts, giving for example "chip 3", and the closing "%s state" of the line continuity save
// trace, where SMA is the other word.
constexpr const char* FN_CHIP = "chip";
constexpr const char* SWITCH_NETWORK_COMPONENT_RC = "Switch Network Component, rc = %d";
constexpr const char* RESEAT_RISER = "Reseat Riser";
// The two trailing blanks bring the text to 12 characters, the length of "Wrap Test   ", "Line
// Contin." and "Reseat Riser". Trimming them changes the length of the entry name.
constexpr const char* ERRORS_SET = "Errors Set  ";
// Chip comes first and port second. Both are ints, so a swapped pair compiles without complaint
// and prints a believable but wrong place.
constexpr const char* READING_FEC_AND_SECS_FOR_CHIP =
    "%s: Reading FEC and SECs for chip %d, port %d.";
constexpr const char* COMPLETED_WITH_A_RETURN_CODE = "%s: Completed with a return code = %d.";
constexpr const char* WAITING_FOR_RESPONSE_TO_VERIFYLINKDATA =
    "%s: Waiting for response to VerifyLinkData().";

}  // namespace diag_text

// The diagnostics task's loop (VNM_Diag.cpp): the reply wait, message names, test
// events and the request traces.
namespace diagloop_text {

// The source name and version every trace line of the unit carries.
constexpr const char* SOURCE_FILE = "vnm_diag/VNM_Diag";
// The version is a plain string kept by hand, and nothing ties it to the unit's contents.
// SOURCE_FILE and SOURCE_VERSION exist in each unit's namespace, so using-directives for two of
// those namespaces in one scope make the bare names ambiguous.
constexpr const char* SOURCE_VERSION = "1.24";

// The entity of the loop's trace lines.
constexpr const char* FN_VNM_DIAG_MAIN = "VNM_Diag::main()";

// The fields of an adapter's link data verification answer.
constexpr const char* CSP_RETURNED_VALUES_SELECT_MODE_0X =
    "%s: CSP Returned values: Select Mode 0x%02x, Chip Id 0x%02x%02x%02x%02x, Test type "
    "0x%02x%02x%02x%02x";
// Takes the name and then twelve separate bytes, four to a field. The bytes print in the order
// they are passed, so the field reads the same whatever the byte order of the host. A 32-bit value
// can't be passed whole: it would fill one conversion and shift the rest.
constexpr const char* LOOP_OVERRIDE_0X_OVERRIDE_BIT_MASK =
    "%s: Loop Override 0x%02x%02x%02x%02x, Override Bit Mask 0x%02x%02x%02x%02x, "
    "Override Port 0x%02x%02x%02x%02x";
// The route takes eight bytes in two groups of four, and the execution count takes four more, so
// twelve bytes follow the name. Pass them as unsigned: %02x sets a minimum width, and a signed
// char holding 0x80 is promoted to a negative int and prints as ffffff80 instead of 80.
constexpr const char* OVERRIDE_ROUTE_0X_TIMES_EXECUTED_0X =
    "%s: Override Route 0x%02x%02x%02x%02x %02x%02x%02x%02x, Times Executed "
    "0x%02x%02x%02x%02x";
// The code is printed as four bytes, unlike the "%d" return codes elsewhere. Bytes 00 00 00 05
// give "0x00000005".
constexpr const char* RETURN_CODE_0X = "%s: Return Code 0x%02x%02x%02x%02x";

// Names of the message types the loop traces.
constexpr const char* DCA_RISERINVENTORY_QUERY_RISER_TYPE_RESPONSE =
    "DCA_RISERINVENTORY - Query Riser Type response ";
// These names pair the message's symbol with a readable phrase and hold no conversions. They are
// ready to be the string argument of a text such as "Request type %s received".
constexpr const char* DCA_SWJTAGREAD_SWITCH_JTAG_READ = "DCA_SWJTAGREAD - Switch JTAG Read";
constexpr const char* DCA_SWJTAGWRITE_SWITCH_JTAG_WRITE = "DCA_SWJTAGWRITE - Switch JTAG Write";
constexpr const char* DCA_SWJTAGMULTI_SWITCH_JTAG_MULTI = "DCA_SWJTAGMULTI - Switch JTAG Multi";
constexpr const char* DCA_STATUS_DCA_STATUS = "DCA_STATUS - DCA Status";
// This name ends with its own period, which most of its neighbours lack. Placed in "VNM_Diag: %s."
// it is followed by a second one.
constexpr const char* AD_RISERUNPLUG_RISER_CARD_HAS_BEEN =
    "AD_RISERUNPLUG - Riser Card has been unplugged.";
constexpr const char* AD_SWITCHLINKUP_SWITCH_LINK_UP = "AD_SWITCHLINKUP - Switch Link up";
constexpr const char* AD_POWERONSEQUENCECOMPLETE_POWER_ON_SEQUENCE_COM =
    "AD_POWERONSEQUENCECOMPLETE - Power on sequence complete";
constexpr const char* AD_MASTERDCAACTIVATED_MASTER_DCA_ACTIVATED =
    "AD_MASTERDCAACTIVATED - Master DCA activated.";
constexpr const char* VN_NEWSSP_NEW_SSP_DETECTED = "VN_NEWSSP - New SSP Detected";
constexpr const char* VN_CHANGETOSNM_VNM_CHANGING_TO_SNM = "VN_CHANGETOSNM - VNM changing to SNM";
constexpr const char* VN_VNMEXIT_VNM_IS_EXITING = "VN_VNMEXIT - VNM is exiting";
constexpr const char* VN_MSSLISTCHANGE_MSS_LIST_HAS_CHANGED =
    "VN_MSSLISTCHANGE - MSS List has changed.";
constexpr const char* VN_WRAPTEST_START_WRAP_TEST_IS = "VN_WRAPTEST_START - Wrap Test is starting";
constexpr const char* VN_LINKVERI_START_LINK_VERIFY_TEST =
    "VN_LINKVERI_START - Link Verify Test is starting";
constexpr const char* VN_LINECONT_START_LINE_CONTINUITY_TEST =
    "VN_LINECONT_START - Line Continuity Test is starting";
constexpr const char* EXT_TOOL_TEST_WRAP_TOOL_ASSEMBLY =
    "EXT_TOOL_TEST - Wrap Tool Assembly Test is starting";
constexpr const char* EXT_CABLE_TEST_CABLE_WRAP_TEST =
    "EXT_CABLE_TEST - Cable Wrap Test is starting";
constexpr const char* EXT_ADAPTER_TEST_ADAPTER_WRAP_TEST =
    "EXT_ADAPTER_TEST - Adapter Wrap Test is starting";
constexpr const char* EXT_RISER_TEST_WRAP_RISER_TEST =
    "EXT_RISER_TEST - Wrap Riser Test is starting";
constexpr const char* EXT_START_WRAP_USER_HAS_INITIATED =
    "EXT_START_WRAP - User has initiated the wrap test";
constexpr const char* EXT_CANCEL_WRAP_USER_HAS_CANCELLED =
    "EXT_CANCEL_WRAP - User has cancelled the wrap test";
// The fallback carries no number, so the type's value is lost if this is all that gets traced.
// "Unrecognized request type %d" is the text that keeps the number.
constexpr const char* UNKNOWN_MESSAGE_TYPE = "Unknown message type";

// The reply wait: time-out, exit, skipped replies, refused requests.
constexpr const char* NO_REPLY_TYPE_TAG_WITHIN_THE =
    "%s: No reply (type %d, tag %u) within the time limit";
// After the name come the reply's type, its tag and the number of the originator. The tag is
// unsigned (%u) while the other two are signed, so a large tag doesn't print as a negative number.
constexpr const char* SKIPPED_A_REPLY_TAG_ORIGINATED_FROM =
    "%s: Skipped a reply (%d, tag %u) originated from Pym %d.";
// This is the code carried in a reply, so it belongs to the case where an answer did arrive. The
// time-out text above has no return code to show.
constexpr const char* REPLY_RETURN_CODE = "%s: Reply return code = %d";

// A JTAG read's register dump.
constexpr const char* CHECKING_READ_RESULTS = "%s: Checking Read results:";
// One line is one register, with no name in front and a tab to indent it under the heading. The
// address is padded to three hex digits and the value to eight: chip 2, address 0x1f, value 5
// gives "Chip 2 Addr 0x01f = 0x00000005".
constexpr const char* CHIP_ADDR_0X_0X = "\tChip %d Addr 0x%03x = 0x%08x";

// A JTAG read refused or answered short.
constexpr const char* THE_REPLY_HOLDS_OF_REGISTERS = "%s: The reply holds %d of %d registers";

// An LED request's answer.
constexpr const char* HANDLING_RESPONSE_TO_LED_CONTROL_CAGE =
    "Handling response to LED Control cage %d.\n";

// Test events: their sources, the tests' names and the return-code traces.
constexpr const char* FN_LINK_VER_START = "LinkVerStart";
// The event source names don't share one pattern ("LinkVerStart" but "LinkVerifEnd",
// "WrapTstStart" but "WrapTestEnd"). Use the constants and don't build one name from another.
constexpr const char* FN_LINK_VERIF_END = "LinkVerifEnd";
constexpr const char* LINK_VERIFY_TEST_RETURN_CODE_VALUE =
    "Link Verify Test return code value is %d";
constexpr const char* FN_LINE_CON_START = "LineConStart";
constexpr const char* FN_LINE_CONT_END = "LineContEnd";
// The test's name in full, without the word "test", so that it reads properly in "Event %d (%s
// test starting)". The microcode entry uses a different, shortened text, "Line Contin.", and the
// two can't be exchanged.
constexpr const char* LINE_CONTINUITY = "Line Continuity";
constexpr const char* LINE_CONTINUITY_TEST_RETURN_CODE_VALUE =
    "Line Continuity Test return code value is %d";
constexpr const char* FN_WRAP_TST_START = "WrapTstStart";
constexpr const char* FN_WRAP_TEST_END = "WrapTestEnd";
// The short name fits the event texts, where it reads "Wrap test starting". The adapter variant
// has its own name, so the two kinds of wrap test can be told apart in the same sentence.
constexpr const char* FN_WRAP = "Wrap";
constexpr const char* WRAP_TEST_RETURN_CODE_VALUE_IS = "Wrap Test return code value is %d";
constexpr const char* ADAPTER_WRAP = "Adapter Wrap";

// A start or end event the event log refused.
constexpr const char* VNM_DIAG_EVENT_TEST_STARTING_COULD =
    "VNM_Diag: Event %d (%s test starting) could not be logged, rc = %d: network %d, "
    "plane %d, frame %d, uid %d, chip %d, port %d";
// Takes ten arguments, one more than the starting text: event number, test name, the logging
// call's return code, the six location values, and last the test's own result. The two return
// codes stand far apart and are both ints, so keep their order: "rc = 4 ... test rc 0" means that
// logging failed but the test passed.
constexpr const char* VNM_DIAG_EVENT_TEST_ENDED_COULD =
    "VNM_Diag: Event %d (%s test ended) could not be logged, rc = %d: network %d, "
    "plane %d, frame %d, uid %d, chip %d, port %d, test rc %d";

// The loop: requests received, tests starting, the thread's exit.
constexpr const char* VNM_DIAG_MAIN_ENTERED = "VNM_Diag: Main() entered.";
constexpr const char* VNM_DIAG_WAITING_FOR_ASYNCH_MESSAGE =
    "VNM_Diag: Waiting for Asynch. message.";
// A general frame that adds the prefix and the final period, so the text passed in should bring
// neither.
constexpr const char* VNM_DIAG = "VNM_Diag: %s.";
constexpr const char* STARTING_LINK_VERIFY_TEST_OF_A = "Starting Link Verify Test of a link";
// The sentence has no final punctuation because it reads on into the next text, "for the link from
// network ...". This half takes a string and no numbers. The second half takes seven numbers and
// no string.
constexpr const char* THE_DEVICE_DATABASE_DOES_NOT_HAVE =
    "%s The device dataBase does not have a neighbor location identifier";
// Seven ints in the order network, plane, type, frame, uid, chip, port. The same order returns in
// the other location texts of the loop, so one argument list can serve several of them.
constexpr const char* FOR_THE_LINK_FROM_NETWORK_PLANE =
    "for the link from network %d, plane %d, type %d, frame %d, uid %d, "
    "chip %d, port %d";
// Names the near end of the link, after a leading string. The far end has its own text, because a
// single line with both ends would need fourteen location values.
constexpr const char* STARTING_LINK_VERIFY_TEST_FOR_THE =
    "%s Starting Link Verify Test, for the link from network %d plane %d type "
    "%d frame %d uid %d chip %d port %d";
// The far end of the link, with the same seven values as the near end but no leading string. Its
// wording continues the starting line and means little when read alone.
constexpr const char* LINK_TO_NETWORK =
    "to network %d plane %d type %d frame %d uid %d chip %d port %d";
constexpr const char* STARTING_LINE_CONTINUITY_TEST_OF_A =
    "Starting Line Continuity Test of a link";
// Holds the whole reason in one sentence and takes one string. The location is not part of it, so
// a reader needs a separate line to learn which link was refused.
constexpr const char* UNABLE_TO_START_LINE_CONTINUITY_TEST =
    "%s Unable to start Line Continuity Test, the device dataBase did not "
    "have a neighbor location identifier";
constexpr const char* STARTING_LINE_CONTINUITY_TEST_FOR_THE =
    "Starting Line Continuity Test, for the link";
// This near-end text has neither a leading string nor a heading of its own. It reads on from
// "Starting Line Continuity Test, for the link", and the far end follows in the "to network" text.
constexpr const char* FROM_NETWORK_PLANE_TYPE_FRAME_UID =
    "from network %d, plane %d, type %d, frame %d, uid %d, chip %d, port %d";
// Takes the same seven values as the link verify counterpart and differs from it in the commas.
// The two are kept apart because the wording must stay as the system writes it.
constexpr const char* LINE_TO_NETWORK =
    "to network %d, plane %d, type %d, frame %d, uid %d, chip %d, port %d";
// Tool, Cable and Riser fit the second %s of the wrap start text: "Cable" gives "Starting Cable
// Wrap Test". The adapter's start has a complete text of its own and needs no such word.
constexpr const char* FN_TOOL = "Tool";
constexpr const char* FN_CABLE = "Cable";
constexpr const char* FN_RISER = "Riser";
// Two strings come first, then nine ints. Two of those are ports: the chip's port follows the
// chip, and the riser's port follows the riser slot. For chip 1, port 4, riser slot 2, riser port
// 0 the end reads "chip 1, port 4 (riser slot 2, port 0)".
constexpr const char* STARTING_WRAP_TEST_FOR_THE_LINK =
    "%s Starting %s Wrap Test, for the link on network %d, plane %d, type %d, "
    "frame %d, uid %d, chip %d, port %d (riser slot %d, port %d)";
// An adapter stands where the other wrap texts have a chip, and there is no riser pair, so seven
// ints follow the string instead of nine. The argument list of the riser variant doesn't fit here.
constexpr const char* STARTING_ADAPTER_WRAP_TEST_FOR_THE =
    "%s Starting Adapter Wrap Test, for the link on network %d, plane %d, "
    "type %d, frame %d, uid %d, adapter %d, port %d";
// Has the nine ints of the tool, cable and riser text but one leading string instead of two. A
// test name passed here as a second string would land on the network's %d.
constexpr const char* STARTING_A_WRAP_TEST_FOR_THE =
    "%s Starting a Wrap Test, for the link on network %d, plane %d, "
    "type %d, frame %d, uid %d, chip %d, port %d (riser slot %d, "
    "port %d)";
// Matches the argument list of the general start text exactly, so the start and the end of one
// user-run test can be traced with the same values.
constexpr const char* USER_ENDED_THE_WRAP_TEST_FOR =
    "%s User ended the Wrap Test, for the link on network %d, plane "
    "%d, type %d, frame %d, uid %d, chip %d, port %d (riser slot "
    "%d, port %d)";
constexpr const char* VNM_DIAG_EXITING = "VNM_Diag: Exiting";
constexpr const char* FN_DIAG_THD_EXIT = "DiagThdExit";
// The event number is part of the wording, so the single argument is the logging call's return
// code. If the event's number changes, this text has to be changed with it. The test event texts
// take their number as an argument.
constexpr const char* VNM_DIAG_EVENT_4119_DIAGNOSTICS_THREAD =
    "VNM_Diag: Event 4119 (diagnostics thread exit) could not be logged, rc = %d";
constexpr const char* VNM_DIAG_A_RISER_CARD_HAS = "VNM_Diag: A Riser Card has been unplugged";
constexpr const char* VNM_DIAG_REQUEST_TYPE_RECEIVED = "VNM_Diag: Request type %s received";
// Takes the raw number, whereas the recognised case takes a name. That keeps an unexpected type
// identifiable in the trace.
constexpr const char* VNM_DIAG_UNRECOGNIZED_REQUEST_TYPE = "VNM_Diag: Unrecognized request type %d";

}  // namespace diagloop_text

// The diagnostics thread's body (diags_task.cpp).
namespace diagtask_text {

// The source name and version every trace line of the unit carries.
constexpr const char* SOURCE_FILE = "vnm_diag/diags_task";
constexpr const char* SOURCE_VERSION = "1.7";

// The thread's start and end.
constexpr const char* FN_DIAGS_TASK_SVC = "Diags_Task::svc";
// The newline is part of the text, which is not so for most texts here. A writer that ends its
// lines itself leaves a blank line after this one.
constexpr const char* VNM_DIAG_CALLING_MAIN_FUNCTION = "VNM_Diag calling main() function\n";
constexpr const char* VNM_DIAG_THREAD_EXITING_RETURNED_FROM =
    "VNM_Diag thread exiting, %d returned from main\n";

}  // namespace diagtask_text

// The link verify test (linkVerify.cpp).
namespace linkver_text {

// The source name and version every trace line of the unit carries.
constexpr const char* SOURCE_FILE = "vnm_diag/linkVerify";
constexpr const char* SOURCE_VERSION = "1.24";

// The test's start, failed phases and end.
constexpr const char* FN_LINK_VERIFY_TEST = "linkVerifyTest";
constexpr const char* LINK_VERIFY_STARTED = "Link Verify started";
// A setup failure has its own text, apart from cleanup and completion, so the trace shows which
// phase returned the code. None of the three takes a name.
constexpr const char* LINK_VERIFY_SETUP_FAILED_RETURN_CODE =
    "Link Verify setup failed, return code= %d";
constexpr const char* LINK_VERIFY_CLEANUP_FAILED_RETURN_CODE =
    "Link Verify cleanup failed, return code= %d";
constexpr const char* LINK_VERIFY_TEST_COMPLETED_RETURN_CODE =
    "Link Verify Test completed, return code = %d";

// Set-up: statuses saved, ends put under diagnosis.
constexpr const char* FN_LINK_VERIFY_INIT_PHASE = "linkVerifyInitPhase";
// After the name come four location values and the saved state, printed as a number. There is no
// port here, although the restoring counterpart has one, so their argument lists differ.
constexpr const char* SAVING_THE_DEVICE_DB_STATUS_NETWORK =
    "%s: Saving the device db status: network %d, plane %d, frame %d, uid %d - saving %d state.";
constexpr const char* FAILED_TO_SET_DIAG_STATE_IN =
    "Failed to set DIAG state in device DB, rc = %d";
constexpr const char* SETTING_DEVICE_STATE_IN_DATABASE = "Setting device state in database.";

// Execution: the link named, riser and link sync checks, the microcode entry's name.
constexpr const char* FN_LINK_VERIFY_EXEC_PHASE = "linkVerifyExecPhase";
// The tail "%s %d%s%s" is filled in pieces: a word for the kind of part, its number, then two
// ready-made endings. The word "chip", the number 3 and the endings ", port 5" and " to:" give
// "chip 3, port 5 to:". Both endings must be real strings, since a null pointer for %s is
// undefined behaviour.
constexpr const char* LINK_VERIFY_TEST_BEING_STARTED_ON =
    "Link Verify Test being started on the link from: network %d, plane %d, frame "
    "%d, uid %d, %s %d%s%s";
// Has the same arguments in the same order as the starting line, without the heading. The leading
// blank belongs to the text and sets the line in a little.
constexpr const char* NETWORK_PLANE_FRAME_UID =
    " network %d, plane %d, frame %d, uid %d, %s %d%s%s";
constexpr const char* FN_CARD = "card";
// The leading blank separates it from whatever ending comes before it. It is an ending for the
// near end's line and leads the reader on to the far end's.
constexpr const char* TO = " to:";
constexpr const char* SPACE = " ";
// This is itself a format, so it must be expanded before it goes in as an ending. Passed straight
// to a %s it would appear literally as ", port %d", because printf-style functions don't expand
// conversions inside an argument.
constexpr const char* PORT = ", port %d";
constexpr const char* RISER_PORT = ", riser port %d";
constexpr const char* RISER_SLOT = "riser slot";
constexpr const char* RISER_CARD = "riser card";
constexpr const char* TESTING_IF_RISER_SEATED_PROPERLY = "Testing if riser seated properly";
// The wrap and line continuity units have constants of the same name with other arguments. This
// one takes five ints and no string, the line continuity one puts a string in front, and the wrap
// one has a string and a riser port as well. Moving a call between units means changing its
// argument list.
constexpr const char* RISER_CARD_IS_NOT_INSTALLED_IN =
    "Riser card is not installed in: network %d, plane %d, frame %d, uid %d, riser slot "
    "%d";
constexpr const char* LOOKING_FOR_FEC_INDICATES_LINK_SYNC = "Looking for FEC indicates Link Sync.";
// Seven ints and no string: network, plane, frame, uid, chip, riser slot, riser port. The last
// port is the riser's, as the brackets show, and the chip's own port number isn't printed. The
// split literals are joined by the compiler into one line.
constexpr const char* LINK_SYNCHRONIZATION_FAILURE_NETWORK_PLANE_FRAME =
    "Link Synchronization Failure: network %d, plane %d, frame %d, uid %d, chip "
    "%d "
    "(riser slot %d, port %d)";
// Accepts the same seven values as the synchronization failure text, so the two verdicts on a link
// can share one argument list.
constexpr const char* LINK_IS_NOT_ENABLED_NETWORK_PLANE =
    "Link is not enabled: network %d, plane %d, frame %d, uid %d, chip %d (riser "
    "slot %d, port %d)";
// The zero is written into the text and no argument is taken, so the line is true on the success
// path alone. A path that can carry another code needs a text with a conversion.
constexpr const char* COMPLETED_EXECUTE_PHASE_WITH_RC_0 = "Completed execute phase with rc = 0";

// Clean-up: diagnostic state cleared, statuses restored.
constexpr const char* FN_LINK_VERIFY_CLEANUP_PHASE = "linkVerifyCleanupPhase";
constexpr const char* STARTING_CLEANUP_PHASE = "Starting cleanup phase.";
constexpr const char* RESETTING_DIAG_MODE_IN_SW_SCRATCHPAD =
    "Resetting diag mode in SW scratchpad..";
// Six ints after the name, with the port before the restored state. The saving text has five, so
// reusing its list here would print the state as the port and leave the last conversion without an
// argument.
constexpr const char* RESTORING_DEVICE_DB_STATUS_NETWORK_PLANE =
    "%s: Restoring device db status: network %d plane %d frame %d uid %d port %d - %d state.";

// Riser seating: the riser type read.
constexpr const char* FN_TEST_RISER_SEATING = "testRiserSeating";
// The type prints in hexadecimal with no 0x in front: a value of 16 shows as "10". Keep that in
// mind when comparing it with a decimal dump.
constexpr const char* RISER_TYPE = "Riser type = %x.";
constexpr const char* ZYB_OSTREL_BRIDGE_CHIP_INSTALLED = "Zyb Ostrel Bridge Chip installed.";
constexpr const char* UNDEFINED_PROBABLY_OPTICS_RISER = "Undefined (probably optics) riser.";
constexpr const char* STANDARD_ZYB_OSTREL_RISER = "Standard Zyb Ostrel riser.";
// The raw result is printed without padding, so 0x00000200 appears as "0x200". Chip and port come
// before it.
constexpr const char* NO_RISER_FOUND_CHIP_PORT_RESULTS =
    "No riser found, chip %d port %d results 0x%x.";

// Link synchronisation: the registers read and the verdict.
constexpr const char* FN_TEST_LINK_SYNC = "testLinkSync";
// The register's address is fixed in the wording and just its value is passed. The same holds for
// the three texts below, so a read of another register needs a text of its own, and the value must
// go to the text that names its address.
constexpr const char* REGISTER_0X024_0X = "%s: Register 0x024 = 0x%08x";
constexpr const char* REGISTER_0X003_0X = "%s: Register 0x003 = 0x%08x";
constexpr const char* REGISTER_0X005_0X = "%s: Register 0x005 = 0x%08x";
constexpr const char* REGISTER_0X01F_0X = "%s: Register 0x01f = 0x%08x";
constexpr const char* LINK_SYNCHRONIZATION_FAILURE_ERROR_BIT_IS =
    "Link Synchronization Failure Error bit is on for chip %d port %d.";
// Reports a port that isn't enabled, which is a different finding from the synchronization error
// bit above. Keeping the two texts apart lets the trace show which condition stopped the check.
constexpr const char* LINK_ENABLE_IS_OFF_FOR_CHIP = "Link Enable is OFF for chip %d port %d.";

}  // namespace linkver_text

// The wrap tests and the chip port reset (wrapTest.cpp).
namespace wrap_text {

// The source name and version every trace line of the unit carries.
constexpr const char* SOURCE_FILE = "vnm_diag/wrapTest";
constexpr const char* SOURCE_VERSION = "1.27";

// The primary text of a wrap test's microcode entry.
constexpr const char* ELA_ADAPTER_TEXT = "Res Class:S\nResource Name:SRC";

// The test's end.
constexpr const char* FN_WRAP_TEST = "wrapTest";
// Ends with a newline, while the success text below does not. A caller that treats both alike gets
// an extra line end in the failure case.
constexpr const char* WRAP_TEST_EXECUTION_FAILED_RETURN_CODE =
    "Wrap Test execution failed, return code = %d\n";
constexpr const char* WRAP_TEST_EXECUTION_COMPLETED_SUCCESSFULLY =
    "Wrap Test execution completed successfully";

// A wrap start: the link put under diagnosis.
constexpr const char* FN_WRAP_TEST_INIT_PHASE = "wrapTestInitPhase";
// The location stops at the uid, so neither the chip nor the port of the link appears in this
// line.
constexpr const char* PUTTING_COMPONENT_INTO_DIAG_STATE_NETWORK =
    "%s: Putting component into diag state: network %d, plane %d, frame %d, uid %d";

// A wrap cancel: the chip and the link given back.
constexpr const char* FN_WRAP_TEST_CLEANUP_PHASE = "wrapTestCleanupPhase";
// The function's name is typed into the text, so renaming the function leaves the trace unchanged.
constexpr const char* SETSWITCHDIAGSTATE_RC = "setSwitchDiagState, rc = %d";

// The checks before the self-test and the microcode entries' names.
constexpr const char* FN_WRAP_TEST_EXEC_PHASE = "wrapTestExecPhase";
// Takes the name and six ints, the last being the riser port. The texts of the same name in the
// link verify and line continuity units stop at the riser slot.
constexpr const char* RISER_CARD_IS_NOT_INSTALLED_IN =
    "%s: Riser card is not installed in: network %d, plane %d, frame %d, uid %d, riser slot "
    "%d riser port %d";
// Six ints follow the name: network, plane, frame, uid, riser slot, riser port. The line
// continuity text of the same name has a chip number between uid and riser slot, so its seven
// values would print in the wrong places here.
constexpr const char* FIRST_ERROR_CAPTURE_REG_HAS_ERRORS =
    "%s: First Error Capture Reg. has errors reported for: network %d, plane %d, frame %d, "
    "uid %d, riser slot %d, riser port %d";
// Seven ints follow the name, the return code last. The pieces "port " and "%d" are adjacent
// literals and form one text, so the odd split has no effect on the line.
constexpr const char* WRAPTESTFROMCHIP_FAILURE_NETWORK_PLANE_FRAME_UID =
    "%s: wrapTestFromChip Failure: network %d plane %d frame %d uid %d  riser slot %d riser "
    "port "
    "%d, return code = %d";
// Padded with three blanks to 12 characters, like the other entry names of that length. The
// trailing blanks are part of the value and count in a comparison.
constexpr const char* WRAP_TEST = "Wrap Test   ";

// The self-test through the wrap plug.
constexpr const char* FN_WRAP_TEST_FROM_CHIP = "wrapTestFromChip";
constexpr const char* READING_FECR_AND_SECRS = "%s: Reading FECR and SECRs.";
constexpr const char* SAVING_FECR_AND_SECRS_FOR_LATER = "%s: Saving FECR and SECRs for later.";
// Three values, each padded to eight hex digits, and no name in front. Equal widths let the chip's
// own location id and its neighbor's be compared digit by digit.
constexpr const char* CHIP_LOCATION_ID_0X_NEIGHBOR_LOCATION =
    "Chip location id = 0x%08x, neighbor location id = 0x%08x, recv state = 0x%08x";
// Chip and chip port come first, then riser slot and riser port, with two blanks between the
// pairs. The passed and failed texts use the same order, so the outcomes share one argument list.
constexpr const char* THE_WRAP_PLUG_HAS_NOT_BEEN =
    "The wrap plug has NOT been installed to chip %d, port %d  riser slot %d, riser port "
    "%d.";
constexpr const char* ENABLING_PORT_SELF_TEST_FOR_CHIP =
    "%s: Enabling Port Self Test for chip %d, port %d.";
constexpr const char* UNABLE_TO_UPDATE_PORT_SELF_TEST =
    "Unable to update Port Self test Enable - SwJtagWrite() return code=%d";
constexpr const char* SLEEPING_TO_GIVE_TEST_TIME_TO = "%s: Sleeping to give test time to run.";
constexpr const char* READING_FECR_AND_SECRS_TO_SEE =
    "%s: Reading FECR and SECRs to see if any errors occurred.";
// The wording speaks of new errors against earlier values, so it makes sense after the line that
// reports saving the FECR and SECRs. Tracing it without a saved set would mislead the reader.
constexpr const char* COMPARING_FECR_AND_SECRS_AGAINST_EARLIER =
    "%s: Comparing FECR and SECRs against earlier values to see if any new errors occurred.";
// Two blanks stand before PASSED, but a single one before FAILED in the next text. A search over
// the log that counts blanks has to allow for both.
constexpr const char* WRAP_TEST_FROM_THE_LINK_ON =
    "Wrap Test from the link on chip %d, port %d  riser slot %d, riser port %d  PASSED.";
constexpr const char* WRAP_TEST_FOR_THE_LINK_ON =
    "Wrap Test for the link on chip %d, port %d  riser slot %d, riser port %d FAILED.";
// Has both a leading name and a closing newline, a pairing not found in the matching text that
// enables the self-test.
constexpr const char* DISABLING_PORT_SELF_TEST_FOR_THE =
    "%s: Disabling Port Self Test for the link on chip %d, port %d.\n";
constexpr const char* CHECKING_FECR_AND_SECRS_AFTER_THE =
    "%s: Checking FECR and SECRs after the test has been stopped.";

// The bounce of a chip port's link.
constexpr const char* FN_RESET_CHIP_PORT = "resetChipPort";
constexpr const char* READING_REGS_0X1F_AND_0X20_FROM =
    "%s: Reading Regs 0x1f and 0x20 from chip %d.";
// The value is spelled out in the text and isn't an argument, so this line fits one particular
// read result. Other values are shown by the register texts below.
constexpr const char* JTAG_READ_OPERATION_RETURNED_0XDEADBEEF =
    "%s: JTag Read operation returned 0xdeadbeef";
constexpr const char* REGISTER_0X1F_RC_0X = "%s: Register 0x1f rc = 0x%08x";
constexpr const char* REGISTER_0X20_RC_0X = "%s: Register 0x20 rc = 0x%08x";
// The four turning texts describe the bounce in mirror order: link enable off, full link disable
// on, full link disable off, link enable on. The link is thus enabled again last, after the
// disable bit has gone. The register number is fixed in each text, so a value for 0x20 must not go
// into a 0x1f line.
constexpr const char* TURNING_OFF_LINK_ENABLE_BIT_IN =
    "%s: Turning off Link Enable bit in register 0x1f 0x%08x";
// The second blank after "on" makes up for the shorter word, so that the rest lines up with the
// "Turning off" lines. It is part of the text.
constexpr const char* TURNING_ON_FULL_LINK_DISABLE_BIT =
    "%s: Turning on  Full Link Disable bit in register 0x20 0x%08x";
// Has no name in front and shows the write's return code alone. Which of the bounce's steps failed
// has to be read from the turning line traced before it.
constexpr const char* UNABLE_TO_RESET_CHIP_PORT_SWJTAGWRITE =
    "Unable to reset chip port - SwJtagWrite() return code=%d";
constexpr const char* TURNING_OFF_FULL_LINK_DISABLE_BIT =
    "%s: Turning off Full Link Disable bit in register 0x20 0x%08x";
constexpr const char* TURNING_ON_LINK_ENABLE_BIT_IN =
    "%s: Turning on  Link Enable bit in register 0x1f 0x%08x";

// The adapter's wrap test through its service processor.
constexpr const char* FN_WRAP_TEST_FROM_ADAPTER = "wrapTestFromAdapter";
constexpr const char* INITIATING_THE_TEST_ON_THE_ADAPTER =
    "%s: Initiating the test on the adapter.";
// Seven ints after the name, in the order network, plane, type, frame, uid, card, port. The card
// takes the place that the chip has in the switch texts.
constexpr const char* LOCATION_ID_NETWORK_PLANE_TYPE_FRAME =
    "%s: Location id: Network: %d Plane: %d Type: %d Frame: %d Uid: %d Card: %d Port: %d";
// Thirteen values follow the name: test, count, mask, port, eight separate route bytes, and the
// data selector. The mask is hexadecimal here but decimal in the line continuity text of the same
// name, so a mask of 16 shows as 0x10 in one trace and as 16 in the other.
constexpr const char* CALLING_VERIFYLINKDATA_LOC_ID_TEST_COUNT =
    "%s: Calling VerifyLinkData(loc_id, test =%d, count =%d, mask =0x%02x, port =%d, route "
    "=0x%02x%02x%02x%02x %02x%02x%02x%02x , data =%d)";
constexpr const char* VERIFY_LINK_OPERATION_FAILED_RC =
    "%s: Verify Link operation failed, rc = (%d)";
// The %s is the end time and not an entity name, so passing a name first would shift the
// arguments. A string made by ctime() carries its own newline and would break the line before "It
// took". The %f needs a double and prints six decimals: 1.5 becomes "1.500000 seconds".
constexpr const char* CHECKING_THE_RESULTS_RECEIVED_FROM_THE =
    "Checking the results received from the adapter. The command ended at %s. It took %f "
    "seconds";
constexpr const char* CSP_RETURNED_VALUES = "%s: CSP Returned values:";
// The first two conversions need two arguments, even if the same value is to be shown in hex and
// in decimal. Eight single bytes follow, in two groups of four. A missing second argument shifts
// the bytes by one place and leaves the last conversion reading nothing valid.
constexpr const char* T_0X_0X_0X = "0x%x (%d) 0x%02x%02x%02x%02x 0x%02x%02x%02x%02x";
constexpr const char* VERIFYLINKDATA_TEST_FAILED_ON_THE_LINK =
    "%s: VerifyLinkData Test Failed on the link from: frame %d, cage %d, adapter %d";
constexpr const char* VERIFYLINKDATA_RETURN_CODE_0X = "%s: VerifyLinkData return code =  0x%x";

}  // namespace wrap_text

// The chips' diagnostic state and error registers, and the line continuity test
// (lineContinuity.cpp).
namespace linecont_text {

// The source name and version every trace line of the unit carries.
constexpr const char* SOURCE_FILE = "vnm_diag/lineContinuity";
constexpr const char* SOURCE_VERSION = "1.29";

// Names of the error-capture bits (FECR rows, then the chip's other errors); an
// unnamed bit reads as X's.
constexpr const char* UNNAMED_BIT = "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";
// From here on the names are plain strings without conversions. Their meaning as bits comes from
// their place in the two tables below and not from the order of these definitions, so a new name
// has no effect until it is put into a table.
constexpr const char* LCRC_ERROR = "LCRC Error";
constexpr const char* LCRC_THRESHOLD_ERROR = "LCRC Threshold Error";
constexpr const char* ECRC_ERROR = "ECRC Error";
constexpr const char* ECRC_THRESHOLD_ERROR = "ECRC Threshold Error";
constexpr const char* RECEIVE_BUFFER_OVERFLOW_ERROR = "Receive Buffer Overflow Error";
constexpr const char* TSEQ_NUMBER_ERROR = "TSEQ Number Error";
constexpr const char* LINK_SYNCHRONIZATION_FAILURE_ERROR = "Link Synchronization Failure Error";
constexpr const char* RESERVED_TYPE_ERROR = "Reserved Type Error";
constexpr const char* MISSING_HEADER_FLIT_ERROR = "Missing Header Flit Error";
constexpr const char* MISSING_TAIL_FLIT_ERROR = "Missing Tail Flit Error";
constexpr const char* RECEIVE_MC_PACKET_TOO_LONG_ERROR = "Receive MC Packet too Long Error";
constexpr const char* RECEIVER_INTERNAL_ERROR = "Receiver Internal Error";
constexpr const char* INVALID_ROUTE_ERROR = "Invalid Route Error";
constexpr const char* RECEIVER_INIT_STATE_MACHINE_ERROR = "Receiver Init State Machine Error";
constexpr const char* DATA_ON_DISABLED_VL_ERROR = "Data on Disabled VL Error";
constexpr const char* SENDER_INTERNAL_ERROR = "Sender Internal Error";
constexpr const char* SENDER_HANG_DETECTED_ERROR = "Sender Hang Detected Error";
constexpr const char* MISSING_RSEQ_ERROR = "Missing RSEQ Error";
constexpr const char* RETRY_COUNT_THRESHOLD_ERROR = "Retry Count Threshold Error";
constexpr const char* RSEQ_NUMBER_ERROR = "RSEQ Number Error";
// The slash covers two causes that share one bit, so the name can't tell which of them occurred.
// INCORRECT_ECRC_DATA_PARITY_ERROR is a similar text for a bit in the other table.
constexpr const char* ECRC_PARITY_ERROR_ON_DATA = "ECRC/Parity Error on Data";
constexpr const char* PARITY_ERROR_ON_TOD = "Parity Error on TOD";
constexpr const char* CREDIT_COUNT_OVERFLOW_ERROR = "Credit Count Overflow Error";
constexpr const char* RCVD_INVALID_PKT_ERROR = "Rcvd Invalid Pkt Error";
constexpr const char* CENTRAL_QUEUE_ERROR = "Central Queue Error";
constexpr const char* SERVICE_ERROR = "Service Error";
constexpr const char* TOD_ERROR = "TOD Error";
constexpr const char* NEXT_CHUNK_LINKED_LIST_PARITY_ERROR = "Next Chunk Linked List Parity Error";
constexpr const char* FREE_SPACE_LINKED_LIST_PARITY_ERROR = "Free Space Linked List Parity Error";
constexpr const char* REPEAT_COUNT_ARRAY_PARITY_ERROR = "Repeat Count Array Parity Error";
constexpr const char* NEXT_MESSAGE_LINKED_LIST_ERROR = "Next Message Linked List Error";
constexpr const char* CENTRAL_BUFFER_INTERNAL_ERROR = "Central Buffer Internal Error";
constexpr const char* RESERVED_SPACE_OVERFLOW_ERROR = "Reserved Space Overflow Error";
constexpr const char* MULTICAST_GREATER_THAN_RESERVED_ERROR =
    "Multicast Greater Than Reserved Error";
constexpr const char* CHIP_ID_ERROR = "Chip ID Error";
constexpr const char* INCORRECT_ECRC_DATA_PARITY_ERROR = "Incorrect ECRC/Data Parity Error";
constexpr const char* SERVICE_ARRAY_OVERFLOW_ERROR = "Service Array Overflow Error";
constexpr const char* PARITY_ERROR_ON_SERVICE_ARRAY_INPUT = "Parity Error on Service Array Input";
constexpr const char* PARITY_ERROR_ON_ROUTE_TABLE = "Parity Error on Route Table";
constexpr const char* PARITY_ERROR_ON_SERVICE_ARRAY_OUTPUT = "Parity Error on Service Array Output";
constexpr const char* UNDEFINED_SERVICE_COMMAND_ERROR = "Undefined Service Command Error";
constexpr const char* INTERNAL_ERROR = "Internal Error";
constexpr const char* PARITY_ERROR_ON_A_TOD_COUNTER = "Parity Error on a TOD Counter";
constexpr const char* TOD_UPDATE_MISSING_ERROR = "TOD Update Missing Error";
constexpr const char* INVALID_TOD_LOAD_ERROR = "Invalid TOD Load Error";
constexpr const char* LOST_TOD_PULSE_ERROR = "Lost TOD Pulse Error";
constexpr const char* INVALID_TOD_PROPAGATE_RECEIVED_ERROR = "Invalid TOD Propagate Received Error";
constexpr const char* TOD_RING_PARITY_ERROR = "TOD Ring Parity Error";
// The position in the table is the bit's number in the scan, so the order is data: entry 6 is the
// link synchronization failure, and inserting a name in the middle would mislabel the bits after
// it. Entries 27 to 31 are filled with UNNAMED_BIT on purpose. With fewer than 32 initializers the
// rest would be null pointers, which %s must not be given.
constexpr const char* FEC_NAMES[32] = {LCRC_ERROR,
                                       LCRC_THRESHOLD_ERROR,
                                       ECRC_ERROR,
                                       ECRC_THRESHOLD_ERROR,
                                       RECEIVE_BUFFER_OVERFLOW_ERROR,
                                       TSEQ_NUMBER_ERROR,
                                       LINK_SYNCHRONIZATION_FAILURE_ERROR,
                                       RESERVED_TYPE_ERROR,
                                       MISSING_HEADER_FLIT_ERROR,
                                       MISSING_TAIL_FLIT_ERROR,
                                       RECEIVE_MC_PACKET_TOO_LONG_ERROR,
                                       RECEIVER_INTERNAL_ERROR,
                                       INVALID_ROUTE_ERROR,
                                       RECEIVER_INIT_STATE_MACHINE_ERROR,
                                       DATA_ON_DISABLED_VL_ERROR,
                                       SENDER_INTERNAL_ERROR,
                                       SENDER_HANG_DETECTED_ERROR,
                                       MISSING_RSEQ_ERROR,
                                       RETRY_COUNT_THRESHOLD_ERROR,
                                       RSEQ_NUMBER_ERROR,
                                       ECRC_PARITY_ERROR_ON_DATA,
                                       PARITY_ERROR_ON_TOD,
                                       CREDIT_COUNT_OVERFLOW_ERROR,
                                       RCVD_INVALID_PKT_ERROR,
                                       CENTRAL_QUEUE_ERROR,
                                       SERVICE_ERROR,
                                       TOD_ERROR,
                                       UNNAMED_BIT,
                                       UNNAMED_BIT,
                                       UNNAMED_BIT,
                                       UNNAMED_BIT,
                                       UNNAMED_BIT};
// Works by position like the table above, but has a gap in the middle: entry 7 is unnamed, between
// the multicast error at 6 and the chip ID error at 8. Dropping that filler would shift the names
// after it by one. Entries 22 to 31 are unnamed too, so an index from 0 to 31 yields a printable
// string, and an index of 32 or more reads past the end.
constexpr const char* OTHER_ERROR_NAMES[32] = {NEXT_CHUNK_LINKED_LIST_PARITY_ERROR,
                                               FREE_SPACE_LINKED_LIST_PARITY_ERROR,
                                               REPEAT_COUNT_ARRAY_PARITY_ERROR,
                                               NEXT_MESSAGE_LINKED_LIST_ERROR,
                                               CENTRAL_BUFFER_INTERNAL_ERROR,
                                               RESERVED_SPACE_OVERFLOW_ERROR,
                                               MULTICAST_GREATER_THAN_RESERVED_ERROR,
                                               UNNAMED_BIT,
                                               CHIP_ID_ERROR,
                                               INCORRECT_ECRC_DATA_PARITY_ERROR,
                                               SERVICE_ARRAY_OVERFLOW_ERROR,
                                               PARITY_ERROR_ON_SERVICE_ARRAY_INPUT,
                                               PARITY_ERROR_ON_ROUTE_TABLE,
                                               PARITY_ERROR_ON_SERVICE_ARRAY_OUTPUT,
                                               UNDEFINED_SERVICE_COMMAND_ERROR,
                                               INTERNAL_ERROR,
                                               PARITY_ERROR_ON_A_TOD_COUNTER,
                                               TOD_UPDATE_MISSING_ERROR,
                                               INVALID_TOD_LOAD_ERROR,
                                               LOST_TOD_PULSE_ERROR,
                                               INVALID_TOD_PROPAGATE_RECEIVED_ERROR,
                                               TOD_RING_PARITY_ERROR,
                                               UNNAMED_BIT,
                                               UNNAMED_BIT,
                                               UNNAMED_BIT,
                                               UNNAMED_BIT,
                                               UNNAMED_BIT,
                                               UNNAMED_BIT,
                                               UNNAMED_BIT,
                                               UNNAMED_BIT,
                                               UNNAMED_BIT,
                                               UNNAMED_BIT};

// An error-capture bit found set.
constexpr const char* ERROR_ON_CHIP = "Error: %s on chip %i!";

// The chip's diagnostic state set.
constexpr const char* FN_SET_DIAG_STATE = "setDiagState";
// The function's name is written into the text, so no string argument is taken. The clearing
// counterpart starts with "%s:" and does need one.
constexpr const char* SETDIAGSTATE_PUTTING_SWITCH_COMPONENT_INTO_DIAG =
    "setDiagState: Putting Switch component into Diag State";
constexpr const char* WAITING_FOR_RESPONSE_TO_JTAG_WRITE =
    "%s: Waiting for response to jtag write.";
// Takes the write's return code and no name, though the waiting text above it starts with one.
constexpr const char* UNABLE_TO_UPDATE_SOFTWARE_SCRATCH_PAD =
    "Unable to update Software Scratch Pad SwJtagWrite return code=%d";
constexpr const char* SETDIAGSTATE_SWITCH_COMPONENT_IS_IN_DIAG =
    "setDiagState: Switch component is in Diag State";

// The chip's diagnostic state cleared.
constexpr const char* FN_RESET_DIAG_STATE = "resetDiagState";
// Unlike the setting text, this one gets its name through the argument, so the two calls are not
// built alike.
constexpr const char* TAKING_SWITCH_COMPONENT_OUT_OF_DIAG =
    "%s: Taking Switch component out of Diag State";

// The error-capture registers reset and read back.
constexpr const char* FN_RESET_LINK_SYNC = "resetLinkSync";
// The second register's number 5 is part of the wording. The two values passed after the name are
// chip and port.
constexpr const char* RESETTING_THE_FIRST_ERROR_CAPTURE_REG =
    "%s: Resetting the First Error Capture reg and Second Error Capture reg 5 on chip %d, port "
    "%d.";
constexpr const char* RESET_FECR_AND_SECR_LINK_SYNC = "%s: Reset FECR and SECR link sync regs";
constexpr const char* UNABLE_TO_UPDATE_FECR_AND_SECRS =
    "Unable to update FECR and SECRs, SwJtagWrite return code=%d";
constexpr const char* CHECKING_FECR_AND_SECR_LINK_SYNC =
    "%s: Checking FECR and SECR link sync regs";
// After the name and the chip come the first and then the second register's value, both padded to
// eight hex digits. The closing "AFTER reset" makes it true just for values read back once the
// reset has been written, not for those seen before it.
constexpr const char* CHIP_FIRST_ERROR_CAPTURE_REG_0X =
    "%s: Chip %d First Error Capture reg = 0x%08x Second Error Capture reg 5 = 0x%08x AFTER "
    "reset.";
constexpr const char* CHECKING_FIRST_ERROR_CAPTURE_REGISTERS =
    "%s: Checking First Error Capture Registers:";

// The self-test signature and the first error-capture register checked.
constexpr const char* FN_CHECK_BIST = "checkBIST";
constexpr const char* FN_CHECK_FECR = "checkFECR";
// Reports the chip alone, without a port. The line says that something is set, and the bit itself
// is named by the "Error: %s on chip %i!" text.
constexpr const char* ERRORS_SET_FOR_CHIP = "%s: Errors set for chip %d.";
constexpr const char* NO_ERRORS_SET_FOR_CHIP = "%s: No errors set for chip %d.";

// The self-test run on both chips.
constexpr const char* FN_RUN_LINE_CONTINUITY = "runLineContinuity";
constexpr const char* CHECKING_FEC_AND_SECS_VALUES_CHIP =
    "%s: Checking FEC and SECs values - chip %d port %d.";
// Takes two strings, the name and then the word for the chip's place in the pair. With
// "runLineContinuity", "second", 1 and 3 it ends in "for the second chip 1, port 3."
constexpr const char* ENABLING_LINE_CONTINUITY_TEST_FOR_THE =
    "%s: Enabling Line Continuity Test for the %s chip %d, port %d.";
constexpr const char* FN_FIRST = "first";
constexpr const char* FN_SECOND = "second";
constexpr const char* UNABLE_TO_UPDATE_LINE_CONTINUITY_TEST =
    "Unable to update Line Continuity test Enable - SwJtagWrite() return code=%d";
// Here "first" is fixed in the wording, and the FECR text below has "second" fixed in the same
// way. Unlike the enabling text they take no place word, so pass the values of the chip that the
// text names.
constexpr const char* CHECKING_LINE_CONTINUITY_TEST_FOR_THE =
    "%s: Checking Line Continuity Test for the first chip %d, port %d.";
constexpr const char* CHECKING_FECR_AND_SECRS_FOR_THE =
    "%s: Checking FECR and SECRs for the second chip %d, port %d.";
// Eight ints after the name: frame, cage, chip and port of the near end, then the same four of the
// far end. All are ints, so exchanged ends go unnoticed by the compiler and blame the wrong side
// of the link. The failed text takes an identical list.
constexpr const char* LINE_CONTINUITY_PASSED =
    "%s: Line Continuity Test for the link from frame %d, cage %d, chip %d, port %d to "
    "frame "
    "%d, cage %d, chip %d, port %d, passed.";
constexpr const char* LINE_CONTINUITY_FAILED =
    "%s: Line Continuity Test for the link from frame %d, cage %d, chip %d, port %d to "
    "frame "
    "%d, cage %d, chip %d, port %d, failed.";
// Names the near end alone, so four ints are enough. The eight values of the passed and failed
// texts would leave the far end unprinted.
constexpr const char* DISABLING_LINE_CONTINUITY_TEST_FOR_THE =
    "%s: Disabling Line Continuity Test for the link from frame %d, cage %d, chip %d, port "
    "%d.";
constexpr const char* CHECKING_FEC_AND_SECS_AFTER_STOP =
    "%s: Checking FEC and SECs values - chip %d port %d after the test has been stopped.";
constexpr const char* RETURNING_RC = "%s: Returning - rc = %d.";

// The test's start, failed phases and end.
constexpr const char* FN_LINE_CONTIN_TEST = "lineContinTest";
// Carries its own newline, unlike the failed-phase texts that follow.
constexpr const char* LINE_CONTINUITY_TEST_STARTING = "Line Continuity Test starting\n";
constexpr const char* LINE_CONTINUITY_TEST_SETUP_FAILED_RETURN =
    "Line Continuity Test setup failed, return code=%d";
// Differs from the completed text in one word: "exited" as against "completed". Keep the two
// apart, since that word is how a reader of the trace can tell the endings from each other.
constexpr const char* TEST_EXITED_WITH_RETURN_CODE = "%s: Test exited with return code = %d";
constexpr const char* LINE_CONTINUITY_TEST_EXECUTION_FAILED_RETURN =
    "Line Continuity Test execution failed, return code=%d";
constexpr const char* LINE_CONTINUITY_TEST_CLEANUP_FAILED_RETURN =
    "Line Continuity Test cleanup failed, return code=%d";
constexpr const char* TEST_COMPLETED_WITH_RETURN_CODE = "%s: Test completed with return code = %d";

// Set-up: statuses saved, both ends put under diagnosis.
constexpr const char* FN_LINE_CONTIN_INIT_PHASE = "lineContinInitPhase";
// The name is followed by five location values including the port, then the link state, another
// state and, last of all, a string saying whose state the second one is. The values 2, 3 and
// "chip" end the line as "2 link state, 3 chip state."
constexpr const char* SAVING_DEVICE_DB_STATUS_NETWORK_PLANE =
    "%s: Saving device db status: network %d, plane %d, frame %d, uid %d port %d - %d "
    "link state, %d %s state.";
constexpr const char* FN_SMA = "SMA";
// Three texts report the same failure at growing depth: up to the uid, up to the chip, and up to
// the port. They take four, five and six ints after the name, so the choice of text and the
// argument list must change together.
constexpr const char* FAILED_DIAG_STATE =
    "%s: Failed to put component into diag state: network %d, plane %d, frame %d, "
    "uid %d";
constexpr const char* FAILED_DIAG_STATE_CHIP =
    "%s: Failed to put component into diag state: network %d, plane %d, frame %d, uid "
    "%d "
    "chip %d";
constexpr const char* FAILED_DIAG_STATE_PORT =
    "%s: Failed to put component into diag state: network %d plane %d frame %d uid "
    "%d chip %d port %d";

// Execution: the link named, the checks, the adapter's verification, the microcode
// entries' names.
constexpr const char* FN_LINE_CONTIN_EXEC_PHASE = "lineContinExecPhase";
constexpr const char* LINE_CONTINUITY_TEST_BEING_STARTED_ON =
    "%s: Line Continuity Test being started on the link from: ";
// Fits the leading %s of the three location texts below, as in "to: network 1, ...". The blank
// that follows comes from those texts, so none is needed here.
constexpr const char* FN_TO = "to:";
// The port is a fixed 0 in the wording, so five ints follow the string and a sixth would be
// ignored. The riser card and chip texts below do take a port.
constexpr const char* NETWORK_PLANE_FRAME_UID_CARD_PORT =
    "%s network %d, plane %d, frame %d, uid %d, card %d, port 0";
constexpr const char* NETWORK_PLANE_FRAME_UID_RISER_CARD =
    "%s network %d, plane %d, frame %d, uid %d, riser card %d, riser port %d";
constexpr const char* NETWORK_PLANE_FRAME_UID_CHIP_PORT =
    "%s network %d, plane %d, frame %d, uid %d, chip %d, port %d";
constexpr const char* RISER_CARD_IS_NOT_INSTALLED_IN =
    "%s: Riser card is not installed in: network %d, plane %d, frame %d, uid %d, riser "
    "slot %d";
// Seven ints follow the name, with the chip before the bracketed riser slot and port. This is one
// more than in the wrap unit's text of the same name.
constexpr const char* FIRST_ERROR_CAPTURE_REG_HAS_ERRORS =
    "%s: First Error Capture Reg. has errors reported for: network %d, plane %d, frame "
    "%d, uid %d, chip %d (riser slot %d, port %d)";
// Twelve ints follow the name, six for each end: network, plane, frame, uid, riser slot, riser
// port. Because the halves look alike, a value left out of the first half moves the second half by
// one, and the line still looks plausible.
constexpr const char* HARDWARE_PORT_SELF_TEST_FAILED_ON =
    "%s: Hardware Port Self Test Failed on the link from: network %d, plane %d, frame %d, "
    "uid "
    "%d, riser slot %d, riser port %d to: network %d, plane %d, frame %d, uid %d, riser "
    "slot "
    "%d, riser port %d";
// Shortened with a period to 12 characters, the length of the other padded entry names. The full
// "Line Continuity" would be 15 characters long.
constexpr const char* LINE_CONTIN = "Line Contin.";
// The mask prints in decimal here, and the route needs eight separate bytes between the port and
// the data selector. Together with test, count, mask and port that makes thirteen values after the
// name.
constexpr const char* CALLING_VERIFYLINKDATA_LOC_ID_TEST_COUNT =
    "%s: Calling VerifyLinkData(loc_id, test =%d, count =%d, mask =%d, port =%d, route "
    "=0x%02x%02x%02x%02x %02x%02x%02x%02x , data =%d)";
constexpr const char* VERIFY_LINK_OPERATION_FAILED_RC = "%s: Verify Link operation failed, rc = %d";
constexpr const char* CHECKING_THE_RESULTS_RECEIVED_FROM_THE =
    "Checking the results received from the CSP. The command ended at %s. It took %f seconds";
// The ends are described differently: frame, cage and adapter for the near one, then frame, uid,
// riser slot and riser port for the far one. Seven ints in all and no name in front.
constexpr const char* VERIFYLINKDATA_FAILED_FROM_FRAME_CAGE_ADAPTER =
    "VerifyLinkData Failed from: frame %d, cage %d, adapter %d, to: frame %d, uid %d, riser "
    "slot "
    "%d, riser port %d";

// Clean-up: diagnostic state cleared, statuses restored.
constexpr const char* FN_LINE_CONTIN_CLEANUP_PHASE = "lineContinCleanupPhase";
// Five location values follow the name, then the link state and the chip state, in that order.
// Both states are plain numbers, so a swapped pair can't be noticed from the line itself.
constexpr const char* RESTORING_LINK_STATE =
    "%s: Restoring device db state: network %d plane %d frame %d uid %d port %d - to %d "
    "link state, %d chip state.";
// For a restore of the chip's state alone: it has neither port nor link state, so five ints follow
// the name and not seven.
constexpr const char* RESTORING_CHIP_STATE =
    "%s: Restoring device db state: network %d plane %d frame %d uid %d - to %d chip state.";
constexpr const char* FAILED_RESTORE_CHIP =
    "%s: Failed to put component into diag state: network %d plane %d frame %d uid %d "
    "chip %d";

}  // namespace linecont_text

// Extended data, service-processor tables, ports, LEDs, identity and the log files
// (utilities.cpp).
namespace diagutil_text {

// The source name and version every trace line of the unit carries.
constexpr const char* SOURCE_FILE = "vnm_diag/utilities";
constexpr const char* SOURCE_VERSION = "1.10";

// Entity names of the chip reads, port changes and LED requests.
constexpr const char* FN_GET_EXT_SOFTWARE_DATA = "getExtSoftwareData";

// A service-processor table request's replies.
constexpr const char* OPENREADTABLE_REPLY_RC = "%s: OpenReadTable Reply rc = %d.";
// Promises another attempt, so it suits a path that does try again. The final failure has its own
// text, "Bad message return code", without that promise.
constexpr const char* RECEIVED_A_BAD_RETURN_CODE_WILL_RETRY =
    "%s: Received a bad return code %d. Will retry.";
// Ends with a newline, while the almost identical text for the read step does not. The two are
// separate constants for that reason and shouldn't be merged.
constexpr const char* BAD_MESSAGE_RETURN_CODE_RECEIVED = "Bad message return code = %d received\n";
constexpr const char* READTABLEENTRIES_REPLY_RC = "%s: ReadTableEntries Reply rc = %d";
// The count of bad codes comes first and the code itself last: "Received 3 bad return code(s): 8"
// means three failures with code 8, not eight with code 3.
constexpr const char* RECEIVED_BAD_RETURN_CODES = "%s: Received %d bad return code(s): %d";
constexpr const char* BAD_MESSAGE_RETURN_CODE_RECEIVED_READ =
    "Bad message return code = %d received";
constexpr const char* CLOSETABLEENTRIES_REPLY_RC = "%s: CloseTableEntries Reply rc = %d";
constexpr const char* RECEIVED_BAD_RETURN_CODE = "%s: Received bad return code %d";
constexpr const char* DIAGS_BAD_MESSAGE_RETURN_CODE = "Diags: Bad message return code = %d";

// A service-processor table read and its fields.
constexpr const char* FN_GET_SMAFILE = "getSMAfile";
constexpr const char* FILE_OPENED = "%s: File opened.";
constexpr const char* FILE_SIZE_0 = "%s: File size = 0.";
// Adds the file's id, which the trace text above leaves out. It prints in hex without a 0x, so id
// 18 appears as "File ID 12".
constexpr const char* FILE_SIZE_0_FOR_FILE_ID = "File size = 0 for File ID %x";
constexpr const char* FILE_SIZE = "%s: File size %d.";
constexpr const char* BYTE_COUNT_0 = "%s: Byte Count = 0";
// The field lines take four single bytes for a 32-bit field, printed in the order passed. The
// labels are padded to 14 characters so that the equals signs fall into one column. A new label
// should be padded in the same way.
constexpr const char* SMA_CHIP_ID_0X = "SMA Chip ID   = 0x%02x%02x%02x%02x.";
constexpr const char* TEST_TYPE_0X = "Test Type     = 0x%02x%02x%02x%02x.";
constexpr const char* OVERRIDE_FLAG_0X = "Override Flag = 0x%02x%02x%02x%02x.";
constexpr const char* PORT_NUMBER_0X = "Port Number   = 0x%02x%02x%02x%02x.";
constexpr const char* EXECUTED_NMBR_0X = "Executed Nmbr = 0x%02x%02x%02x%02x.";
constexpr const char* ROUTE_INFO_0X = "Route Info    = 0x%02x%02x%02x%02x %02x%02x%02x%02x.";
// Takes 24 single bytes, shown as three blocks of eight with a 0x at the start of each block.
// Fewer arguments than conversions is undefined behaviour, so a shorter pattern has to be filled
// up before it is printed.
constexpr const char* DATA_PATTERN_0X =
    "Data Pattern  = 0x%02x%02x%02x%02x %02x%02x%02x%02x   0x%02x%02x%02x%02x %02x%02x%02x%02x   "
    "0x%02x%02x%02x%02x %02x%02x%02x%02x.";
constexpr const char* EXPECTED_DATA_0X =
    "Expected Data = 0x%02x%02x%02x%02x %02x%02x%02x%02x   0x%02x%02x%02x%02x %02x%02x%02x%02x   "
    "0x%02x%02x%02x%02x %02x%02x%02x%02x";
// Has the same layout as the expected data line, down to the width of the label, so a differing
// byte stands directly beneath its counterpart. Changing the spacing of one line means changing
// the other.
constexpr const char* ACTUAL_DATA_0X =
    "Actual Data   = 0x%02x%02x%02x%02x %02x%02x%02x%02x   0x%02x%02x%02x%02x %02x%02x%02x%02x   "
    "0x%02x%02x%02x%02x %02x%02x%02x%02x";
// This label is longer than the 14 characters of the others, so its equals sign stands outside
// their column.
constexpr const char* NUMBER_COMPLETED_0X = "Number Completed = 0x%02x%02x%02x%02x.";

// A table close.
constexpr const char* FN_CLOSE_TABLE = "closeTable";
// The id is padded to eight hex digits here, while the empty-file text prints it bare. Id 18 is
// "0x00000012" in this line and "12" in that one, which matters when searching a log for both.
constexpr const char* INVALID_FILE_ID_0X = "%s: Invalid file ID 0x%08x.";

// Entity names of the chip reads, port changes and LED requests.
constexpr const char* FN_ENABLE_PORT = "enablePort";
constexpr const char* FN_DISABLE_PORT = "disablePort";
constexpr const char* FN_FLASH_LED = "flashLED";
constexpr const char* FN_STOP_FLASH_LED = "stopFlashLED";

// The identity getters.
constexpr const char* ENTITY_ID = "123-1234#1234";

// The diagnostic log and summary files: place, names, separator and trim banners.
constexpr const char* SEPARATOR =
    "===============================================================\n";
// There is no slash at the end, so one has to be added between the directory and a file name, as
// in "/var/vyt/log/VNM_Diag.log".
constexpr const char* LOG_DIR = "/var/vyt/log";
// The suffix brings its own dot and is appended to the whole name: "VNM_Diag.log" becomes
// "VNM_Diag.log.old", and the .log stays.
constexpr const char* OLD_SUFFIX = ".old";
constexpr const char* VNM_DIAG_LOG = "VNM_Diag.log";
// Six ints fill the date and the time, and the newline is included. %02d pads but never cuts: a
// raw tm_year of 124 would print as "124", so reduce the year to two digits first. The month in a
// struct tm counts from 0 and needs 1 added.
constexpr const char* VNM_DIAG_THREAD_LOG_FILE_TRIMMED =
    "%02d/%02d/%02d %02d:%02d:%02d VNM_Diag thread log file trimmed.\n";
constexpr const char* DIAGSUMMARY_LOG = "DiagSummary.log";
// Takes the same six values as the log file's banner, so one broken-down time can serve both. The
// word "summary" is what tells the two banners apart.
constexpr const char* VNM_DIAG_THREAD_SUMMARY_FILE_TRIMMED =
    "%02d/%02d/%02d %02d:%02d:%02d VNM_Diag thread summary file trimmed.\n";

}  // namespace diagutil_text
