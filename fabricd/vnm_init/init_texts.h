// Every fixed text of the initialisation log's shared routines.
#pragma once

namespace init_text {

// The format supplies the line end, so the text passed in should carry none, or an empty line
// follows. Texts such as main_text::NUM_CONN_BEGIN already open with "SYSEVENT:" and would show
// the word twice if sent through here.
constexpr const char* SYSEVENT = "SYSEVENT: %s\n";
// Six ints, each padded to at least two digits but not cut: a year passed as 2004 prints all four
// digits, so it has to be reduced to 04 first. It ends in a space and has no newline, so the
// message continues on the same line.
constexpr const char* TSTAMP = "%02d/%02d/%02d %02d:%02d:%02d ";
// %d takes an int, so a container's size() has to be converted before it is passed.
// mpregs_text::SCOM_SIZE holds the same words; a log search that relies on them depends on both.
constexpr const char* SCOM_SIZE = "SCOM vector size  = %d\n";
// Seven values, the last two 64 bits wide. %.16llx needs unsigned long long arguments and fills up
// with zeros, so 0x28840 prints as 0000000000028840. An int passed there would misplace the
// arguments behind it, which is undefined behaviour.
constexpr const char* SCOM_ROW =
    "isValid %02x cmd %02x chipSelectMode %02x chipID %08x SCOMaddr %08x data %.16llx dataMask "
    "%.16llx\n";
// The mask is printed with at least four hex digits, so 3 appears as 0003, and a value above ffff
// is printed in full. The endpoint list is a single string argument, so the caller has to build it
// in a terminated buffer beforehand.
constexpr const char* DCA_SCRATCH =
    "DCA scratchpad data for frame %d cage %d: nw %d plane %d scn_low %d switch_num %d epmask "
    "%.4x eps: %s\n";
// A shared table's mutex refused a lock (its holder asked again).
constexpr const char* LOCK_FAILED = "%s: lock failed, rc %d\n";

}  // namespace init_text

// CEC download-window table.
namespace cec_text {
// The arguments are function name, frame, cage, state name and count. END_WINDOW takes the same
// ones but has a comma before use_count, so a log search for both has to allow for it.
constexpr const char* BEGIN_WINDOW = "%s: for f%d-%d state %s use_count %d\n";
constexpr const char* END_WINDOW = "%s: for f%d-%d state %s, use_count %d\n";
constexpr const char* NEW_STATE = "%s: for f%d-%d new state %s\n";
// The response type is a string here, such as BEGIN_DOWNLOAD or END_DOWNLOAD below. Together with
// STATE_ON_EXIT it shows the state before and after a response.
constexpr const char* WINDOW_RESPONSE = "%s: f%d-%d response_type %s state on entry %s\n";
constexpr const char* STATE_ON_EXIT = "%s: f%d-%d  state on exit %s\n";
// The type is printed as a number, unlike in WINDOW_RESPONSE, because a type that is not
// recognized has no name to print.
constexpr const char* BAD_RESPONSE = "%s: f%d-%d Error - unrecognized response type %d\n";
constexpr const char* CHANGE_STATE = "%s: change state for f%d-%d to %s\n";
constexpr const char* BEGIN_DOWNLOAD = "CSP_BEGINDOWNLOAD";
constexpr const char* END_DOWNLOAD = "CSP_ENDDOWNLOAD";
// Nine names for the positions 0 to 8, so the order is part of the meaning: 3 is the wait during
// CEC boot and 7 the wait after it. A state inserted in the middle must be inserted at the same
// place here. The list does not match cspinit_text::CEC_STATE_NAMES: position 4 is an open
// download window here and TABLES_LOCKED there. An index must be checked against the range before
// use.
constexpr const char* STATE_NAMES[] = {"Unknown",
                                       "Pre-IPL",
                                       "Smas Configured",
                                       "Waiting for DownloadWindow Response during CEC boot",
                                       "IPL Download Window Open",
                                       "Tables Locked",
                                       "IPL Ready",
                                       "Waiting for DownloadWindow Response after CEC boot",
                                       "Post-IPL Download Window Open"};
}  // namespace cec_text

// Async sequence tracking.
namespace async_text {
// The text states both the comparison and its result, so it fits just the branch that returns
// true: 5 against 9 prints "seqNo 5 < 9, return true". The numbers are decimal here, while
// dcaasync_text::HANDLED prints sequence numbers in hex, so 26 here is 1a there.
constexpr const char* STALE = "AsyncIsStale: seqNo %d < %d, return true\n";
}  // namespace async_text

// Time-of-day master and backup service list.
namespace mss_text {
constexpr const char* SELECT = "MSSselect: mss list size %d candidate list size %d\n";
constexpr const char* LIST_HEAD = "%s: MSS list (size %d):\n";
// The master flag is printed as a number, and a bool passed here is promoted to int and shows as 0
// or 1. The status is a string, such as one of STATUS_NAMES below, not the status number itself.
constexpr const char* LIST_ROW = "\tFrame %d cage %d id %d is_master %d status %s\n";
constexpr const char* CANDIDATES_HEAD = "Size of MSS candidate list: %d\n";
constexpr const char* CANDIDATE_ROW = "Frame %d cage %d\n";
// Four names for positions 0 to 3. Position 0 is FUNCTIONAL, so a status that was merely zeroed
// reads as functional in the log and not as unknown.
constexpr const char* STATUS_NAMES[] = {"FUNCTIONAL", "NONFUNCTIONAL", "UPDATE_PENDING",
                                        "REUSEABLE"};
}  // namespace mss_text

// Topology: planes, recognition, board roles, miswires and networks.
namespace topo_text {
// A fixed literal, so it does not vary with the build directory as __FILE__ can, and it does not
// follow when a source is moved or renamed.
constexpr const char* SOURCE_FILE = "fabricd/vnm_init/Topology";
constexpr const char* SOURCE_VERSION = "1.21";
// The class name is spelled out, which __func__ would not give; it yields the bare function name.
// Formats that already contain "VNM_Init::" before their %s need the bare name instead, or the
// class is printed twice.
constexpr const char* GUESS_TOP = "VNM_Init::guessTop";
constexpr const char* ID_NETWORKS = "VNM_Init::idNetworks";
// The event is spelled NumNsbIsb here and NUM_NSB_ISB in the Begin and Finish log lines below, so
// a search for one spelling misses the other.
constexpr const char* NUM_NSB_ISB_EVENT = "NumNsbIsb";
constexpr const char* NET_TOPO_INFO_EVENT = "NetTopoInfo";
// The precision comes from the argument list: first an int length, then the pointer. Length 4 with
// "abcdef" prints "abcd". At most that many bytes are read, so a fixed-size field without a
// terminator can be printed. A size_t length must be converted to int.
constexpr const char* HOST_NAME = "%.*s";
constexpr const char* FINDCONNECTEDCOMPONENTS_GETLINKENTRY_FAILURE_FRAME =
    "VNM_Init::findConnectedComponents - getLinkEntry failure for frame %d cage %d chip %d port "
    "%d, rc = %d \n";
constexpr const char* FINDCONNECTEDCOMPONENTS_GETLINKENTRY_FAILURE_NBR =
    "VNM_Init::findConnectedComponents - getLinkEntry failure for frame %d cage %d chip %d port "
    "%d, rc = %d\n";
constexpr const char* FINDCONNECTEDCOMPONENTS_SETPLANEID_FAILURE_FRAME =
    "VNM_Init::findConnectedComponents - setPlaneID failure for frame %d cage %d chip %d port %d, "
    "rc = %d\n";
// The link table listing as a whole failed here, so there is no port to name and the return code
// is the sole argument, unlike in the getLinkEntry failures above.
constexpr const char* FINDCONNECTEDCOMPONENTS_LISTLINKTBLENTRY_FAILURE =
    "VNM_Init::findConnectedComponents - ListLinkTblEntry failure, rc = %d\n";
// The %s stands directly before "VNM_Init" without a separator, so the string passed in must bring
// its own trailing space, as a time stamp built with init_text::TSTAMP does. An empty string
// simply leaves the prefix out.
constexpr const char* SVNM_FINDCONNECTEDCOMPONENTS_IDENTIFYING_SWITCH =
    "\n%sVNM_Init::findConnectedComponents - Identifying switch components\n";
// The log describes two passes: new boards in planes already known, then new planes under
// NOW_CHECK_ANY_NEW. The words "First" and "Now" hold just as long as the passes keep this order.
constexpr const char* FIRST_CHECK_NEW_BOARD =
    "     First check for a new board(s) in an old plane(s)\n";
// The three plane ids at the end are the current one, the link entry's own and the neighbor
// entry's, in that order. Seeing them side by side shows whether the two ends of a link agree.
constexpr const char* PROCESSING_FRAME_CAGE_CHIP =
    "\tProcessing frame %d cage %d chip %d port %d plane_id=%d linkentry.plane_id=%d "
    "nbrentry.plane_id=%d\n";
constexpr const char* ADDING_SWITCH_FRAME_CAGE =
    "\t   Adding switch in frame %d cage %d to plane %d\n";
// The plane comes first and the location after it, the reverse of NEW_PLANE_FRAME_CAGE below. All
// five arguments are ints, so a wrong order compiles and just prints wrong numbers.
constexpr const char* SETTING_PLANE_ID_FRAME =
    "\t\t -Setting plane_id to %d   for frame %d cage %d chip %d port %d\n";
constexpr const char* NOW_CHECK_ANY_NEW = "\n     Now check for any new plane(s)\n";
constexpr const char* NEW_PLANE_FRAME_CAGE =
    "\t   New plane for frame %d cage %d chip %d port %d plane_id=%d\n";
constexpr const char* RETURNING_PLANECOUNT = "\n\tReturning planecount of %d\n";
constexpr const char* SEEKPLANEMISWIRES_ENTRY_NOT_FOUND =
    "\n     VNM_Init::seekPlaneMiswires -  Entry not found in link table:  Board=%d, Chip=%d, "
    "Port=%d\n";
// SEEKPLANEMISWIRES_CANNOT_SET_EXPECTED reports the same kind of failure in other words. Keeping
// the wordings different lets the log tell the two reports apart.
constexpr const char* SEEKPLANEMISWIRES_CANNOT_SET_EXP =
    "\n     VNM_Init::seekPlaneMiswires - Cannot set exp_nbr in the link table, rc = %d\n";
constexpr const char* RECOGNIZETOPOLOGIES = "\nVNM_Init::recognizeTopologies\n";
constexpr const char* NO_COMPONENTS_PROCESS_NUM =
    "     No components to process:  num_components = %d\n";
constexpr const char* RECOGNIZING_TOPOLOGY_COMPONENT_NUMBER =
    "     Recognizing topology for component number %d, \tNumber of  bds = %d\n";
constexpr const char* FAILED_ON_INITIAL_TOPOLOGY = "     failed on initial topology guess\n";
constexpr const char* INITSWCHARRAYS_INITIALIZING_SWITCH_ARRAYS =
    "\n     VNM_Init::initSwchArrays - Initializing switch arrays\n";
constexpr const char* GETACTUALS_ASSEMBLING_DSWITCH_CONNECTION =
    "\n     VNM_Init::getActuals - Assembling dswitch connection actuals for plane number %d\n";
constexpr const char* FOR_PLANE_NUMBER_NUMBER =
    "\tFor plane number %d, \t number of switches = %d\n";
constexpr const char* FOR_VALID_LINKS = "\t\t       For Valid Links\n";
constexpr const char* SWPORT_NEIGHBOR = "\t\t    SwPort \t\t  Neighbor\n";
// The letters stand above the last digit of each %2d field in the rows, at columns 1, 4, 7 and 10
// after the tabs. A value of three digits or more pushes the rest of its row to the right.
constexpr const char* B_C_P_V = "\t\t B  C  P  V\t\t B  C  P  V\n";
constexpr const char* VALID_LINKS_RULE = "\t\t -  -  -  -\t\t -  -  -  -\n";
constexpr const char* INVALID_NEIGHBOR = "\t\tInvalid neighbor for b=%2d c=%2d p=%2d\n";
// First half of a row, without a newline: 3, 2, 14 and 1 print as " 3  2 14  1 ".
// VALID_LINK_NEIGHBOR adds the other half and ends the line, so anything logged between the two
// lands inside the row.
constexpr const char* VALID_LINK_PORT = "\t\t%2d %2d %2d %2d ";
constexpr const char* VALID_LINK_NEIGHBOR = "\t\t%2d %2d %2d %2d\n";
constexpr const char* NEIGHBOR_HEAD = "\t\t SwPort  \tNeighbor\n";
constexpr const char* B_C_P_B = "\t\t B  C  P \t B  C  P \n";
constexpr const char* NEIGHBOR_RULE = "\t\t -  -  - \t -  -  - \n";
// These are plain %d fields, not the %2d of the valid-links table. The columns stay under the B C
// P heading for one-digit values; a port of 12 moves what follows by one place.
constexpr const char* NEIGHBOR_ROW = "\t\t %d  %d  %d \t %d  %d  %d\n";
constexpr const char* GUESSTOP_MAKING_TOPOLOGY_ESTIMATE =
    "\n     VNM_Init::guessTop - Making topology estimate for %d boards\n";
constexpr const char* INVALID_NUMBER_BOARDS = "\t\tInvalid number of boards:   %d\n";
// The NSB count comes first and the ISB count second, so 8 and 4 print "8NSB -  4ISB".
// W_ISB_COUNT_NSB further down takes them the other way round, and the compiler cannot notice a
// swap of two ints.
constexpr const char* CURRENT_TOPOLOGY_HYPOTHESIS_DNSB =
    "\tCurrent topology hypothesis:  %dNSB -  %dISB\n";
// Begin and Finish texts bracket the logging of one system event. A Begin without its Finish
// points to a logging step that did not end normally. The last argument is a source line number,
// such as __LINE__ gives.
constexpr const char* BEGIN_LOG_NUM_NSB_ISB =
    "%s: Begin Log the system event NUM_NSB_ISB at line %d\n";
constexpr const char* FINISH_LOG_NUM_NSB_ISB =
    "%s: Finish Log the system event NUM_NSB_ISB at line %d\n";
constexpr const char* BUILDTHEO_DERIVING_THEORETICAL_CONNECTIONS =
    "\n     VNM_Init::buildTheo - Deriving theoretical connections for %d boards\n";
constexpr const char* UPDATEDBS_UPDATING_DB_INFO =
    "\n     VNM_Init:updateDBs - Updating DB info for plane number %d:  %d boards\n";
// Four values are filled in: frame, cage, plane and switch number. The "0/2" after the plane is
// literal text, so the type has no argument here; adding one would shift the switch number out of
// its place.
constexpr const char* SETTING_PLANE_TYPE_SWITCH =
    "\tSetting plane #, type and switch # for F%2d - C%2d   to   P%d 0/2 S%d\n\n";
constexpr const char* FAILURE_SETTING_PLANE_CHIPLOC =
    "\t\tFailure in setting plane # = %d \n\t\t\tfor chipLoc = %d - %d\n\n";
// Type and number come first, then the two location values. The break inside the text puts the
// location on a second line, so a line-based search finds the failure without its place.
constexpr const char* FAILURE_SETTING_TYPE_NUM =
    "\t\tFailure in setting type, num = %d - %d\n\t\t\tfor chipLoc = %d - %d\n\n";
constexpr const char* MEASISB = "\t\t\tmeasISB( %d, %d, %d )\n";
constexpr const char* MEASISB_PORT = "\t\t\tc=%d, p=%d, val=%d )\n";
constexpr const char* MEASNSB = "\t\t\tmeasNSB( %d, %d, %d )\n";
constexpr const char* MEASNSB_ISB = "\t\t\ti= %d, b = %d, val = %d \n";
constexpr const char* IDISBS_IDENTIFYING_ISBS_BOARDS =
    "\n     VNM_Init::idISBs - Identifying the ISBs in %d boards\n";
// ISB count before NSB count, opposite to CURRENT_TOPOLOGY_HYPOTHESIS_DNSB. The text spans two
// lines of the log.
constexpr const char* W_ISB_COUNT_NSB = "\t\tw/ ISB_count = %d,\n\t\t & NSB_count = %d\n";
constexpr const char* IVAL = "\t\tival[%d][%d] = %d\n";
// Five values: the three indices k, i and b, then the two table entries they select. The index
// names in the text are literal, so the values must be passed in exactly this order to be read
// correctly.
constexpr const char* K_IVAL_BA = "\t\tk = %d, i = %d, b = %d, ival[i][b] = %d, BA[i] = %d\n";
constexpr const char* SETTING_BA_SWCH_NUM = "\t\tSetting BA[%d] = %d and swch[%d].num = %d\n";
constexpr const char* ISB_IS_MISSING = "\t\tISB %d is missing\n";
// Gives the number of ISBs not found and says that the computation is repeated, so it belongs to
// the path that goes round again. ISB_SUMMARY_MISSING words the same condition for the final
// summary.
constexpr const char* ISB_MISSING_RECOMPUTE = "\t\t%d ISB(s) missing -- recompute\n";
constexpr const char* ISB_SUMMARY = "\tISB summary:\n";
constexpr const char* ISB_SUMMARY_MISSING = "\t\tISB %d  is missing\n";
// Maps a logical ISB number to the actual one found for it: 2 and 5 print "ISB 2  is actual 5".
constexpr const char* ISB_IS_ACTUAL = "\t\tISB %d  is actual %d\n";
constexpr const char* IDNSBS_IDENTIFYING_NSBS_BOARDS =
    "\n     VNM_Init::idNSBs - Identifying the NSBs in %d boards\n";
constexpr const char* DEFAULT_ISB_CASE = "\t\t default ISB case\n";
constexpr const char* ENUF_BDS = "\t\tenuf = %d, and #bds = %d\n";
constexpr const char* NVAL = "\t\tnval[%d][%d] = %d\n";
// Takes a second value after the NSB number, unlike ISB_IS_MISSING, which has just one. The two
// formats are therefore not interchangeable, although they read alike.
constexpr const char* NSB_IS_MISSING = "\t\tNSB %d is missing:  %d\n";
constexpr const char* NSB_MISSING_RECOMPUTE = "\t\t%d NSB(s) missing -- recompute\n";
constexpr const char* BOARD_SUMMARY = "\tBoard summary:\n";
constexpr const char* BOARD_IS_MISSING = "\t\tBoard %2d  is missing\n";
// Besides the actual board this gives its place: 3, 1, 2 and 14 print "Board  3  is actual 1", a
// tab and " (F 2 - C14)". The %2d fields keep one- and two-digit numbers aligned across the
// summary.
constexpr const char* BOARD_IS_ACTUAL_F = "\t\tBoard %2d  is actual %d\t (F%2d - C%2d)\n";
constexpr const char* SEEKPLANEMISWIRES_CHECKING_SWITCH_SWITCH =
    "\n     VNM_Init::seekPlaneMiswires - Checking for switch-to-switch miswires\n";
constexpr const char* BA_BAI_BA = "\tb=%d  BA[b]=%d  BAi[BA[b]]=%d\n";
constexpr const char* SWCH_BA_CHIP_PORT = "\t\tswch[BA[%d]].chip[%d].port[%d].nbr_bd = %d\n";
// Head of a miswire report that is made of several texts, each starting with an empty line. One of
// the two "expected" texts, the "actual" text and the "In turn" and "connects to" pair supply the
// remaining lines.
constexpr const char* MIS_WIRE_NSB =
    "\n     Mis-wire for Switch %d, Chip %d, port %d:  frame %d cage %d, C%d-T%d\n";
// Used where the expected board does not exist, so it takes three values. EXPECTED_NSB_PORT takes
// five, with the C and T numbers; the argument list has to change along with the choice of format.
constexpr const char* EXPECTED_MISSING_BOARD =
    "\n         expected  Switch %d, Chip %d, port %d:  (missing board)\n";
constexpr const char* EXPECTED_NSB_PORT =
    "\n         expected  Switch %d, Chip %d, port %d:  C%d-T%d\n";
constexpr const char* ACTUAL_NSB_PORT =
    "\n           actual  Switch %d, Chip %d, port %d:  C%d-T%d\n";
// Half of a pair: this names a port, and CONNECTS_SWITCH_CHIP_PORT names what that port is
// connected to. Both have the same five arguments, so reading one without the other says nothing
// about the link.
constexpr const char* IN_TURN_SWITCH_CHIP =
    "\n          In turn  Switch %d, Chip %d, port %d:  C%d-T%d\n";
constexpr const char* CONNECTS_SWITCH_CHIP_PORT =
    "\n      connects to  Switch %d, Chip %d, port %d:  C%d-T%d\n";
// After the frame comes a value labelled uid, where most other texts have the cage. The seven
// values are all ints.
constexpr const char* NTWK_PLANE_TYPE_FRAME =
    "\tntwk %d plane %d type %d frame %d uid %d chip %d port %d\n";
constexpr const char* SEEKPLANEMISWIRES_CANNOT_SET_EXPECTED =
    "\n     VNM_Init::seekPlaneMiswires - Cannot set expected neighbor in the link table, rc = "
    "%d\n";
constexpr const char* BA_NBR_BD_BOTH =
    "\t\tb = %d,  BA[b] = %d, nbr_bd = %d, both = %d, BA[both] = %d\n";
// The ISB report carries frame and cage in each of its three texts, seven values in all. The NSB
// "expected" and "actual" texts take five. Using an ISB format with an NSB argument list would
// read arguments that were not passed, which is undefined.
constexpr const char* MIS_WIRE_ISB =
    "\n     Mis-wire:\n                   Switch %d, Chip %d, port %d:  Frame %d Cage %d, "
    "C%d-T%d\n";
constexpr const char* EXPECTED_ISB_PORT =
    "\n         expected  Switch %d, Chip %d, port %d:   Frame %d Cage %d, C%d-T%d\n";
constexpr const char* ACTUAL_ISB_PORT =
    "\n           actual  Switch %d, Chip %d, port %d:  Frame %d Cage %d, C%d-T%d\n";
constexpr const char* NO_SWITCH_SWITCH_MIS = "\tNo switch-to-switch mis-wires!\n\n";
constexpr const char* BEGIN_LOG_NET_TOPO_INFO =
    "%s: Begin Log the system event NET_TOPO_INFO at line %d\n";
constexpr const char* FINISH_LOG_NET_TOPO_INFO =
    "%s: Finish Log the system event NET_TOPO_INFO at line %d\n";
// As with the component search heading, the leading string is joined directly to the text and must
// end in its own space.
constexpr const char* SVNM_IDNETWORKS_IDENTIFYING_NETWORKS =
    "\n%sVNM_Init:idNetworks - Identifying the networks\n";
// The number found comes first and the limit second: nine planes against a limit of eight print
// "too many planes: 9, at most 8".
constexpr const char* IDNETWORKS_TOO_MANY_PLANES =
    "VNM_Init::idNetworks - too many planes: %d, at most %d\n";
constexpr const char* IDNETWORKS_LISTLINKTBLENTRY_FAILURE =
    "VNM_Init::idNetworks - ListLinkTblEntry failure, rc = %d\n";
constexpr const char* IDNETWORKS_GETLINKENTRY_FAILURE_FRAME =
    "VNM_Init::idNetworks - getLinkEntry failure for frame %d cage %d chip %d port %d, rc = %d \n";
constexpr const char* NO_ADAPTERS_ATTACHED_SWITCH = "\tNo adapters attached to switch\ni\n";
constexpr const char* FOR_J_VOTE = "\tFor i,j = %d,%d \t vote = %d\n";
constexpr const char* CHIP_ATTACH_SUMMARY = "\n\tChip attach summary:\n";
// The case of an adapter chip without any timed link to a switch. It has no winner to report, so
// the chip number is the one argument.
constexpr const char* FOR_ADAPTER_CHIP_NO =
    "\t   For adapter chip %d, no adapter is timed to a switch\n";
// The plane of an adapter chip is settled by votes: the arguments are chip, winning plane and the
// votes that plane got. The individual tallies appear through FOR_J_VOTE, so a surprising winner
// can be traced back to them.
constexpr const char* FOR_ADAPTER_CHIP_WINNING =
    "\t   For adapter chip %d, winning  plane = %d with a vote count of %d\n";
// Starts with a newline and ends without one, so the next text has to open a new line itself.
// CURRENT_ORDERING_PAIRS does.
constexpr const char* SWAPPING_WITH_MAXI = "\n\tSwapping i=%d with maxi=%d";
// Opens a line that PAIR_POSITION continues, one number per pair, and LINE_END closes. Leaving out
// LINE_END would run the next message into the list.
constexpr const char* CURRENT_ORDERING_PAIRS = "\n\tCurrent ordering of pairs:  ";
constexpr const char* PAIR_POSITION = "%d  ";
constexpr const char* LINE_END = "\n";
constexpr const char* NETWORK_ASSIGNMENTS = "\n\tNetwork assignments:\n";
// The plane and the plane_id are different numbers: the plane_id names the component the setting
// is made for, and network and plane are what it is given. The order is network, plane, plane_id.
constexpr const char* SETTING_NETWORK_PLANE_PLANE =
    "\t\tSetting:  network to %d,  and plane to %d \t for plane_id %d\n";
constexpr const char* USING_EXISTING_NETWORK = "\t\tUsing existing network  %d\n";
// The two answers are flags printed as numbers, 0 for no; a bool is promoted to int and fits %d.
constexpr const char* PLANE_FIRST_PLANE_USED =
    "\t\tPlane = %d, first plane used?: %d, second plane used?: %d\n";
constexpr const char* ADAPTER_PLANE_PARTNER_PLANE =
    "\t   Adapter = %d, plane = %d,  partner plane = %d\n";
constexpr const char* NTWK_PLANEUSED_SET = "\t\tNtwk = %d, PlaneUsed set to %d\n";
constexpr const char* SEEKADAPTERMISWIRES_CHECKING_ADAPTER_SWITCH =
    "\n     VNM_Init:seekAdapterMiswires - Checking for adapter-to-switch mis-wires\n";
constexpr const char* SEEKADAPTERMISWIRES_LISTLINKTBLENTRY_FAILURE =
    "VNM_Init::seekAdapterMiswires - ListLinkTblEntry failure, rc = %d\n";
constexpr const char* SEEKADAPTERMISWIRES_GETLINKENTRY_FAILURE_FRAME =
    "VNM_Init::seekAdapterMiswires - getLinkEntry failure for frame %d cage %d chip %d port %d, rc "
    "= %d \n";
// Reports the place of the adapter, with the H and Q numbers last. EXPECTED_PLANE_ACTUAL_PLANE
// adds the reason as a second text: the expected plane first, the actual one second.
constexpr const char* MIS_WIRE_ADAPTER_FRAME =
    "\n     Mis-wire of adapter %d, in Frame %d, Cage %d:  H%d-Q%d\n";
constexpr const char* EXPECTED_PLANE_ACTUAL_PLANE =
    "\n                expected Plane %d, actual Plane %d\n";
constexpr const char* NO_ADAPTER_SWITCH_MIS = "\tNo adapter-to-switch mis-wires!\n";
constexpr const char* SANITYCHECK_CHECKING_MSS_AVAILABILITY =
    "\n     VNM_Init:sanityCheck - Checking for MSS availability\n";
// The search for time-of-day candidates is preceded by a check whether it is worthwhile. Its
// outcome is either NO_DELAYING_TOD_CANDIDATE or YES_WE_SHALL_LOOK, so these two exclude each
// other for one check.
constexpr const char* FIRST_SEE_IF_WORTH = "\n\tFirst see if worth looking\n";
constexpr const char* NUMBER_GOOD_PLANES = "\t   Number of good planes = %d\n";
// The part comes before the whole: 1 and 2 print "(1 of 2)". It explains a delayed search, since
// planes without physical endpoints leave nothing to connect a candidate to.
constexpr const char* NOT_ALL_PLANES_HAVE =
    "\t   Not all planes (%d of %d) have physical endpoints yet \n";
constexpr const char* NO_DELAYING_TOD_CANDIDATE = "\tNo, delaying TOD Candidate Search\n";
constexpr const char* YES_WE_SHALL_LOOK = "\tYes, we shall look\n";
constexpr const char* SANITYCHECK_LISTLINKTBLENTRY_FAILURE =
    "VNM_Init:sanityCheck - ListLinkTblEntry failure, rc = %d\n";
constexpr const char* DEVICES_LIST = "\t%d devices in list\n";
constexpr const char* CHECKING_ADAPTER_CONNECTIONS = "\t\t\tChecking adapter connections\n";
constexpr const char* FRAME_CAGE_CHIP_PORT = "\t\t\tFrame Cage Chip port \tplane_id\n";
constexpr const char* PROCESSING_F_CHIP_TYPE =
    "\t\t\t processing f%2d-%2d chip %d type %d port %d\n";
// Five columns, in the order the FRAME_CAGE_CHIP_PORT heading gives: frame, cage, chip, port and
// plane_id. CEC_ALSO_ROW has the same five for further rows of the CEC, so both must change
// together if a column is added.
constexpr const char* STARTING_CEC = "\n\tStarting  CEC\t   %d    %d    %d    %d\t   %d\n";
constexpr const char* CEC_ALSO_ROW = "\t  and       \t   %d    %d    %d    %d\t   %d\n";
// No newline here: ATTACHED_PLANES_OUT_POSSIBLE goes on with a tab and ends the line with the
// verdict's numbers, the attached planes first and the possible ones second.
constexpr const char* CHECK_CURRENT_CEC = "\t\tCheck current CEC:  ";
constexpr const char* ATTACHED_PLANES_OUT_POSSIBLE = "\t%d attached planes out of %d possible\n";
constexpr const char* CANDIDATE = "\t\t\tCANDIDATE!\n";
constexpr const char* MSS_CANDIDATE_CHECKING_COMPLETE = "\n\tMSS candidate checking complete\n\n";
}  // namespace topo_text

// Switch board jobs.
namespace switch_text {
constexpr const char* SOURCE_FILE = "fabricd/vnm_init/Switch";
constexpr const char* SOURCE_VERSION = "1.1";
constexpr const char* ACKS_HEAD = "Outstanding responses for switch f%d-%d:\n";
constexpr const char* ACKS_TYPE = " Jtype %s  registers:\n";
constexpr const char* ACKS_ID = " %02x\n";
constexpr const char* ACKS_SIZE = " list size is %d\n";
// The size is fixed at seven. An eighth name would not compile, but removing one would leave a
// null pointer in the last place, and printing that through %s is undefined.
// smaevent_text::ACK_NAMES is a different list: position 2 is JWrite here and TBL_WRITE there.
constexpr const char* ACK_NAMES[7] = {"JRead",  "JReadConnx", "JWrite", "JWriteM",
                                      "QRiser", "QDcaStat",   "DCARead"};
}  // namespace switch_text

// The initialisation control's job lists and phases.
namespace lists_text {
constexpr const char* SOURCE_FILE = "fabricd/vnm_init/InitLists";
constexpr const char* SOURCE_VERSION = "1.1";
// Position 0 to 3, with NONE for a zero state. STATE_CHANGE takes two of these names, the old
// state first and the new one second.
constexpr const char* STATE_NAMES[4] = {"NONE", "DISCOVERY", "PROCESS_SMAS", "OPERATIONAL"};
constexpr const char* STATE_CHANGE = "\nVNM_Init state change %s -> %s\n";
constexpr const char* IGNORING = "\nVNM_Init: ignoring %s request with frame id %d\n";
// The last value is an answer, not a count: 1 when the entry exists and 0 when it does not.
constexpr const char* EXISTS = "%s: f%d-%d exists? %d\n";
constexpr const char* CLEAN_SIZE = "%s: SwitchInit list size is %d\n";
// The two masks are printed in hex without padding or 0x, so 0x0f shows as f. SWLIST_ROW prints
// its masks with two digits, and the same value shows there as 0f.
constexpr const char* CLEAN_JOB = "%s: f%d-%d state %d sw_init %x chip_err %x\n";
// The outstanding acks and the delete decision come before the location here, while CLEAN_JOB has
// the location right after the name. Shown together, the two values explain why a job stays in the
// list.
constexpr const char* CLEAN_ACKS = "%s: %d acks outstanding, canDelete = %d (f%d-%d)\n";
constexpr const char* CLEAN_DONE =
    "Switch board INITIALIZED - deleting SwitchInit object for network %d plane %d f%d-%d\n";
// Takes the same four values as CLEAN_DONE; just the wording separates a job that ended in success
// from one given up because the frame is down or the switch cannot be used.
constexpr const char* CLEAN_FAILED =
    "deleting SwitchInit object for network %d plane %d f%d-%d - frame down or switch "
    "unuseable\n";
constexpr const char* CLEAN_IGNORED =
    "Switch board ERROR - switch management ignoring switch f%d-%d\n";
constexpr const char* CLEAN_SIG = "VNM_Init::cleanSwitchList";
constexpr const char* SWLIST_HEAD = "\nSwitchInit list (size is %d):\n";
constexpr const char* SWLIST_ROW =
    "  nw/p %d/%d type %d f%d-%d chip %d state: %d switch_init_state %02x chip_error_mask "
    "%02x\n";
constexpr const char* NETTBL_EMPTY = "Network Table is empty\n";
constexpr const char* NETTBL_HEAD = "Network Table:\n";
// Nine numbers: network id, number of planes and plane id, then ISBs, NSBs and endpoints twice,
// first the "log" group and then the "phy" group. Both groups keep the same order so that they can
// be compared value by value.
constexpr const char* NETTBL_ROW =
    "network id %d num_planes %d plane_id %d log ISBs %d log NSBs %d log endpoints %d phy ISBs "
    "%d phy NSBs %d phy endpoints %d\n";
}  // namespace lists_text

// Switch chip register programming.
namespace swreg_text {
constexpr const char* READ_CONNX = "%s: Reading connection info for f%d-%d\n";
constexpr const char* READ_ERREP = "%s: Sending read error reporting regs for f%d-%d\n";
// Head line of one chip's receiver states, with the raw register value. The indented lines below
// it each describe one port, so the value can be checked against what was read out of it.
constexpr const char* RCVR_HEAD = "%s: f%d-%d chip %d, regval %08x\n";
constexpr const char* RCVR_OPERATIONAL = "   %s: f%d-%d chip %d port %d link status: operational\n";
constexpr const char* RCVR_DISABLED = "   %s: f%d-%d chip %d port %d link status: disabled\n";
constexpr const char* RCVR_DISCARDING =
    "   %s: f%d-%d chip %d port %d link status: discarding data\n";
constexpr const char* RCVR_TIMING = "   %s: f%d-%d chip %d port %d link status: timing\n";
// Says that the port is being disabled, not just that its state was not understood, so it belongs
// to a path that really disables it. RCVR_DISABLED reports a port that was already found disabled.
constexpr const char* RCVR_UNKNOWN =
    "   %s: f%d-%d chip %d port %d link status: cannot interpret (disabling)\n";
// Ends without a newline, unlike the receiver lines above. Whoever writes it must supply the line
// end or use a log routine that does; the same holds for DIAG_REFUSED and DEVDB_REFUSED.
constexpr const char* RCVR_REFUSED =
    "checkRcvrStates: setStatus rc %d for frame %d cage %d chip %d, port %d";
constexpr const char* DIAG_HEAD = "checkDiagStat: chip %d regval %08x diags running = %x\n";
constexpr const char* DIAG_BAD = "%s: Bad register value 0x%08x, returning\n";
constexpr const char* DIAG_RESET =
    "%s: Switch diags active during prior fabricd execution. Reset diags register\n";
constexpr const char* DIAG_REFUSED = "checkDiagStat: setSwitchDiagState rc %d for f%d-%d chip %d";
constexpr const char* ENABLES_HEAD = "%s: state %d nw %d pl %d type %d f%d-%d\n";
// Names the cage and chip but not the frame. The frame has to be read from ENABLES_HEAD nearby,
// since the same cage number in two frames gives identical lines.
constexpr const char* ENABLES_CHIP = "sendEnables: cage %d chip %d status is %d\n";
constexpr const char* ENABLES_NONE =
    "sendEnables: board in frame %d cage %d has no chips powered on\n";
constexpr const char* ENABLES_MASK = "sendEnables: switch_init_state is %x\n";
// Value read first, expected value second, both with eight hex digits so that differing bits stand
// out in the same column. VERIFY_DIFF has the same four numbers but a fixed prefix, so it takes no
// function name.
constexpr const char* VERIFY_24 = "%s: chip %d reg %02x value %08x, expected %08x\n";
constexpr const char* VERIFY_NOROW = "verifyEnableReg: reg %02x not found???\n";
constexpr const char* VERIFY_DIFF = "verifyEnableReg: chip %d reg %02x value %08x, expected %08x\n";
// Network and plane are printed although there is no network, which shows the values that were
// taken to mean "none".
constexpr const char* LOCIDS_NONE = "%s no network (%d/%d) for f%d-%d, returning\n";
constexpr const char* LOCIDS_WITH = "%s with %d/%d for f%d-%d\n";
constexpr const char* DEVDB_REFUSED = "updateDevDB: setStatus rc %d for frame %d cage %d chip %d";
}  // namespace swreg_text

// Switch board replies.
namespace swrep_text {
constexpr const char* REMOTE_MALFORMED = "%s: remote error - malformed packet\n";
// The three status bytes should be passed as unsigned bytes. A byte 0x8f held in a signed char is
// sign-extended when passed and prints as ffffff8f; as uint8_t it prints 8f.
constexpr const char* REMOTE_ERROR = "%s: remote error. Status bytes %02x %02x %02x\n";
constexpr const char* HWS_ERROR = "%s: Hardware Server Error\n";
// Names the frame alone, because the condition concerns the frame as a whole and not one cage in
// it.
constexpr const char* FRAME_DOWN = "%s: Frame Down Error for frame %d. Updating Device DB\n";
constexpr const char* GETDCASTATUS_FAILED = "PktLib GetDcaStatus returned %d";
constexpr const char* RISERINV_FAILED = "PktLib RiserInventory returned %d";
constexpr const char* POWER_HEAD =
    "%s: Switch Power status for f%d-%d (por progress %x status %x interface_level %d)\n";
// ERR_SHORT and ERR_LONG take the same six arguments and differ in how the place is written,
// "f1-2" or "frame 1, cage 2". A search for the errors of one board has to look for both forms.
constexpr const char* ERR_SHORT = "%s: error (%02x %02x %02x ) in msg from f%d-%d\n";
constexpr const char* ERR_LONG = "%s: error (%02x %02x %02x ) in msg from frame %d, cage %d\n";
// The level the switch reported comes first, the required level second. The text says that the
// switch will not be used, so any difference counts, a higher level as much as a lower one.
// swev_text::WRONG_LEVEL adds the location after the two levels.
constexpr const char* WRONG_LEVEL =
    "%s: The interface level %d is different than DCA_INTERFACE_LEVEL %d,\n\t\t\t\tthe switch "
    "will not be used\n";
constexpr const char* POWERED_OFF = "SwitchPowerStatusResp: Switch in f%d-%d is powered off\n";
constexpr const char* POWER_REFUSED =
    "SwitchPowerStatusResp: setStatus rc %d for frame %d cage %d chip %d";
// Seventeen arguments: the name and sixteen bytes, as many as the slots in
// buildVPD::riser_chip_map. Each byte has to be passed singly; with fewer than sixteen the format
// would read arguments that are not there.
constexpr const char* RISER_BYTES =
    "%s: Riser bytes: %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x "
    "%02x\n";
constexpr const char* RIS_BEGIN = "%s:Begin Log error for RIS_ERROR at line %d\n";
constexpr const char* RIS_FINISH = "%s:Finish Log error for RIS_ERROR at line %d\n";
// The id byte is printed in hex with its 0x, next to a decimal riser number, so the raw byte can
// be compared with the slot it was reported for. swevent_text::BAD_RISER has the same wording for
// changes after the initialisation.
constexpr const char* BAD_RISER = "Bad riser %d in frame %d cage %d (riser id byte 0x%02x)";
// Two database return codes share one line, between the riser and its location. Either of them can
// be the one that failed, so both are needed to judge the message.
constexpr const char* RISER_REFUSED =
    "RiserQueryResp: riser %d: devDB error %d, %d for frame %d cage %d";
constexpr const char* INIT_BEG_BEGIN =
    "RiserQueryResp: Begin Log the system event SWT_INIT_BEG at line %d\n";
constexpr const char* INIT_BEG_FINISH =
    "RiserQueryResp: Finish Log the system event SWT_INIT_BEG at line %d\n";
constexpr const char* EPMAP_FROM_SCRATCH = "%s: EP map updated from DCA scratchpad: \n";
constexpr const char* UNUSEABLE_IGNORED =
    "%s: switch in f%d-%d is unuseable, ignoring response packet\n";
constexpr const char* READ_HEAD = "%s: f%d-%d (%d regs)\n";
constexpr const char* READ_REG = "%s entered for register %02x\n";
constexpr const char* CHIP_REPORTING =
    "SwJtagReadResp: updateChipReporting rc %d for frame %d cage %d chip %d";
constexpr const char* SIGNATURE = "%s: skipping signature check for chip %d (%08x)\n";
constexpr const char* PORT_IDS =
    "SwitchInit::SwJtagReadResp port ids received for f%d-%d %d: %08x\n";
constexpr const char* UNKNOWN_REG = "SwitchInit::SwJtagReadResp: Unknown register address 0x%08x";
// The raw register word stands beside the fields taken from it, so a wrong value can be told from
// a wrong split into fields. The first number is the chip that was read, the last the chip found
// in the register.
constexpr const char* LOCID_DEBUG =
    "checkLocID: chip %d regval %08x is nw %d, pl %d, type %d, f%d-%d, chip %d\n";
constexpr const char* LOCID_BEGIN = "%s:Begin Log error for BAD_LOCID_REG at line %d\n";
constexpr const char* LOCID_FINISH = "%s:Finish Log error for BAD_LOCID_REG at line %d\n";
// The first three numbers say where the register was read, and the rest is what it contained: the
// whole word and its fields. A mismatch between the two locations is the point of the message. It
// has no newline of its own.
constexpr const char* LOCID_BAD =
    "checkLocID: Bad Loc ID for f%d-%d chip %d: rcvd loc id %08x - nw %d, p %d, type %d, f %d, "
    "cage %d, chip %d";
constexpr const char* LOCID_REFUSED = "checkLocID: setStatus rc %d for frame %d cage %d chip %d";
constexpr const char* ALREADY_INIT =
    "%s: Switch in f%d-%d is already INITIALIZED - read error reporting enables\n";
// Opens a line for register numbers and ends in a space without a newline; the caller adds the
// registers and then the line end.
constexpr const char* WRITE_REGS = "%s: regs ";
constexpr const char* MULTI_NODATA = "SwJtagMultiResp: no data!\n";
constexpr const char* MULTI_REG = "SwJtagMultiResp: reg %02x\n";
constexpr const char* READREGS_HEAD = "SwitchInit::ReadRegsResp, frame %d, cage %d (%d regs)\n";
// The second string names the entry that could not be written. The failure of the event log goes
// to this log instead, so the event still leaves a trace.
constexpr const char* EVENTLOG_FAILED = "%s: event log refused the entry %s\n";
constexpr const char* ROUTES_VALID = "%s: route table valid for f%d-%d SMA %d\n";
constexpr const char* NO_SCRATCH = "%s: no scratchpad data for f%d-%d SMA %d\n";
// The endpoint id wanted is in use, and the adapter is left out of the map. No other id is tried
// on this path, unlike the one that logs initcsp_text::EP_NOT_AVAILABLE.
constexpr const char* EPID_TAKEN =
    "%s: epid %d not available for f%d-%d SMA %d, not adding to EP map\n";
constexpr const char* EPMAP_ADDED = "%s: add f%d-%d SMA %d to EP map, epid %d scn %d\n";
// The break inside the text puts the return code on the following line. The other values match
// EPMAP_ADDED in order, with the endpoint id before the scn.
constexpr const char* EPMAP_FAILED =
    "%s: failed to add f%d-%d SMA %d to EP map, epid %d scn %d\n, rc=%d\n";
}  // namespace swrep_text

// Switch board events of the initialisation control.
namespace swev_text {
constexpr const char* ENTRIES_FAILED = "failed to create Device Database entries, rc = %d\n";
// The class name is part of the format, so the argument has to be the bare function name; a
// qualified one would print "VNM_Init::" twice.
constexpr const char* BAD_RC = "VNM_Init::%s - bad return code in packet, returning\n";
constexpr const char* WRONG_LEVEL =
    "VNM_Init::%s - The DCA interface level %d doesn't match DCA_INTERFACE_LEVEL %d, the switch "
    "f%d-%d is unusable\n";
constexpr const char* POS_REFUSED = "%s: setStatus rc %d for frame %d cage %d\n";
// Word for word the same as lists_text::CLEAN_IGNORED, so this line alone does not show which of
// the two places logged it. The lines around it have to tell.
constexpr const char* GIVEN_UP = "Switch board ERROR - switch management ignoring switch f%d-%d\n";
constexpr const char* ALREADY_INIT =
    "%s: switch in f%d-%d is already initialized, not sending enables\n";
constexpr const char* MLT = "%s: Enqueue VN_MLTDOWNLOAD for frame %d cage %d\n";
// Starts with the location and puts the source line number last, with no function name and no
// final newline. INIT_END_FINISH does take the name first.
constexpr const char* INIT_END =
    "Initialization ended for switch in frame %d, cage %d and Begin Log system event "
    "for SWT_INIT_END at line %d";
constexpr const char* INIT_END_FINISH = "%s:Finish Log system event for SWT_INIT_END at line %d\n";
constexpr const char* EVENT_FAILED = "%s: event log refused %s\n";
}  // namespace swev_text

// Switch board replies in the initialisation control.
namespace swdisp_text {
// A reply came for a board without a job in the list. Jobs are deleted once they are finished or
// given up, so a late reply can end here and must not be taken as proof that a job still exists.
constexpr const char* NO_JOB = "Error: %s msg for f%d-%d has no SwitchInit entry\n";
// Fills the leading %s of the formats below. Their wording equals that of the swrep_text formats,
// so this prefix is what distinguishes the dispatcher's messages from those of a job.
constexpr const char* PREFIX = "checkSwEvent";
constexpr const char* MALFORMED = "%s: remote error - malformed packet\n";
constexpr const char* REMOTE = "%s: remote error. Status bytes %02x %02x %02x\n";
constexpr const char* HWS = "%s: Hardware Server Error\n";
constexpr const char* FRAME_DOWN = "%s: Frame Down Error for frame %d. Updating Device DB\n";
constexpr const char* POWER_RC =
    "Return code %d from SwitchPowerStatusResp, deleting SwitchInit object\n";
constexpr const char* RISER_RC = "Error %d from RiserQueryResp, deleting SwitchInit object\n";
// The number comes before the name here, while most formats begin with the function name. Passing
// the name first would hand a pointer to %d.
constexpr const char* BAD_RC = "Bad rc (%d) from %s\n";
}  // namespace swdisp_text

// DCA asyncs in the initialisation control.
namespace dcaasync_text {
// The sequence number has at least four hex digits: 0x1a prints as 001a. The CEC acknowledgements
// in initcsp_text print the same kind of number unpadded, as 1a, which matters when both are
// searched for.
constexpr const char* ACKING = "SNM acking %s for f%d-%d (seqno %.04x)\n";
constexpr const char* HANDLED = "%s: %s with seq num %x already handled, dropping packet\n";
// Postponing is not dropping: the power-on is left for later, while routes for the earlier
// topology are still being loaded. HANDLED and NO_NEWSSP in this namespace mark messages that
// really are discarded.
constexpr const char* POSTPONE_POWER =
    "Route download in progress for prior topology, postpone handling switch power-on\n";
constexpr const char* POSTPONE_MASTER =
    "Route download in progress for prior topology, postpone handling Master Activated\n";
constexpr const char* NO_NEWSSP = "NewSSP not received yet, dropping %s for frame %d cage %d\n";
constexpr const char* NEWSSP_RCVD = "Received NewSSP  %s for frame %d cage %d\n";
}  // namespace dcaasync_text

// The initialisation task: start, the message loop and the phase steps.
namespace main_text {
constexpr const char* SOURCE_FILE = "fabricd/vnm_init/InitMain";
constexpr const char* SOURCE_VERSION = "1.1";
constexpr const char* MAIN = "VNM_Init::main";
// Seven arguments over two lines of the log. The process id goes through %d and should be
// converted to int, and the host name must be terminated, since nothing here limits its length as
// topo_text::HOST_NAME does.
constexpr const char* OPTIONS =
    "\n%s: options: zeroScratchPads %d TOD_EC %d real_frameids %d\nSNM %d\tpid %d host %s\n";
constexpr const char* VPD_BEGIN = "%s:Begin Log error for FAIL_OPEN_VPD_FILES at line %d\n";
constexpr const char* VPD_FINISH = "%s:Finish Log error for FAIL_OPEN_VPD_FILES at line %d\n";
constexpr const char* VPD_EXCEPTION = "%s: SNMicrocodeLog exception. Failed to open VPD files.\n";
constexpr const char* VPD_TEXT = "Failed to open VPD files";
// The last two values are errno and its text. errno must be saved directly after the failed call,
// because a later library call, even one made for logging, may change it. GETMSG_FAILED has the
// function name built in and takes one argument less.
constexpr const char* GETASYNC_FAILED = "%s - pktlib.GetAsync returned %d, errno %d - %s\n";
constexpr const char* GETMSG_FAILED = "VNM_Init::main - pktlib.GetMsg returned %d, errno %d - %s\n";
constexpr const char* DISCARDING = "\nVNM_Init: discarding %s request for f%d-%d (my ip? %d)\n";
// Nine arguments: three strings, two correlator words, the sequence number, the return code and
// the location. The correlators and the sequence are hex without 0x, and just the return code
// carries the prefix, so "10" in the first three means sixteen.
constexpr const char* RECEIVED =
    "\n%s VNM_Init: %s %s received (corr %x %x). Seq %x. Msg rc 0x%x for f%d-%d\n";
constexpr const char* LOCAL_REPLY = "local reply";
constexpr const char* ASYNC = "async msg";
constexpr const char* BROADCAST = "broadcast reply";
constexpr const char* UNRECOGNIZED = "unrecognized request type %s\n";
constexpr const char* MSS_IGNORED =
    "%s: frame %d cage %d reason %s, MSS list changes disabled - ignoring\n";
// Five reasons for positions 0 to 4; the text is what MSS_IGNORED prints as its reason. With the
// size fixed, a dropped name would leave a null pointer at the end instead of shortening the list.
constexpr const char* MSS_REASONS[5] = {"MASTER_TAKEOVER", "MSS_RESIGNATION", "SMA_LINK_DOWN",
                                        "SMA_DOWN", "CEC_DOWN"};

constexpr const char* BAD_COMPONENTS = "Bad rc (%d) from findConnectedComponents\n";
constexpr const char* BAD_RECOGNIZE = "Bad rc (%d) from recognizeTopologies\n";
constexpr const char* PLANES = "\n%s: Found %d disjoint planes\n";
// Takes the number of components and the source line. NUM_CONN_EXCEPTION has no arguments and
// marks the case in which logging the event threw.
constexpr const char* NUM_CONN_BEGIN =
    "SYSEVENT: Initialization discovered %d switch network components and begine Log the system "
    "event for NUM_CONN_COMP at line %d\n";
constexpr const char* NUM_CONN_EXCEPTION =
    "SYSEVENT: Got System Event exception for NUM_CONN_COMP\n";
constexpr const char* NUM_CONN_FINISH = "%s:Finish Log system event for NUM_CONN_COMP at line %d\n";
constexpr const char* DISC_TABLES = "%s: writing DISC tables\n";
constexpr const char* ENQUEUE_ROUTES = "Enqueue VN_GENERATEIDEALROUTES\n";
constexpr const char* THREAD_EXITING = "VNM_Init thread exiting, %d returned from main\n";
// A suffix to be appended to a base name; it needs four characters and the terminator, so five
// bytes of room behind the name.
constexpr const char* CEC_DB_SUFFIX = ".out";
}  // namespace main_text

// Adapter init table builder and register list prints.
namespace mpregs_text {
constexpr const char* SOURCE_FILE = "fabricd/vnm_init/MP_Regs";
constexpr const char* SOURCE_VERSION = "1.1";
// cur_ent and top are printed through %x, which takes a value of int size. A 64-bit pointer would
// have to be reduced to an offset or printed with %p. TOD_TRACE takes the same nine arguments for
// the time-of-day part.
constexpr const char* CONFIG_TRACE =
    "%s: creating adapter init table for network %d plane %d frame %d cage %d chip %d (tod "
    "personality %d) cur_ent 0x%x top 0x%x\n";
constexpr const char* TOD_TRACE =
    "%s: creating adapter init table TOD entries for network %d plane %d f%d-%d chip %d (tod "
    "personality %d) cur_ent 0x%x top 0x%x\n";
// A step that would write past the table's capacity.
constexpr const char* TABLE_FULL =
    "%s: adapter init table full for f%d-%d chip %d: %d rows written, %d more, capacity %d\n";
// The count announces how many entries the print covers; each one then appears as a named line, a
// "Null entry" or an unknown register, so the lines can be checked against it.
constexpr const char* PRINT_NUM = "printAdapterInitEntries: num_entries = %d\n";
constexpr const char* CHIP_HEAD = "\nAdapter Init Table entries for Chip dev id %d\n";
constexpr const char* NULL_ENTRY = "Null entry\n";
constexpr const char* TOD_VALUE = "TOD Value: %.16llx\n";
constexpr const char* TOD_MS = "TOD Master/Slave: %.16llx\n";
constexpr const char* TOD_BKUP = "TOD backup enable: %.16llx\n";
constexpr const char* TOD_GEN = "TOD general reg %.16llx\n";
constexpr const char* TOD_HANG = "TOD Hang Toggle %.16llx\n";
// The raw 64-bit register comes first and the fields read from it after it. The zero padding sets
// minimum widths and does not mean octal: frame 12 prints as 0012 and cage 3 as 0003.
constexpr const char* MAC0 =
    "MAC 0 Cfg A: %.16llx nw %02d plane %02d type %02d frame %04d cage %04d chip %02d\n";
constexpr const char* MAC1 =
    "MAC 1 Cfg A: %.16llx nw %02d plane %02d type %02d frame %04d cage %04d chip %02d\n";
// The raw value first, then network and endpoint id. The endpoint id is padded to four decimal
// digits, as in PARTNER_ID, so the ids of an adapter and its partner can be compared directly.
constexpr const char* PHYSID = "Physical ID: %.16llx nw %02d epid %04d\n";
constexpr const char* PARTNER_LOC = "Partner data loc %.16llx\n";
constexpr const char* PARTNER_ID = "Partner Adapter logical id %04d\n";
// The four broadcast registers the builder writes (0x28840 + 16 i).
constexpr const char* BCAST[4] = {
    "Broadcast register 1 %.16llx\n", "Broadcast register 2 %.16llx\n",
    "Broadcast register 3 %.16llx\n", "Broadcast register 4 %.16llx\n"};
// Hex without a prefix, while UNKNOWN_DEC prints decimal: register 0x28840 appears as 28840 here
// and as 165952 there. The two forms must not be compared without converting.
constexpr const char* UNKNOWN_HEX = "Unknown register %x\n";
constexpr const char* UNKNOWN_DEC = "Unknown register %d\n";
// The address is decimal and the contents are hex. An address found here has to be converted
// before it is looked up among the hex addresses that DETAIL prints.
constexpr const char* SCOM_OTHER = "register addr %d register contents %.16llx\n";
// The fields of init_text::SCOM_ROW without the data, so six values and not seven. The data
// belongs to the named register line, and the leading blanks set this line off as its detail.
constexpr const char* DETAIL =
    "             isValid %02x cmd %02x chipSelectMode %02x chipID %08x SCOMaddr %08x dataMask "
    "%.16llx\n";
constexpr const char* OSC_HEAD = "\n%s: Oscillator entries for f%d-%d\n";
constexpr const char* SCOM_SIZE = "SCOM vector size  = %d\n";
constexpr const char* PRINT_TABLE_HEAD = "\nPrintTable: data from ReadTableEntries_MSG:\n";
// With a known entry number, which comes first. PRINT_TABLE_NOPOS leaves it out and takes one int
// less. num_elements is worked out by the program and not read from the table, as the text says.
constexpr const char* PRINT_TABLE_POS =
    "MP_Regs LID entry %d for frame %d cage %d. Computed num_elements = %d\n";
constexpr const char* PRINT_TABLE_NOPOS =
    "MP_Regs LID entry for frame %d cage %d. Computed num_elements = %d\n";
constexpr const char* PRINT_OSC_HEAD = "\nPrintOscEntries: data from ReadTableEntries_MSG:\n";
}  // namespace mpregs_text

// Adapter event jobs and the error replies of the service processors.
namespace smaevent_text {
constexpr const char* SOURCE_FILE = "fabricd/vnm_init/SMAEvent";
constexpr const char* SOURCE_VERSION = "1.1";
// Ten names for positions 0 to 9, in the order of the ack kinds. A new kind has to be placed at
// the same position in both, or each later kind is printed under its neighbor's name.
constexpr const char* ACK_NAMES[] = {"TBL_OPEN",    "TBL_READ",   "TBL_WRITE", "TBL_CLOSE",
                                     "SCOM_READ",   "SCOM_WRITE", "GET_LINK",  "GET_SYS",
                                     "BEGIN_DLOAD", "END_DLOAD"};
constexpr const char* ACKS_HEAD = "Outstanding responses for f%d-%d SMA %d (event id %x):\n";
constexpr const char* REMOTE_ERROR = "%s: CSP remote ERROR for frame %d cage %d (status %02x)\n";
// Nearly the same as initcsp_text::RESET_WARN_BEGIN, but the capitals in "Begin log" and "begin
// Log" differ, so a search that respects case finds just one of them.
constexpr const char* RESET_WARN_BEGIN =
    "%s: Conflicting flash accesses on CSP!! and Begin log error for CSP_RESET_WARN at line %d\n";
constexpr const char* RESET_WARN_FINISH = "%s:Finish Log error for CSP_RESET_WARN at line %d\n";
constexpr const char* RESET_WARN_TEXT = "Reset warning from CSP";
// The microcode log refused the entry.
constexpr const char* RESET_WARN_FAILED =
    "%s: microcode log entry for CSP_RESET_WARN failed (%d)\n";
// "ERROR" is in capitals here and in FRAME_DOWN below, where the switch board and CEC formats
// write "Error". The spelling therefore tells an adapter event job's message from theirs.
constexpr const char* HWS_ERROR = "%s: Hardware Server ERROR\n";
constexpr const char* FRAME_DOWN = "%s: Frame Down ERROR for frame %d. Updating Device DB\n";
constexpr const char* SCOM_RESPONSE = "%s: handling response to %02x command for register %08x\n";
constexpr const char* CLOSE_ENTERED = "%s entered for table %d\n";
// The request is repeated under the window use already counted. Counting it a second time would
// take a use of 1 to 2, and the single end of the download would leave 1 behind, so the window
// would seem to be in use still. initcsp_text::BEGIN_UNANSWERED is the other outcome, with the use
// given back.
constexpr const char* WINDOW_AGAIN =
    "%s: no reply to CspBeginDownload for f%d-%d - asking again, window use kept\n";
// Six arguments: function, kind of answer, table, correlator, frame and cage. The correlator is
// what ties an answer to a request, so table and location alone are not enough to accept one.
constexpr const char* STRAY_ANSWER =
    "%s: %s answer of table %d (correlator %d) for f%d-%d was not asked for by this job, ignored\n";
}  // namespace smaevent_text

// CEC service-processor bring-up, tables and scratchpad.
namespace cspinit_text {
constexpr const char* SOURCE_FILE = "fabricd/vnm_init/CSPInit";
constexpr const char* SOURCE_VERSION = "1.1";
constexpr const char* UNDEFINED = "Undefined";
// Eight names for positions 0 to 7 of the CSPInit state. The job states and the CEC states of the
// next list are printed side by side in several lines; position 3 is CSP_INIT_ERRORS here and
// DOWNLOAD there, so the lists must not be mixed up.
constexpr const char* STATE_NAMES[] = {
    "Undefined",          "CSP_INIT_IN_PROGRESS", "CSP_NO_SMAS",           "CSP_INIT_ERRORS",
    "CSP_NO_SWITCHLINKS", "CSP_WAIT_FOR_READY",   "CSP_TRACKING_DOWNLOAD", "CSP_INIT"};
// Seven names for positions 0 to 6. The download-window table has its own, longer list in
// cec_text::STATE_NAMES with other positions from 3 on, so a number from one must not be looked up
// in the other.
constexpr const char* CEC_STATE_NAMES[] = {"UNKNOWN",       "INITIAL",   "SMAS_CONFIGD", "DOWNLOAD",
                                           "TABLES_LOCKED", "IPL_READY", "IPL_DOWNLOAD"};
constexpr const char* STATE_CHANGE = "%s: CSPInit state change %s -> %s\n";
constexpr const char* CEC_STATE_CHANGE = "%s: CEC state change %s -> %s\n";
constexpr const char* ACKS_HEAD = "Outstanding responses for f%d-%d (opCount %d):\n";
constexpr const char* SYSINFO = "%s: f%d-%d state_info 0x%x\n";
// An async message arrived between a request and its answer and changed the state, so the step
// returns without acting on the older assumption. The printed state is the one found now.
constexpr const char* INTERVENING = "%s: got intervening async - state is %s, returning\n";
constexpr const char* INFO_READS = "%s: sending Info reads for f%d-%d\n";
constexpr const char* ENQUEUE_CHKCSPERR = "%s: Enqueue VN_CHKCSPERR for f%d-%d\n";
// Asks for the window again while it is in use so that it does not run out; the timeout is in
// seconds. SEND_BEGIN takes the same arguments for a first request.
constexpr const char* EXTEND_WINDOW =
    "%s: Extend update window - send CspBeginDownload for f%d-%d with timeout %d seconds\n";
constexpr const char* USE_COUNT = "%s: window use_count for f%d-%d is %d\n";
constexpr const char* TAKEOVER_READS =
    "%s: send CspBeginDownload, read CSP scratchpad and MP_Flags LID for f%d-%d, window use_count "
    "%d\n";
// Present mask first, functional mask second, as eight hex digits each. The bits in the first but
// not in the second are adapters that are there but do not work: 0000000f and 0000000b leave 4, a
// single adapter.
constexpr const char* MASKS = "%s: present, functional masks for frame %d cage %d: %08x %08x\n";
constexpr const char* NOT_PRESENT = "%s: SMA %d is not present\n";
// The entries from an earlier pass are used again, so running the step twice for a CEC does not
// create a second set for the same chip.
constexpr const char* ENTRIES_EXIST =
    "%s: Device DB entries exist for f%d-%d chip %d, reusing entries\n";
constexpr const char* NOT_FUNCTIONAL = "%s: SMA %d in f%d-%d is not functional\n";
// A functional adapter beyond the records the reply holds.
constexpr const char* NO_RECORD = "%s: no link record for SMA %d (record %d)\n";
constexpr const char* BAD_LOCID =
    "%s: received SMA location id reg is incorrect (%08x), skipping this SMA\n";
// Concerns the link to the partner adapter, while P0_NOT_TIMING concerns the link to the switch.
// That one has its text fixed and takes no function name.
constexpr const char* P1_NOT_TIMING =
    "%s: SMA-to-Partner-SMA link not timing for frame %d cage %d device %d\n";
// Nine ints: the adapter's frame, cage and device, then six neighbor values without labels. Their
// meaning lies in the order of the caller's arguments alone, so that order must not be changed on
// its own.
constexpr const char* INVALID_NBR =
    "Invalid neighbor info for frame %d cage %d device %d (%d %d %d %d %d %d)\n";
// Six values, not seven or eight: "port 0" is literal text, as port 0 is the adapter's side
// towards the switch, and the adapter's chip is not printed. The switch side is given with all
// four numbers.
constexpr const char* LINKING =
    "linking frame %d cage %d port 0 to frame %d cage %d chip %d port %d\n";
constexpr const char* P0_NOT_TIMING =
    "SMA-to-switch link not timing for frame %d cage %d device %d\n";
constexpr const char* NO_SMAS = "CSP in f%d-%d has no SMAs\n";
constexpr const char* TOD_READS = "%s: port 0 of chip %d is timed: sending TOD reads\n";
constexpr const char* BUMP_WINDOW = "%s: bump window use count for f%d-%d, count is %d\n";
constexpr const char* SEND_BEGIN = "%s: send CspBeginDownload for f%d-%d with timeout %d seconds\n";
constexpr const char* DUMP_HEAD = "\nGetSmaLinkInfo packet data for f%d-%d %d:\n";
// Eight values: the two timing flags, link and port enable for each port, then endpoint id and
// network. The first six are hex and the last two decimal.
constexpr const char* DUMP_TIMING =
    "  L0 timing %x L1 timing %x P0 link/port_enable %x/%x P1 link/port_enable %x/%x epid %d nw "
    "%d\n";
// Has no newline: DUMP_P0 goes on in the same line with the switch neighbor. DUMP_P1 starts with
// blanks as well but gets a line of its own, since DUMP_P0 ends its line.
constexpr const char* DUMP_SMALOC = "  SMAloc: fr %d cage %d chip %d  ";
constexpr const char* DUMP_P0 = "  P0 nbr loc: fr %d cage %d chip %d port %d\n";
constexpr const char* DUMP_P1 = "  P1 nbr loc: fr %d cage %d chip %d port %d\n";
constexpr const char* DUMP_PHYSID = "  Physical id: %08x\n";
constexpr const char* DUMP_MAC0 = "  Mac0 CfgA %.16llx  Mac0 Status %.16llx\n";
constexpr const char* DUMP_MAC1 = "  Mac1 CfgA %.16llx  Mac1 Status %.16llx\n";
constexpr const char* SEND_LINKINFO = "%s: send GetSmaLinkInfo\n";
constexpr const char* END_LINKINFO = "EndDownload: Sending GetSmaLinkInfo\n";
// Length and offset are hex with their prefix, the table id is decimal: 256 bytes at 512 print
// "Read 0x100 bytes starting at offset 0x200".
constexpr const char* READ_BYTES = "%s: Read 0x%x bytes starting at offset 0x%x from table id %d\n";
constexpr const char* NEEDS_ROUTE_CHIP =
    "%s: SMA %d RouteTableValid flag %d CSP scratchpad valid %d epid %d nw %d\n";
constexpr const char* PUSHING = "%s: pushing f%d-%d %d (%d/%d) to NeedsRoute list\n";
// The opposite outcome to PUSHING: no adapter needs routes, so the window has no further purpose
// and is closed at once instead of being held for a download that will not come.
constexpr const char* ROUTES_CURRENT =
    "%s: route tables on f%d-%d are current, no download needed - closing download window\n";
constexpr const char* ENQUEUE_NEEDS_ROUTES = "Enqueue VN_SMANEEDSROUTES: sma_list size is %d\n";
constexpr const char* SEND_TOGGLES = "%s: send link toggles for SMA %d\n";
// The register number is decimal, followed by the resulting mask and the two parts it is shown
// with. The bars between the parts are plain text. All three masks need 64-bit arguments.
constexpr const char* TOGGLE_MASK =
    "sendToggles: datamask for reg %d: %.16llx (%.16llx || %.16llx)\n";
constexpr const char* ENTERED_TABLE = "%s entered for f%d-%d table %d\n";
constexpr const char* OPCOUNT = "%s: opCount is %d\n";
constexpr const char* INVALID_FILEID = "%s: invalid fileid %d\n";
// The function name is part of the text, so the file id is the one argument, while INVALID_FILEID
// above takes a name first. The same goes for the write variant below.
constexpr const char* READ_INVALID_FILEID = "TableReadResp: invalid fileid %d\n";
constexpr const char* WRITE_INVALID_FILEID = "TableWriteResp: invalid fileid %d\n";
constexpr const char* LID_VALID = "%s: MP regs lid valid: %d MP flags lid valid: %d\n";
// No conversion and no newline: the flags are appended one by one and the caller ends the line.
constexpr const char* PATH_FLAGS = "Path table valid flags: ";
// The entry reserves the endpoint id for the adapter before its data is confirmed, so code that
// reads the map cannot take the presence of an entry as proof that it is valid.
constexpr const char* ADD_EPMAP = "%s: Add f%d-%d %d to EP map (not valid yet)\n";
constexpr const char* READ_SCRATCH = "%s: Read scratchpad from CSP: \n";
constexpr const char* WINDOW_COUNT = "%s: window use count for f%d-%d is %d\n";
// The words and the offset; the table's addresses are not shown.
constexpr const char* WRITING_VALID = "%s: writing %08x %08x to offset %x in MP_FLAGS LID\n";
constexpr const char* SENDING_FLAGS = "%s: sending Flags LID writes, opCount is %d\n";
constexpr const char* CLOSE_ENTERED = "%s entered for table %d\n";
constexpr const char* WHAT_TO_DO = "%s: Cec state %s - what to do ??\n";
constexpr const char* NO_STORAGE =
    "%s: Storage allocation failure for Adapter Init Table - frame %d cage %d\n";
// A table that would not fit its capacity is not written.
constexpr const char* TABLE_OVERFLOW = "%s: Adapter Init Table overflow - frame %d cage %d\n";
// Bytes first, entries second. Dividing the first by the second gives the size of a row, a quick
// check that both were computed for the same table.
constexpr const char* TABLE_SIZE = "Adapter init table size is %d bytes (%d entries)\n";
// Where the load starts: the byte offset in the window and the row.
constexpr const char* WRITE_LOAD = "%s: write %d entries at offset %d from entry %d\n";
constexpr const char* NO_NETWORK = "%s: No network for f%d-%d %d, will not set scratchpad entry\n";
constexpr const char* EPINFO_FAILURE = "%s: getEPinfo failure (%d) for f%d-%d chip %d\n";
constexpr const char* UPDATING_SCRATCH = "%s: updating VNM_SCRATCH_PAD on CEC frame %d cage %d\n";
// Repeats the write within the window that is already open, so no new request and no further use
// is counted. UPDATING_SCRATCH marks the first attempt.
constexpr const char* SCRATCH_AGAIN =
    "%s: writing VNM_SCRATCH_PAD again on CEC frame %d cage %d, inside the window\n";
// A repeated read goes through open, read and close again, as the read depends on its own open.
// The second string is the table, one of the three names below, and not a file id.
constexpr const char* TABLE_REREAD =
    "%s: reading %s again on CEC frame %d cage %d, with its open and close\n";
// The tables read again, as the rereading line names them.
constexpr const char* SCRATCH_NAME = "VNM_SCRATCH_PAD";
constexpr const char* MP_FLAGS_NAME = "MP_FLAGS LID";
constexpr const char* UCODE_LEVEL_NAME = "the adapter microcode level";
constexpr const char* SCRATCH_HEAD = "CSP scratchpad for frame %d cage %d\n";
// initcsp_text::READ_BACK_ROW has exactly the same layout, so the rows written and the rows read
// back can be compared line by line. Chip, network, endpoint id, scn and valid flag, in this
// order.
constexpr const char* SCRATCH_ROW = "Chip %d: network %d epid %d scn %d valid %d\n";
constexpr const char* ZEROING = "%s: zeroing MP_FLAGS_LID for frame %d cage %d\n";
}  // namespace cspinit_text

// Adapter microcode: the update list, its download into a CEC and the
// initialisation control's side of it.
namespace ucode_text {
constexpr const char* SOURCE_FILE = "fabricd/vnm_init/Ucode";
constexpr const char* SOURCE_VERSION = "1.1";
// The microcode level is inserted unchanged, so a level containing a slash would lead to another
// directory. It must pass the check that BAD_LEVEL reports on before this is formatted. The fixed
// part is 41 characters long, so the buffer needs the level's length plus 42 with the terminator.
constexpr const char* IMAGE_PATH = "/var/vyt/correctiveservice/adapter/%s.ucode";
constexpr const char* NOT_EXISTS = "%s: The file %s is not exists\n";
// An image too short for the window is never sent.
constexpr const char* TOO_SHORT = "%s: The file %s holds %lld bytes, %d needed - not sent\n";
// A level that is no safe file-name token never reaches a path.
constexpr const char* BAD_LEVEL = "%s: microcode level \"%s\" refused for f%d-%d\n";
constexpr const char* SEND_BEGIN =
    "%s: send CspBeginDownload with timeout %d seconds, window use count is %d\n";
// The last two numbers multiply to the amount written: 4 loads of 512 bytes make 2048.
// WRITES_ANSWERED later gives the answers, which can be set against the number of loads here.
constexpr const char* WRITING =
    "%s: writing adapter microcode %s to f%d-%d (%d loads of %d bytes)\n";
// The table is closed even when some writes failed. Whether the level counts as loaded is decided
// afterwards: DOWNLOADED if all went well, otherwise DOWNLOAD_FAILED, which leaves the level
// pending.
constexpr const char* WRITES_ANSWERED =
    "%s: %d microcode writes answered for f%d-%d, %d failed - closing table %d\n";
constexpr const char* DOWNLOADED = "%s: adapter microcode level %s is loaded on f%d-%d\n";
// The level stays pending; a later pass tries again.
constexpr const char* DOWNLOAD_FAILED =
    "%s: adapter microcode download to f%d-%d failed (%d errors), level %s stays pending\n";
constexpr const char* NO_UPDATES = "No microcode updates pending for f%d-%d\n";
constexpr const char* PENDING = "%s: pending microcode level for f%d-%d is %s\n";
// The present level is in quotes, so an empty one is visible as "". Present level first, wanted
// level second.
constexpr const char* NEW_JOB = "%s: f%d-%d has level \"%s\", wants %s: microcode download job\n";
// The wanted level is already there, so the entry leaves the list without a download. Keeping it
// would have the same CEC checked again on each pass.
constexpr const char* CURRENT =
    "%s: f%d-%d has level %s already, removing it from the update list\n";
constexpr const char* START = "%s: starting microcode download of %s to f%d-%d\n";
// One refused line is skipped and the reading goes on, so a bad entry does not cost the others
// their update. The line number comes before the file name.
constexpr const char* BAD_LINE = "ucodeRead: line %d of %s skipped: level \"%s\" refused\n";
constexpr const char* WRITE_FAILED = "%s: the microcode update list could not be rewritten\n";
}  // namespace ucode_text

// Runs without hardware: the device database from a file, the time-of-day
// test file, the adapter-table test routines and the simulated events.
namespace testinput_text {
constexpr const char* SOURCE_FILE = "fabricd/vnm_init/TestInputs";
constexpr const char* SOURCE_VERSION = "1.1";
constexpr const char* CECINFO_SIZE = "size of CECinfo created from %s: %d\n";
// The physical id goes through %lld and needs a long long argument; the six numbers before it are
// plain ints. A narrower type in the last place would be undefined behaviour.
constexpr const char* CECINFO_ENTRY =
    "  entry %d: sma frame %d sma chip %d swnbr cage %d swnbr chip %d swnbr port %d, sma physid "
    "%lld\n";
constexpr const char* BUILT_FROM_FILE =
    "Built DeviceDB from file: no connection to hardware server!\n";
// First part of a line, ending in a blank and not in a newline; SETDBSTATUS_NBR adds the
// neighbor's return code. The adapter side has "port 0" as literal text, so it takes four values
// and the neighbor side five.
constexpr const char* SETDBSTATUS_SMA = "setDBstatus: rc %d for frame %d cage %d chip %d port 0 ";
constexpr const char* SETDBSTATUS_NBR = " rc %d for frame %d cage %d chip %d port %d ";
constexpr const char* CREATING_CONFIGURED = "Creating SMA_Configured for frame %d cage %d\n";
// Frame and cage make the name: 7 and 2 give vnmtest.TODinfo.f7-2. There is no directory in it, so
// the file is looked for in the current directory of the process.
constexpr const char* TODINFO_FILE = "vnmtest.TODinfo.f%d-%d";
// The longest line text that is taken. With the terminator a buffer has to hold 64 characters.
constexpr size_t TODINFO_LINE_MAX = 63;
constexpr const char* OPEN_FAILED = "Failed to open file %s, errno %d - %s\n";
constexpr const char* LINE_ERROR = "Error on line %d\n";
constexpr int TEST_TABLE_ROWS = 130;
constexpr const char* READ_RETURNED = "readSMAinfo_from_file returned %d, returning\n";
// The plane comes before the network here, opposite to most texts that give both. Since both are
// ints, a swap would go unnoticed by the compiler.
constexpr const char* CREATE_MPREGS =
    "WriteAdapterInitTables: create MP_Regs with frame %d cage %d plane %d nw %d (sma_list size "
    "%d)\n";
constexpr const char* SMA_INFO_HEAD = "SMA info for MP_Regs LID: \n";
// %.2d gives the physical id at least two digits, so 7 prints as 07. The two flags at the end
// print as 0 or 1.
constexpr const char* SMA_INFO_ROW = "SMA chip %d physid %.2d is_primary %d is_present %d\n";
constexpr const char* NO_STORAGE = "Error - could not get storage for adapter init table\n";
constexpr const char* LINKINFO_FOR = "createSMALinkInfo for frame %d cage %d\n";
constexpr const char* ADDING_SMA =
    "adding SMA %d to present mask (0x%08x) for frame %d cage %d (entry %d)\n";
constexpr const char* SMA_PRESENT = "createSMALinkInfo: sma %d present\n";
constexpr const char* DCA_SCRATCH = "createDCAscratch: for frame %d cage %d: \n";
constexpr const char* KLUDGE = "kludgeDevTbl found nw %d pl %d for frame %d cage %d bus %d\n";
constexpr const char* READ_SMA_REG = "ReadSMAreg: sending SCOM reads: \n";
constexpr const char* WRITE_TOD_MASTER = "writeTODmasterRegs: sending SCOM writes: \n";
}  // namespace testinput_text

// The initialisation control's CEC side: dispatch, job lists, reports and
// configuration updates.
namespace initcsp_text {
constexpr const char* SOURCE_FILE = "fabricd/vnm_init/InitCSP";
constexpr const char* SOURCE_VERSION = "1.1";
constexpr const char* NO_SMAS = "No SMAs!\n";
constexpr const char* INFO_PENDING = "%s: CSP info pending for f%d-%d CEC state %s\n";
// Two headings for the same list, this one with its size. CSP_LIST leaves the size out and so
// takes the name alone.
constexpr const char* CSP_LIST_SIZE = "%s: CSPInit list (size is %d):\n";
constexpr const char* CSP_LIST = "%s: CSPInit list\n";
// Two state names with the ack count between them: first the job's state, from
// cspinit_text::STATE_NAMES, then the CEC's state. Both are strings, so a swap compiles and shows
// each under the wrong label.
constexpr const char* CSP_JOB = "%s: f%d-%d: state %s acks %d CecState %s\n";
// One of four texts for deleting a CSPInit job; each gives another reason: no adapters, errors, no
// switch connections, or, in DEL_DONE, the state reached. Pointers to the job must not be used
// after the deletion.
constexpr const char* DEL_NO_SMAS = "%s: frame has no SMAs, deleting CSPInit object for f%d-%d\n";
constexpr const char* DEL_ERRORS =
    "%s: deleting CSPInit object for f%d-%d - CSP Initialization errors\n";
constexpr const char* DEL_NO_LINKS =
    "%s: frame has no Switch connections, deleting CSPInit object for f%d-%d\n";
constexpr const char* DEL_DONE = "%s: deleting CSPInit object for f%d-%d in state %s\n";
constexpr const char* SMA_LIST_SIZE = "%s: SMAEvent list (size is %d):\n";
constexpr const char* DEL_SMA_EVENT = "%s: deleting SMAEvent object for f%d-%d SMA %d\n";
constexpr const char* DASHES =
    "----------------------------------------------------------------------------------\n";
constexpr const char* SNAPSHOT = "                       Initialization Snapshot\n";
// The second string is set against "has" without a blank, so it is either empty, giving "has run",
// or " not" with its own leading blank, giving "has not run".
constexpr const char* SUM_STATE =
    "Current Initialization state: %s\nTopology Recognition has%s run\n";
constexpr const char* SUM_BOARDS =
    "Total switch boards: %d\tUninitialized switch boards: %d\tTotal Miswires: %d\n";
constexpr const char* SUM_IDNET = "\nNetwork Identification has %s\n";
constexpr const char* NOT_RUN = "not run";
// A format whose result becomes the argument of SUM_IDNET, so it has to be formatted into a buffer
// first; a %d inside a string argument is not filled in. With code 0 the line reads "Network
// Identification has run. Last idNetworks() rc: 0".
constexpr const char* RUN_RC = "run. Last idNetworks() rc: %d";
constexpr const char* SUM_NETWORKS = "Networks defined: %d\n";
constexpr const char* SUM_PLANES = "Network %d: %d planes\n";
constexpr const char* SUM_LINKS = "\nSwitch Link summary:\n";
// Nine values: frame and cage, three counts of good links, three of bad ones in the same order,
// and the miswired links. s2s, onboard and sw-to-sma thus appear twice and can be compared in
// pairs.
constexpr const char* SUM_LINK_ROW =
    "f%d-%d Good: s2s %d\tonboard %d\tsw-to-sma %d\tBad: s2s %d\tonboard %d\tsw-to-sma "
    "%d\tmiswired %d\n";
constexpr const char* SUM_CECS = "\nCEC summary:\n";
constexpr const char* SUM_CEC_ROW = "CEC f%d-%d state: %s\t\tDownload errors: %d Ucode level: %s\n";
constexpr const char* SUM_CEC_SMAS = "    SMAs total %d\tin EPmap %d\n";
// The size is taken from the packet itself, so it has to be tested against the packet's length
// before entries are read by it. Both numbers are printed, the value refused first.
constexpr const char* HCA_INSANE =
    "dumpHcaTrace: Insane value %d for trace data size, packet length is %d\n";
constexpr const char* HCA_HEAD = "HCA Trace: data size %d, %d trace entries\n";
constexpr const char* READ_BACK_HEAD = "Read back CSP scratchpad for f%d-%d\n";
constexpr const char* READ_BACK_ROW = "Chip %d: network %d epid %d scn %d valid %d\n";
constexpr const char* TABLE_REMOTE = "%s: CSP table access remote error for f%d-%d (status %02x)\n";
constexpr const char* RESET_WARN_BEGIN =
    "%s: Conflicting flash accesses on CSP!! and begin Log error for CSP_RESET_WARN at line %d\n";
constexpr const char* RESET_WARN_FINISH = "%s:Finish Log error for CSP_RESET_WARN at line %d\n";
constexpr const char* RESET_WARN_TEXT = "Reset warning from CSP";
// The microcode log refused the entry.
constexpr const char* RESET_WARN_FAILED =
    "%s: microcode log entry for CSP_RESET_WARN failed (%d)\n";
constexpr const char* HWS = "%s: Hardware Server Error\n";
constexpr const char* FRAME_DOWN = "%s: Frame Down Error for frame %d. Updating Device DB\n";
constexpr const char* NO_CSPINIT = "Error: %s msg for f%d-%d has no CSPInit entry\n";
constexpr const char* NO_SMAEVENT = "Error: %s msg for f%d-%d has no SMAEvent entry\n";
constexpr const char* SMAS_CONFIGD = "%s: f%d-%d CEC state SMAS_CONFIGD\n";
// The text ends the line after the heading, and the rows follow through INFO_ROW. The valid flag
// in a row matters before its other fields are used, as a row that is not valid says nothing about
// the adapter.
constexpr const char* INFO_PRINT = "Print CSP scratchpad from InfoResp\n";
constexpr const char* INFO_ROW = "InfoResponse: scratchpad entry for sma %d valid %d\n";
// A valid row whose network or endpoint id the map cannot hold.
constexpr const char* INFO_BAD_ROW =
    "%s: scratchpad entry for f%d-%d sma %d out of range (network %d epid %d), skipped\n";
constexpr const char* INFO_ADD = "%s: add entries to EP map for f%d-%d sma %d\n";
constexpr const char* WAIT_EMPTY = "waitCSPInits: CSPInit list is empty\n";
constexpr const char* WAIT_LIST = "waitCSPInits: CSPInit list is non-empty:\n";
// The CEC state comes first and the job state second. SNM_ROW below has them the other way round,
// and since both are strings an argument list copied from one to the other prints them under the
// wrong labels.
constexpr const char* WAIT_ROW = "    f%d-%d CecState %s CSPInit state %s\n";
constexpr const char* SNM_LIST = "%s: CSPInit list is non-empty\n";
constexpr const char* SNM_EMPTY = "%s: CSPInit list is empty - no work to do\n";
constexpr const char* SNM_ROW = "   f%d-%d CSPInit state %s CecState %s\n";
// A job left unfinished in a download state is taken up again instead of being started from the
// beginning. The line is indented to belong to the list printed under SNM_LIST.
constexpr const char* SNM_RESUME =
    "   f%d-%d state indicates we need to resume a download operation\n";
constexpr const char* SMA_EXISTS = "SMA in f%d-%d exists in DevDB, continuing\n";
// Same five arguments as ACK_PREDOWNLOAD; the sequence number lacks the 0x here and has it there.
// Both are hex.
constexpr const char* ACK_CSP = "SNM acking %s for f%d-%d (event %x alert %x seqnum %x)\n";
constexpr const char* ACK_PREDOWNLOAD =
    "SNM acking %s for f%d-%d (event %x alert %x seqnum 0x%x)\n";
// Two different reasons to ignore an async message: a stale one is older than what has been seen,
// whereas HANDLED means that this very number was dealt with before. Acting on either would repeat
// or undo a later change.
constexpr const char* STALE = "%s: ignore %s for f%d-%d with stale sequence number.\n";
constexpr const char* HANDLED = "%s: %s with seq num %x already handled, dropping packet\n";
constexpr const char* DROP_BEGIN = "Dropping the AC_DOWNLOADBEGIN async for CEC f%d-%d\n";
constexpr const char* DROP_END = "Dropping AC_DOWNLOADEND for f%d-%d\n";
constexpr const char* ENQUEUE_CHKCSPERR = "%s: Enqueue VN_CHKCSPERR for f%d-%d\n";
constexpr const char* NO_NETWORK_IDS =
    "SYSEVENT: There is no valid (either zero or empty) network ids\n";
constexpr const char* ACT_EP_BEGIN =
    "SYSEVENT: network %d has currently has %d endpoints active, Begin Log system event for "
    "ACT_EP_IN_NETWORK at line %d\n";
constexpr const char* ACT_EP_EXCEPTION =
    "SYSEVENT: Got System Event exception for ACT_EP_IN_NETWORK\n";
constexpr const char* ACT_EP_FINISH =
    "%s:Finish Log system event for ACT_EP_IN_NETWORK at line %d\n";
constexpr const char* CSP_ERROR = "%s: CSP error for f%d-%d (status %02x)\n";
constexpr const char* CEC_STATE = "%s: CEC f%d-%d state %s\n";
// The state comes first and the location last, so the argument order differs from CEC_STATE just
// above.
constexpr const char* DEL_NOT_READY = "Cec state %s - deleting CSPInit object for f%d-%d\n";
constexpr const char* LINK_ERROR =
    "ERROR from CSP_GETSMALINKINFO, cannot proceed. Deleting CSPInit object for f%d-%d\n";
constexpr const char* DEL_NO_SMAS_PRESENT =
    "No SMAs present - deleting CSPInit object for f%d-%d\n";
constexpr const char* BEGIN_USE_COUNT = "\nCSP_BEGINDOWNLOAD: window use count %d\n";
// No reply came, and the use counted for the request is given back; otherwise the count would
// never return to zero. REFUSED_USE_BACK does the same for a request that was answered with a
// refusal.
constexpr const char* BEGIN_UNANSWERED =
    "\nCSP_BEGINDOWNLOAD: no reply for f%d-%d, window use given back, use count %d\n";
constexpr const char* REFUSED_USE_BACK =
    "\nCSP_BEGINDOWNLOAD: refused for f%d-%d, window use given back, use count %d\n";
// The file id is decimal and the size hex, as is the offset in READ_TABLE, so size and offset can
// be compared directly while a table is read in pieces.
constexpr const char* OPEN_READ = "\nCSP_OPENREADTABLE: fileid %d file size 0x%x\n";
constexpr const char* OPEN_WRITE = "\nCSP_OPENWRITETABLE: fileid %d\n";
constexpr const char* READ_TABLE = "\nCSP_READTBL: fileid %d Read offset 0x%x\n";
constexpr const char* WRITE_TABLE = "\nCSP_WRITETABLE: fileid %d\n";
constexpr const char* CLOSE_TABLE = "\nCSP_CLOSETBL: fileid %d\n";
constexpr const char* CLEARNOTE = "%s response for f%d-%d event 0x%x seqnum 0x%x\n";
constexpr const char* MSS_ADDED = "%s: %d CECs added to MSS list\n";
// Heads a group of indented lines for one adapter. They tell, in turn, why it cannot be added,
// where its scn and endpoint id come from, and what is scheduled as a result.
constexpr const char* EP_HEAD = "\n%s for f%d-%d %d\n";
constexpr const char* EP_MISWIRED = "   Cannot add f%d-%d %d to EPmap: miswired\n";
constexpr const char* EP_NO_SCN = "   No scn for f%d-%d %d (nbr unknown?), will not add to EPmap\n";
// This and the next two texts give the source of the ids: scratchpads reset, scratchpad not valid,
// or scratchpad valid. All three print the scn before the endpoint id, while EP_ADD_FAILED has the
// endpoint id first.
constexpr const char* EP_RESET_USED = "   resetScratchPads used. Using scn %d epid %d\n";
constexpr const char* EP_NOT_VALID = "   CSP scratchpad data not valid. Using scn %d epid %d\n";
constexpr const char* EP_VALID = "   CSP scratchpad data valid. scn %d epid %d\n";
// The number in front of "rc" is the network that was found, so both the value and the return code
// show why it was rejected. Without a network there is no map to take an endpoint id from.
constexpr const char* EP_NO_NETWORK =
    "   f%d-%d %d not part of a known network (%d rc %d). Cannot set up endpoint id.\n";
constexpr const char* EP_DB_SCN = "   devDB scn for f%d-%d %d is %d\n";
constexpr const char* EP_FROM_SCRATCH =
    "   EP map entry for f%d-%d %d built from CSP scratchpad data\n";
// The id wanted is taken by another adapter, and a different one is requested. EP_NEW_EPID or
// EP_NO_EPID then gives the result; in the second case the work goes on with the next adapter.
constexpr const char* EP_NOT_AVAILABLE =
    "   epid %d not available to f%d-%d chip %d, request alternate epid\n";
constexpr const char* EP_NO_EPID = "   could not obtain epid for f%d-%d chip %d, continuing\n";
constexpr const char* EP_NEW_EPID = "   got new EPid %d for f%d-%d chip %d\n";
constexpr const char* EP_ADD_FAILED =
    "   could not add f%d-%d chip %d to Endpoint Map with epid %d scn %d (%d)\n";
constexpr const char* EP_MAKE_IT_SO = "   schedule SMA event to Make It So for f%d-%d sma %d\n";
constexpr const char* EP_FIRST_TIME =
    "   assigning epid to f%d-%d %d for the first time: update MP_Regs LID\n";
// The routes to the adapter change because its switch port did: the endpoint id stays, the old scn
// comes first and the new one second. The order matters to a reader, as both are plain numbers.
constexpr const char* EP_RECABLE =
    "   Enqueue VN_SMARECABLE to VNM_Route. f%d-%d %d epid %d old scn %d new scn %d\n";
// Shows the conditions for updating the table together: the job's state, the CEC's state, whether
// the registers table is valid and whether an update is already running.
constexpr const char* INIT_TBLS =
    "VNM_Init::updateAdapterInitTbls: f%d-%d CSPstate %s CSPCecState %s RegsValid %d "
    "Update-in-progress %d\n";
constexpr const char* CALLING_CREATE =
    "VNM_Init::updateAdapterInitTbls:calling createRegsLID for frame %d cage %d, CEC state %s "
    "Valid flag %d\n";
constexpr const char* NSBS_FOUND = "%s: %d NSBs were found in device DB\n";
constexpr const char* NO_SMA_PORTS = "%s: No initialized SMA ports on f%d-%d (devDB rc %d)\n";
// A fixed name without frame, process or time, so each run dumps to the same path. LNK_PROCESS and
// DEV_PROCESS share a base name and differ in the suffix, one for the link table and one for the
// device table.
constexpr const char* LNK_IDNWK = "/var/vyt/log/IDNWK.lnk_tab";
constexpr const char* LNK_PROCESS = "/var/vyt/log/PROCESS_SMAS.lnk_tab";
constexpr const char* DEV_PROCESS = "/var/vyt/log/PROCESS_SMAS.dev_tab";
constexpr const char* ALL_LINK_INFO = "All Link Info received\n";
constexpr const char* IDNETWORKS = "%s: idNetworks returns %d\n";
// Marks the end of the initialisation as failed; the source line is its one argument.
// NETCONFIG_EXCEPTION takes none, and NETCONFIG_FINISH takes the function name as well.
constexpr const char* NETCONFIG_BEGIN =
    "SYSEVENT: Network configuration not recognizable - initialization failed, and begin Log the "
    "system event NETWORK_CONFIG_FAILED at line %d\n";
constexpr const char* NETCONFIG_EXCEPTION =
    "SYSEVENT: Got System Event exception for NETWORK_CONFIG_FAILED\n";
constexpr const char* NETCONFIG_FINISH =
    "%s:Finish Log system event for NETWORK_CONFIG_FAILED at line %d\n";
constexpr const char* IDNETWORKS_RC = "rc from idNetworks: %d\n";
}  // namespace initcsp_text

// Switch board events after the initialisation.
namespace swevent_text {
constexpr const char* SOURCE_FILE = "fabricd/vnm_init/SwitchEvent";
constexpr const char* SOURCE_VERSION = "1.1";
// None of the texts in this namespace ends with a newline, although some contain one inside. The
// routine that writes them has to end the line; using a format from here where one from swrep_text
// stood would join two messages.
constexpr const char* ACKS_HEAD = "%s: ACK list for frame %d cage %d event %d";
constexpr const char* RISER_HEAD = "Riser Status Change:";
// Sixteen bytes and no name, to be set against the sixteen of RISER_CUR: byte n of one belongs to
// byte n of the other, and a difference marks the riser that changed. RISER_HEAD comes before them
// as the heading.
constexpr const char* RISER_PREV =
    "\t prev %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x";
constexpr const char* RISER_CUR =
    "\t cur %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x";
// The removal is concluded and not reported, so there is no id byte to show. UNPLUGGED is the
// reported case and prints the byte as a fourth value.
constexpr const char* UNPLUG_ASSUMED = "Riser unplug event assumed for riser %d in f%d-%d";
constexpr const char* UNPLUG_BEGIN_ASSUMED = "%s:Begin Log error for RISER_UNPLUG at line %d";
constexpr const char* UNPLUG_FINISH = "%s:finish Log error for RISER_UNPLUG at line %d";
constexpr const char* PLUGGED = "Riser %d in f%d-%d has been plugged (riser id byte 0x%02x)";
constexpr const char* RIS_ERROR_BEGIN = "%s:begin Log error for RIS_ERROR at line %d";
constexpr const char* RIS_ERROR_FINISH = "%s:finish Log error for RIS_ERROR at line %d";
constexpr const char* BAD_RISER = "Bad riser %d in frame %d cage %d (riser id byte 0x%02x)";
constexpr const char* UNPLUG_BEGIN = "%s:begin Log error for RISER_UNPLUG at line %d";
constexpr const char* UNPLUGGED =
    "Riser %d in frame %d cage %d has been unplugged (riser id byte 0x%02x)";
constexpr const char* RISER_DB_ERROR = "RiserStatusChange: devDB error %d, %d for frame %d cage %d";
constexpr const char* UNPLUG_TEXT = "Riser card unplugged";
constexpr const char* RIS_ERROR_TEXT = "Error on riser card";
constexpr const char* SW_LINK_TEXT = "Sw link up";
constexpr const char* ADPT_LINK_TEXT = "Adpt link up";
// Name and eight bytes, each passed singly. A set bit stands for a link that came up, so the line
// can be checked against the ports that NEWLY_TIMED lists.
constexpr const char* LINK_UP_BITS = "%s: link up bits %02x %02x %02x %02x %02x %02x %02x %02x";
constexpr const char* NEWLY_TIMED = "Frame %d cage %d chip %d port %d newly timed";
constexpr const char* SETSTATUS_RC =
    "SwitchEvent::SwitchLinkUp: setStatus rc %d for frame %d cage %d chip %d port %d";
// Ends in a comma and without a newline, so it can be continued on the same line with further
// values.
constexpr const char* READ_ERRREP =
    "SwitchEvent::readErrorEnableRegs: read error reporting regs for f%d-%d %d,";
constexpr const char* READ_HEAD =
    "SwitchEvent handling response to Jtag read, frame %d, cage %d (%d regs)";
constexpr const char* REPLY_ERROR = "%s: error (%02x %02x %02x ) in msg from frame %d, cage %d";
constexpr const char* READ_REG = "SwitchEvent::SwJtagReadResp entered for register %02x";
constexpr const char* PORT_IDS = "SwitchEvent port ids received for frame %d cage %d chip %d: %08x";
constexpr const char* UNKNOWN_REG = "SwitchEvent::SwJtagReadResp: Unknown register address 0x%08x";
// The value read and the value set at initialisation stand side by side; bits that differ were
// changed since. WRITE_REG prints the same three after a different prefix that takes a function
// name.
constexpr const char* WRITE_ERRREP =
    "SwitchEvent::writeErrorEnableRegs: reg %02x value %08x init value %08x";
constexpr const char* ENQ_LINKUP =
    "SwitchEvent::%s: enqueue VN_SWITCHLINKUP for f%d-%d, chip %d port %d";
constexpr const char* WRITE_REG = "SwitchEvent::%s: write reg %02x value %08x init value %08x";
constexpr const char* WRITE_HEAD = "Handling response to Jtag write, frame %d, cage %d (%d regs)";
constexpr const char* WRITE_ENTERED =
    "SwitchEvent::SwJtagwriteResp entered for chip %d register %02x, value %08x";
// Ten arguments: the name, four numbers for the port, four for its neighbor and the neighbor's raw
// word. The word allows the four numbers before it to be checked.
constexpr const char* NBR_HEAD =
    "SwitchEvent::%s: frame %d cage %d chip %d port %d to frame %d cage %d chip %d port %d "
    "(0x%08x)";
constexpr const char* NBR_INVALID =
    "SwitchEvent::%s: link in f%d-%d chip %d port %d is up but neighbor loc invalid";
constexpr const char* ONBOARD =
    "SwitchEvent::%s: onboard link came up, calling Switch::checkNbrRcvd";
// Nine values over two lines of the log. The network and plane lead, and the type, card and cage
// type follow the location, so the location is in the middle.
constexpr const char* NBR_INFO =
    "Neighbor info: network %d, plane %d, f%d-%d,\n\t\t\t    chip %d, port %d, type %d, card %d, "
    "cage_type %d ";
constexpr const char* SW_LINK_FINISH = "%s:finish Log error for SWITCH_LINK_UP at line %d";
constexpr const char* ADPT_LINK_FINISH = "%s:finish Log error for ADAPTER_LINK_UP at line %d";
constexpr const char* WRAPPED = "%s: frame %d cage %d chip %d port %d is wrapped";
constexpr const char* MATCHES =
    "SwitchEvent::checkNbrRcvd: neighbor info in devDB matches what we read from hardware";
constexpr const char* NBR_SETSTATUS =
    "SwitchEvent::checkNbrRcvd: setStatus rc %d for frame %d cage %d chip %d port %d";
constexpr const char* NO_MATCH =
    "SwitchEvent::checkNbrRcvd: neighbor info in devDB doesn't match what we read from hardware";
// Completes NO_MATCH with the evidence: four numbers read from the hardware, then the four the
// database has. The hardware side is what is actually plugged in.
constexpr const char* HDWR_DB = "\thdwr: f%d-%d %d %d \tDB: f%d-%d %d %d";
constexpr const char* SS_UP = "SwitchEvent::checkNbrRcvd: switch-to-switch link came up";
// A switch-to-switch link is known fully once both ends have reported. Here just one has, so
// nothing is settled yet, and the second report completes the work.
constexpr const char* OTHER_SIDE =
    "SwitchEvent::checkNbrRcvd: got neighbor info for f%d-%d chip %d port %d (f%d-%d chip %d "
    "port %d) - other side not known. Wait for other side info";
// Both ends are set to INITIALIZED in one step, which is why eight numbers are printed. Setting
// just one would leave the database with a link that is up at one end and not at the other.
constexpr const char* SET_INIT =
    "SwitchEvent::checkNbrRcvd: set status as INITIALIZED for f%d-%d chip %d port %d and its "
    "neibhbor f%d-%d chip %d port %d";
// Twelve numbers in three groups of frame, cage, chip and port: the port, what it is connected to,
// and what it should be connected to.
constexpr const char* SS_MISWIRE =
    "SwitchEvent::checkNbrRcvd: s-s miswire - f%d-%d chip %d port %d to f%d-%d chip %d port %d - "
    "expect to f%d-%d chip %d port %d";
constexpr const char* REGS_MISMATCH =
    "Neighbor regs from frame %d cage %d chip %d port %d do not match devDB";
constexpr const char* REGS_MISMATCH2 =
    "Neighbor regs are frame %d cage %d chip %d port %d, devDB has frame %d cage %d chip %d port "
    "%d";
constexpr const char* SW_RECABLE_BEGIN = "%s:Begin Log system event for SWITCH_RECABLE at line %d";
constexpr const char* SW_RECABLE_FINISH =
    "%s:finish Log system event for SWITCH_RECABLE at line %d";
constexpr const char* EXPECTED =
    "SwitchEvent::checkNbrRcvd: expected Neighbor is frame %d cage %d chip %d port %d";
constexpr const char* SMA_UP =
    "SwitchEvent::checkNbrRcvd: switch-to-sma link came up nbr_loc is %08x";
constexpr const char* NEW_SMA =
    "SwitchEvent::checkNbrRcvd: found new SMA f%d-%d %d connected to f%d-%d %d";
constexpr const char* DB_NBR =
    "SwitchEvent::checkNbrRcvd: devDB nbr of f%d-%d %d %d is f%d-%d %d %d";
constexpr const char* NWP = "SwitchEvent::checkNbrRcvd: nw/p are %d/%d and %d/%d";
constexpr const char* OLD_SCN = "got old scn %d for f%d-%d %d %d";
// The former neighbor still pointed at this port, and its entry is reset. Otherwise two ports
// would claim the same neighbor after a cable was moved.
constexpr const char* PREV_NBR = "%s: previous nbr of f%d-%d %d %d is f%d-%d %d %d - reset to 0";
constexpr const char* DISPLACED =
    "%s: f%d-%d %d lost its switch port f%d-%d %d %d - out of the network until its link is up "
    "again";
constexpr const char* NO_PREV =
    "%s: f%d-%d %d %d had no previous neighbor. Add to EP map, download routes";
constexpr const char* SMA_RECABLE_BEGIN = "%s:Begin Log system event for SMA_RECABLE at line %d";
constexpr const char* SMA_RECABLE_FINISH = "%s:finish Log system event for SMA_RECABLE at line %d";
constexpr const char* ENQ_RECABLE =
    "%s: Enqueue VN_SMARECABLE to VNM_Route, f%d-%d %d epid %d old_scn %d new_scn %d";
// The actual network and plane come first and the expected ones second. initev_text::MISWIRED_NWP
// has the opposite order, expected before actual, so arguments cannot be copied from one call to
// the other. "port 0" is literal text.
constexpr const char* SMA_MISWIRED =
    "SwitchEvent::%s: frame %d cage %d chip %d port 0 has been miswired.\n\tIt is cabled to "
    "network %d plane %d.\n\tIt should be cabled to network %d plane %d.";
constexpr const char* EVENTLOG_FAILED = "%s: event log refused %s";
}  // namespace swevent_text

// Switch events, adapter link-ups and late adapters in the initialisation
// control.
namespace initev_text {
constexpr const char* SWEV_LIST = "%s: SwitchEvent list (size is %d):\n";
constexpr const char* SWEV_DELETE = "%s: deleting SwitchEvent object for f%d-%d\n";
constexpr const char* NO_SWEVENT = "Error: %s msg for f%d-%d has no SwitchEvent entry\n";
constexpr const char* INIT_FAILED =
    "%s: initialization failed for switch in f%d-%d, ignoring LinkUp msg\n";
constexpr const char* LINK_UP_EVENT = "%s: Switch Link Up - event %d for f%d-%d\n";
constexpr const char* RISER_EVENT = "%s: Riser Status Change - event %d for f%d-%d\n";
constexpr const char* BAD_RC = "Bad rc (%d) from %s\n";
constexpr const char* EVENT_GIVEN_UP =
    "%s: device database refused an update, giving up the event for f%d-%d\n";
constexpr const char* NO_SMA_LINKS = "%s: no SMA links were detected\n";
// The CEC already has a job that covers this adapter. A second one would send the same requests
// and use the download window alongside the first.
constexpr const char* HANDLED_BY_CSPINIT =
    "%s: SMA %d in f%d-%d will be handled by existing CSPInit object\n";
constexpr const char* UPDATE_SCRATCH = "%s: Update CSP scratchpad for f%d-%d %d\n";
constexpr const char* MAKE_IT_SO = "%s: schedule SMA event to Make It So for f%d-%d sma %d\n";
constexpr const char* NO_SCN =
    "%s: cannot add f%d-%d %d to the network - cannot determine current scn\n";
constexpr const char* NW_PLANE = "switch nw/plane %d/%d  expected sma nbr nw/plane %d/%d\n";
constexpr const char* MISWIRED_NWP =
    "%s: f%d-%d %d is miswired. Expected network/plane %d/%d actual %d/%d\n";
// First half of a sentence, without a newline. NEITHER2 starts with a blank and a dash and ends
// the line, so the two must be written directly after each other.
constexpr const char* NEITHER =
    "%s: Neither prior scn nor expected network/plane for f%d-%d %d is known";
constexpr const char* NEITHER2 =
    " - can't determine network or miswire status, can't add the SMA to the network\n";
// Twelve arguments: name, adapter (three), switch port (four), two endpoint ids and two scns. The
// id in brackets is the database's, and a difference from the first shows that one of them is out
// of date.
constexpr const char* CONNECTED =
    "%s: f%d-%d %d connected to f%d-%d %d %d, epid %d (devdb epid %d) old_scn %d new scn %d\n";
constexpr const char* NO_NETWORK =
    "%s: cannot determine network for switch nbr f%d-%d %d %d - cannot add SMA to EndPoint Map\n";
constexpr const char* MISWIRED_SCN = "%s: SMA f%d-%d %d is miswired, old scn %d new scn %d\n";
// The scn in the map comes first, the one from the scratchpad second. If they differ, the adapter
// has moved since one of them was written.
constexpr const char* MAPPED_SCN =
    "%s: f%d-%d %d is at scn %d in the Endpoint Map, scratchpad scn %d\n";
// Both endpoint ids come before the location: the one wanted, then the one used in its place. With
// 12 taken and 40 free it reads "epid 12 ... using 40 instead".
constexpr const char* EPID_NOT_AVAIL =
    "%s: epid %d not avaliable, using %d instead for f%d-%d %d\n";
constexpr const char* NOT_ADDED = "%s: could not add f%d-%d %d to Endpoint Map (%d) - continuing\n";
constexpr const char* ADDED = "%s: added f%d-%d %d to Endpoint Map, epid %d scn %d\n";
constexpr const char* ENQ_RECABLE =
    "%s: Enqueue VN_SMARECABLE to VNM_Route. f%d-%d %d epid %d old scn %d new scn %d\n";
constexpr const char* ENQ_NEEDS_ROUTES = "Enqueue VN_SMANEEDSROUTES: sma_list size is %d\n";
// Both states are numbers here and not names, so they have to be looked up in the list they come
// from. The adapter number stands before the frame and cage, unlike in BRING_IN.
constexpr const char* CHECK_CEC_STATE =
    "\n%s: checking CEC state for bringing in new SMA %d, CEC f%d-%d. State is %d, need %d\n";
constexpr const char* BRING_IN = "%s: f%d-%d sma %d\n";
}  // namespace initev_text

// The bring-in of a late adapter and its scratchpad row.
namespace lateadapter_text {
constexpr const char* CONFIG_FAILED = "%s: cannot bring SMA f%d-%d %d in, setConfigRegs rc %d\n";
constexpr const char* ADD_NEW_SMA_BEGIN =
    "SYSEVENT: new adapter f%d-%d %d found in network %d, plane %d after initialization ended "
    "and Begin Log system event for ADD_NEW_SMA at line %d\n";
constexpr const char* ADD_NEW_SMA_FINISH =
    "%s:Finish Log system event for ADD_NEW_SMA at line %d\n";
constexpr const char* ADD_NEW_SMA_FAILED = "%s: event log refused AddNewSMA\n";
constexpr const char* SEND_BEGIN =
    "%s: send CspBeginDownload for MP_Regs LID update, new SMA f%d-%d %d, window use count %d\n";
// Two causes share one line: the network could not be identified or the scn is not valid. Both
// values are printed, so the log shows which one stopped the step.
constexpr const char* NO_NETWORK_SCN =
    "%s: could not id network (%d) or scn not valid (%d), returning\n";
constexpr const char* EPID_NOT_AVAIL =
    "%s: epid %d not available to f%d-%d chip %d, request alternate epid\n";
// Unlike initcsp_text::EP_NO_EPID, which goes on with the next adapter, this ends the step: it
// serves one adapter, and without an endpoint id there is nothing left to do for it.
constexpr const char* NO_EPID = "%s: could not obtain epid for f%d-%d chip %d, returning\n";
constexpr const char* NOT_ADDED =
    "%s: could not add f%d-%d chip %d to Endpoint Map with epid %d scn %d (%d)\n";
constexpr const char* NEW_EPID = "%s: got new EPid %d for f%d-%d chip %d, added it to EPmap\n";
constexpr const char* REGSLID_FAILED = "%s: cannot bring SMA f%d-%d %d in, updateRegsLID rc %d\n";
constexpr const char* ENQ_LINKUP = "%s: Enqueue VN_SMALINKUP\n";
constexpr const char* NO_STORAGE =
    "%s: Storage allocation failure for Adapter Init Table - frame %d cage %d\n";
constexpr const char* TABLE_SIZE = "Adapter init table updates size is %d bytes (%d entries)\n";
constexpr const char* GETEPINFO_FAILED = "%s: getEPinfo failure (%d) for f%d-%d chip %d\n";
// The window use count is printed with the failure, so the log shows whether other work still
// holds the window after this adapter dropped out.
constexpr const char* ADAPTER_FAILED = "%s: adapter f%d-%d %d failed, window use count %d\n";
// A scratchpad row needs an open window and starts in one of three ways: it asks for a window
// here, joins one already open through SCRATCH_JOIN, or waits through SCRATCH_WAIT when the CEC's
// state does not allow one.
constexpr const char* SCRATCH_BEGIN =
    "%s: send CspBeginDownload for the scratchpad row of recabled SMA f%d-%d %d, window use "
    "count %d\n";
constexpr const char* SCRATCH_JOIN =
    "%s: scratchpad row of recabled SMA f%d-%d %d joins the open window, window use count %d\n";
constexpr const char* SCRATCH_WAIT =
    "%s: scratchpad row of recabled SMA f%d-%d %d waits for a window (CEC state %s)\n";
constexpr const char* SCRATCH_DONE =
    "%s: scratchpad row of recabled SMA f%d-%d %d closed, window use count %d\n";
// A refusal is not final: the row waits for the next window. The attempt comes first and the limit
// second, so 2 and 5 print "(2 of 5)". The limit keeps a CEC that always refuses from being asked
// without end.
constexpr const char* SCRATCH_REFUSED =
    "%s: window refused to the scratchpad row of recabled SMA f%d-%d %d, it waits for the next "
    "(%d of %d)\n";
constexpr const char* BRINGIN_REFUSED =
    "%s: window refused to the bring-in of new SMA f%d-%d %d, it waits for the next (%d of %d)\n";
// Follows BRINGIN_REFUSED when the bring-in asks once more. The count is the window's use count,
// not the number of attempts.
constexpr const char* BRINGIN_AGAIN =
    "%s: send CspBeginDownload again for new SMA f%d-%d %d, window use count %d\n";
}  // namespace lateadapter_text

// The time-of-day roles of a CEC's adapters.
namespace tod_text {
constexpr const char* WRITE_TOD = "%s: frame %d cage %d\n";
constexpr const char* MAKE_MASTER = "%s: writing regs to make f%d-%d %d TOD MASTER with id %d\n";
constexpr const char* MAKE_BACKUP = "%s: writing regs to make f%d-%d %d TOD BACKUP with id %d\n";
// A slave has no id, so this takes one argument less than MAKE_MASTER and MAKE_BACKUP. Each of the
// three has a matching heading below for the register list it sends.
constexpr const char* MAKE_SLAVE = "%s: writing regs to make f%d-%d %d TOD SLAVE\n";
constexpr const char* MASTER_VEC = "writeTODmasterRegs scom vector: \n";
constexpr const char* BACKUP_VEC = "writeTODbackupRegs scom vector: \n";
constexpr const char* SLAVE_VEC = "writeTODslaveRegs scom vector: \n";
constexpr const char* SCOM_RESPONSE = "%s: handling response to %02x command for register %08x\n";
// "CSPInit::" is part of the text, so the bare function name goes in. The address is hex without a
// prefix, and the value needs a 64-bit argument.
constexpr const char* SCOM_READ = "CSPInit::%s: SCOM read - addr %x value %.16llx\n";
// The wrong id comes first and the corrected one second. The list is repaired on the spot, so work
// goes on with the second number.
constexpr const char* MASTER_ID_WRONG =
    "%s: master id in MSS list was incorrectly set to %d (should never happen!), setting it to "
    "%d\n";
}  // namespace tod_text

// VPD collection, image readers and record assembly.
namespace vpd_text {
constexpr const char* GET_SOURCE = "VPDget.cpp";
constexpr const char* GET_VERSION = "1.15";
constexpr const char* BUILD_SOURCE = "buildVPD.cpp";
constexpr const char* BUILD_VERSION = "1.19";
// buildVPD.cpp is reported with two version strings, 1.19 and 1.62. Neither follows from the
// other, so changing one leaves the other as it is.
constexpr const char* BUILD_CHECKSUM_VERSION = "1.62";
// Image readers.
constexpr const char* NO_VPD = "%s: NO VPD available\n";
// Both values are printed with plain %s and must be terminated strings. Fields of fixed length
// have to be copied out of the image with a terminator added, or the print runs on into the bytes
// behind them.
constexpr const char* MTMS = "%s: mtms tm %s, se %s\n";
// Three checksums in hex without a prefix: the invalid one, the one selected and the sum over all.
// The message itself starts on a new line after the function name.
constexpr const char* POWER_CHECKSUM =
    "%s: \n\t\t\t Invalid checksum = %x, selected checksum = %x, sum all checksum = %x\n";
constexpr const char* FRU_INFO = "%s: fru info cc %s, pn %s, ec %s, sn %s, fn %s\n";
constexpr const char* TAG_CHECKSUM = "%s: Invalid checksum = %x, expect checksum = %x\n";
// The image ended before its fields did. What was read up to that byte stays in the record, so a
// record can be partly filled, and an empty field does not mean that the hardware reported it
// empty.
constexpr const char* CUT_SHORT =
    "%s: image of %d bytes cut short at byte %d, fields so far kept\n";
constexpr const char* NO_END_TAG = "%s: no end tag after the keywords at byte %d\n";
// Record assembly.
constexpr const char* INVALID_TYPE = "%s: invalid type %d\n";
constexpr const char* UNKNOWN_TYPE = "%s: unknown type %d\n";
// The neighbor named by a device is not in the database. The whole location is printed, frame,
// cage, type, chip and port, because the entry to look for is identified by all of them together.
constexpr const char* NBR_MISSING =
    "%s: neighbor loc_id: frame %d, cage %d, type %d, chip %d, port %d not in devDB\n";
// One of three texts, matching the three kinds of record that buildVPD keeps in separate maps:
// adapter, frame power assembly and switch chassis.
constexpr const char* WRITE_SMA = "%s: write to sma table\n";
constexpr const char* WRITE_BPA = "%s: write to bpa table\n";
constexpr const char* WRITE_SWITCH = "%s: write to switch table\n";
constexpr const char* NOVPD_BEGIN = "%s:Begin Log error for NO_VPD at line %d\n";
constexpr const char* NOVPD_FINISH = "%s:Finish Log error for NO_VPD at line %d\n";
constexpr const char* NOVPD_EXCEPTION =
    "%s: got exception while doing the error log for NO VPD at f%d-%d, type %d\n";
constexpr const char* NOVPD_TEXT = "no vpd available";
constexpr const char* CHECKSUM_BEGIN = "%s:Begin Log error for INVALID_CHECKSUM at line %d\n";
constexpr const char* CHECKSUM_FINISH = "%s:Finish Log error for INVALID_CHECKSUM at line %d\n";
constexpr const char* CHECKSUM_EXCEPTION =
    "%s: got exception while doing the error log for invalid VPD checksum at f%d-%d, type %d\n";
constexpr const char* CHECKSUM_TEXT = "Checksum Invalid";
// The id is hex without a prefix, as in RESP below. It must not be read as decimal: "10" means
// sixteen.
constexpr const char* UNKNOWN_RISER = "%s: unknown riser fru id %x\n";
// The record stays in memory and its device is noted in buildVPD's set of failed stores. Losing it
// here would mean collecting all of the images again.
constexpr const char* STORE_FAILED =
    "%s: store of the record of f%d-%d type %d failed, kept for the next update\n";
// A reply needs the record that initVPD creates for its device. Without it there is no place for
// the fields and no count of expected replies to reduce, so the reply is dropped.
constexpr const char* NO_RECORD = "%s: no record for f%d-%d type %d, reply dropped\n";
constexpr const char* LOC_MISFIT =
    "%s: location %08x (f%d-%d type %d chip %d) does not fit its record, not stored\n";
// Collection requests.
constexpr const char* SEND_BAD_TYPE = "sendVPDreads: unrecognized type %d for frame %d cage %d\n";
constexpr const char* REMOTE_ERROR = "%s: remote error %d for frame %d cage %d\n";
constexpr const char* FRAME_DOWN = "%s: Frame Down Error for frame %d. Updating Device DB\n";
// The FRU id is printed in hex, while buildVPD defines its ids in decimal: CEC_MTMS_ID, 10, shows
// as a, and SMA_FRU_ID, 11, as b.
constexpr const char* RESP = "handleVPDresp: nw %d pl %d frame %d cage %d type %d FRU %x\n";
constexpr const char* RESP_BAD_TYPE = "handleVPDresp: unrecognized type %d for frame %d cage %d\n";
// The string directly after the type is either empty or the text made with PRINT_BPA, which has a
// blank at each end. For number 1 and type 2 the line reads "type 2 BPA number 1 . Reads
// initiated". PRINT_BPA has to be formatted into a buffer first.
constexpr const char* PRINT =
    "VPDget object for frame %d cage %d type %d%s. Reads initiated %d Reads outstanding %d\n";
constexpr const char* PRINT_BPA = " BPA number %d ";
// Opens a line with the size of the list and no newline; the FRU ids follow on it, and the caller
// ends the line.
constexpr const char* PRINT_FRUS = "FRU list (size %d):";
// The task's handlers.
constexpr const char* RISER_NO_JOB = "%s: riser change for f%d-%d without a VPD job, ignored\n";
}  // namespace vpd_text
