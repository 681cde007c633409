// Every text the frame tools' client prints or writes to the debug log,
// spelled as the console's engineers and scripts know them.
#pragma once

namespace frmtext {

// Session record, select loop and queue.
inline constexpr const char* kAddSessionMalloc = "malloc failure in Add_session( ) \n";
// No line end here: dbg_line adds one when the text lacks it, while a plain printf of this text
// would run into the next output.
inline constexpr const char* kNoSessionsLeft = "No active sessions left - exiting";
inline constexpr const char* kSelectFailed =
    "select( maxfd+1, &rset, NULL, NULL, timer ) failed with errno %d";
inline constexpr const char* kReadCallbackRc = "read_callback() rc=%d. exiting.";
// The %d takes an int, so a size computed with sizeof, which is a size_t, has to be cast before it
// goes through the variable arguments.
inline constexpr const char* kQueueMalloc = "malloc for %d bytes failed in queue_msg()\n";
// dequeue_msg returns void, so an empty queue cannot be reported through a return value.
inline constexpr const char* kDequeueEmpty = "dequeue_msg() was called when the queue was empty\n";

// Own host.
inline constexpr const char* kNoHostname = "Can't get our hostname.  errno = %d\n";
inline constexpr const char* kHostUnresolved =
    "gethostbyname( %s ) unexpected result. h_errno= %d\n";
inline constexpr const char* kNotIpv4 =
    "our_hostentp->h_addrtype != AF_INET (we only handle IPv4)\n";
inline constexpr const char* kLoopback = "gethostbyname returns a loopback addr for %s.";
inline constexpr const char* kTryingAlias = "Trying %s instead of the loopback addr.";

// Connecting.
inline constexpr const char* kSocketFailed =
    "socket( AF_INET, SOCK_STREAM, 0 ) failed with errno: %d\n";
inline constexpr const char* kSocketNumber = "Socket number: %d";
// Both conversions are strings: the host, then one of the kResolver texts below rather than the
// h_errno number. With "Try again" the line ends in "h_errno=> Try again".
inline constexpr const char* kNoAddress = "Can't find the IP address for %s h_errno=> %s\n";
inline constexpr const char* kNoAddressDbg = "gethostbyname() failed for %s h_errno=> %s";
// The kResolver texts are inserted at the end of another format, so they carry neither a line end
// nor a conversion of their own.
inline constexpr const char* kResolverUnknownHost = "The specified host is unknown";
inline constexpr const char* kResolverTryAgain = "Try again";
inline constexpr const char* kResolverNoRecovery = "A non-recoverable name server error occurred";
inline constexpr const char* kResolverNoAddress =
    "The name is valid but does not have an IP address";
inline constexpr const char* kResolverUnknown = "Unknown error";
inline constexpr const char* kConnectFailed = "connect( ) to %s failed with errno: %d\n";
inline constexpr const char* kConnectOk = "connect( sock, &bpc_addr, ... ) to %s ok";
// The argument is the index alone; the limit appears by name. With MAX_CLNT_CONN at 20 the places
// are 0 to 19, so 20 is the first index this condition describes.
inline constexpr const char* kTooManyConnections = "so_comm_hdr_index: %d >= MAX_CLNT_CONN \n";
// Here the limit itself is the argument, so a new session limit needs no change to the wording.
inline constexpr const char* kTooManySessions =
    "Only %d open sessions to JTAG servers are supported.\n";

// Writing and reading.
inline constexpr const char* kWritevFailed =
    "writev( ssnp->f_desc, &sendp[0], 2 ) failed, return code: %d";
// The leading blanks set this off as a continuation of kWritevFailed. Another library call can
// overwrite errno, so its value must be saved before the first of the two lines is written.
inline constexpr const char* kWritevErrno = "   errno = %d";
inline constexpr const char* kWriteFailed = "writev to kestrad socket failed.\n";
inline constexpr const char* kReadFailed = "read( sockfd, msg, MAXMSG ) failed with errno: %d\n";
inline constexpr const char* kReadZeroDbg =
    "read( sockfd, msg, MAXMSG ) got 0 bytes. (host %s closed our socket)";
inline constexpr const char* kHostClosed = "Host %s closed our socket.\n";
inline constexpr const char* kDeletingSession = "Deleting session %d";
// Prints the start word found where HS_BOP, shown as abababab, was expected. A different value
// means that the reader is not at a packet boundary, so the length that follows cannot be relied
// on either.
inline constexpr const char* kBadHeader = "Got a bad header from hardware server: %08x\n";
// The header's length is a uint16_t, so values up to 65535 can be announced; 1449 is the smallest
// one over HS_MAX_PAYLOAD.
inline constexpr const char* kBadLength = "Got a bad length from hardware server: %d\n";
inline constexpr const char* kSavingFragment = "Saving a %d byte kestrad message fragment";
// Fewer than the 30 header bytes have arrived, so decode_hs_header cannot run yet and the packet's
// full size is still unknown. In the case above, it is payload that is missing.
inline constexpr const char* kSavingHeaderFragment =
    "Saving a %d byte kestrad message header fragment";
// The second string is the reason, normally one of the kWhy texts below, which therefore have no
// line end: "Dropping the connection to H: bad packet".
inline constexpr const char* kDroppingConnection = "Dropping the connection to %s: %s";
inline constexpr const char* kWhyBadPacket = "bad packet";
inline constexpr const char* kWhyReadError = "read error";
inline constexpr const char* kWhyRegistrationFailed = "registration failed";
inline constexpr const char* kWhyRegistrationEmpty = "registration list without entries";
inline constexpr const char* kWhyRegistrationExpired = "no registration response";
inline constexpr const char* kWhyQueryFailed = "BPA query failed";

// Deadlines.
inline constexpr const char* kTimeout = "Timeout on session %d with %s";
inline constexpr const char* kTooManyTimeouts =
    "Too many timeouts from port %s:%d.  Breaking the session.\n";
inline constexpr const char* kCancelling = "Timeout from host %s:%d.  Cancelling %s.\n";
// An expired internal request has to be counted off like an answered one; otherwise
// responses_expected would not reach 0 and whatever waits on barrier_sync_callback would stay
// waiting.
inline constexpr const char* kInternalTimeout =
    "Timeout on internal request. Decrementing responses_expected = %d";
inline constexpr const char* kNoBarrier =
    "responses_expected = 0 but no barrier_sync_callback defined (bug)\n";
// The cage comes before the vport, the reverse of find_session's parameters. Both are integers, so
// a swap still compiles: cage 3 and vport 0x12 must give "cage 3 or vport 0x00000012".
inline constexpr const char* kSessionNotFound =
    "Input cage %d or vport 0x%08x not found in the list of active sessions.\n";

// Routing.
inline constexpr const char* kQueryFailure = "HS_QUERY failure.  Minor: 0x%02x Retcode: 0x%08x\n";
inline constexpr const char* kRegistrationFailure =
    "Registration failure.  Minor: 0x%02x Retcode: %d\n";
inline constexpr const char* kBpaAsynchUnexpected = "BPA asynch from unexpected source: %s";
inline constexpr const char* kDcaAsynchUnexpected = "DCA asynch from unexpected source: %s";
// An event relayed by a BPA is expected to begin with 0x7B (BPC) or 0x7A (DCA); the second byte is
// printed to help identify the others.
inline constexpr const char* kWeirdBpaAsync =
    "Received a weird BPA_ASYNC message.  First two bytes: 0x%02x 0x%02x\n";
inline constexpr const char* kListChangeAt = "Got a registration list change asynch at %s";
inline constexpr const char* kBpaChangeAt = "Got a BPA status change asynch at %s";
inline constexpr const char* kCspChangeAt = "Got a CSP status change asynch at %s";
inline constexpr const char* kWeirdHsAsync =
    "Received a weird HS_ASYNC message: hdrp->minor=0x%02x bpc_cmd=0x%02x\n";
// The minor is printed with capital hex digits and the command with small ones: 0x1B in both
// places gives 0x1B, then 0x1b. Scripts that match the text depend on this.
inline constexpr const char* kUnexpectedResponse =
    "Unexpected response: hdrp->minor=0x%02X bpc_cmd=0x%02x\n";
// Needs a return code from the payload; the next text serves an HS_ERROR that has none to print.
inline constexpr const char* kHsErrorRc =
    "Got an HS_ERROR from kestrad.  hdrp->minor=0x%02X return code: %d \n";
inline constexpr const char* kHsError = "Got an HS_ERROR from kestrad.  hdrp->minor=0x%02X \n";
inline constexpr const char* kUnexpectedMessage =
    "Unexpected kestrad message: hdrp->major=0x%02X hdrp->minor=0x%02X\n";
inline constexpr const char* kUnexpectedBpcResponse = "Unexpected BPC response: %02x\n";
// Applies where frm_client.end_on_bad_input is false: the packet is discarded and the program
// continues.
inline constexpr const char* kNoSessionAnswer =
    "Pass-through answer for vport 0x%08x dropped: no session";
// The code received comes first, then the command it answers, which the session keeps in
// bpc_cmd_sent.
inline constexpr const char* kBadBpcRc = "Got a bad BPC return code 0x%02x to a 0x%02x request";
// The same byte is passed twice, once as hex and once as a character, because the minors are
// letters: a read shows as 0x72 ('r'), a same-value write as 0x77 ('w').
inline constexpr const char* kDcaResponse = "Got a DCA response: cmd_minor=0x%02x ('%c')";
inline constexpr const char* kDcaRcDbg = "Got a DCA return code: %08x";
inline constexpr const char* kDcaRcHex = "Got a DCA return code: %08x\n";
inline constexpr const char* kDcaRcHint =
    "  Bit zero off ==> \"Engineering use only\" (Call Tovrin)\n";
// The signed form of the same 32-bit code: ffffffff in the hex texts is -1 here.
inline constexpr const char* kDcaRcSigned = "Got a DCA return code: %d\n";
inline constexpr const char* kJtagResult = "Got a %s. Response time: %13.9f seconds.";
inline constexpr const char* kOk = "OK\n";

// Registration, BPA discovery and inventory.
inline constexpr const char* kRegistrationEntered =
    "send_registration entered %d seconds after start.";
inline constexpr const char* kRegistrationCount =
    "Got a kestrad registration response with a client count of %d";
inline constexpr const char* kRegistrationEmpty =
    "Got a registration response with no entries for registered clients (H.S. shutdown)\n";
inline constexpr const char* kRegistrationMaster =
    "Registration response shows this instance is master";
inline constexpr const char* kRegistrationOther =
    "Registration response shows one of %d other users is master.";
inline constexpr const char* kListChangeCount =
    "Got a kestrad registration list change asynch with a client count of %d";
inline constexpr const char* kListChangeEmpty =
    "Got a registration list change asynch msg with no entries for registered clients (bug)\n";
inline constexpr const char* kNowMaster = "This instance is now master";
inline constexpr const char* kListChangeOther =
    "Got a registration list change asynch msg but one of %d other users is master.";
inline constexpr const char* kNoVports =
    "QUERY_BPAS didn't find any vports (no BPAs connected to the kestrad).\n";
inline constexpr const char* kVport = "QUERY_BPAS returned vport 0x%08x";
// A vport takes four bytes, so a list whose length is not a multiple of four leaves a remainder:
// 10 bytes hold two vports and 2 bytes over.
inline constexpr const char* kFractionalVport = "QUERY_BPAS returned a weird fractional vport\n";
inline constexpr const char* kMtmsBadRc =
    "Bad return code (0x%02x,0x%02x) to BPC_QUERY_MTMS from %s\n";
// query_mtms_response receives its length as a size_t, which must be cast to int for this %d; the
// same holds for kPowerBadLength.
inline constexpr const char* kMtmsBadLength = "Unexpected message length: %d for BPC_QUERY_MTMS\n";
inline constexpr const char* kMtmsBadBpa =
    "BPC_QUERY_MTMS cage 0 (the BPA) should be installed but cage_type = 0x%02x\n";
// The switch cage texts differ by the session's earlier state: a DEFINED one becomes ACTIVE, while
// a cage nobody defined becomes only AVAILABLE and so is not among the ACTIVE sessions that
// requests to all address.
inline constexpr const char* kSwitchCageActive =
    "Got the MTMS for switch cage %d.  Setting it ACTIVE";
inline constexpr const char* kDefinedNonSwitch =
    "Found a DEFINED session for a non-switch cage: %d (cage type: 0x%02x)";
inline constexpr const char* kSwitchCageAvailable =
    "Got the MTMS for an unDEFINED switch cage %d.  Setting it AVAILABLE";
inline constexpr const char* kCecCageInactive =
    "Got the MTMS for CEC cage %d.  Setting it INACTIVE";
inline constexpr const char* kPowerBadRc =
    "Bad return code (0x%02x,0x%02x) to BPC_QUERY_BPA_POWER from %s\n";
inline constexpr const char* kPowerBadLength =
    "Unexpected message length: %d for BPC_QUERY_BPA_POWER\n";
inline constexpr const char* kPowerNoSide =
    "BPC_QUERY_BPA_POWER shows a system_status with neither the A nor B flag set: %02x\n";
// The capital X matters: bpa_location 0x0A prints as 0A and 0x0B as 0B, matching the side's
// letter.
inline constexpr const char* kPowerSide =
    "BPC_QUERY_BPA_POWER shows we are connected to the %02X BPA";
inline constexpr const char* kBpaChangeFormat = "Unexpected BPA_status_change message format: %s";
inline constexpr const char* kBpaDown = "Got a BPA_DOWN for vport 0x%08x";
// Same wording as kBpaDown plus the line end that printing needs; the two must be changed
// together, as must the kBpaUp pair.
inline constexpr const char* kBpaDownPrint = "Got a BPA_DOWN for vport 0x%08x\n";
inline constexpr const char* kLostContact = "Lost contact to %s, cage %d";
inline constexpr const char* kLostUnknown =
    "Lost contact to a vport (%08x) that we never knew about (probable bug)";
inline constexpr const char* kBpaUp = "Got a BPA_UP for vport 0x%08x";
inline constexpr const char* kBpaUpPrint = "Got a BPA_UP for vport 0x%08x\n";
inline constexpr const char* kAddingBpa = "Adding a connection to a BPA on vport: %08x";
inline constexpr const char* kQueriesComplete =
    "Initial queries are complete. Resuming reads to stdin.";

// Requests.
inline constexpr const char* kTryingLocal =
    "No destination defined.  Trying local: \"127.0.0.1:1:7\"";
inline constexpr const char* kNoDestination = "No destination defined.  (Use \"dest\".)\n";
inline constexpr const char* kSending = "Sending: %s";
inline constexpr const char* kNoBpasActive = "No messages sent.  No BPAs are \"ACTIVE\".\n";
inline constexpr const char* kNoDcasActive = "No messages sent.  No DCAs are \"ACTIVE\".\n";
inline constexpr const char* kSendJtag = "send_JTAG called for %s";
// Belongs to a framedebug2dca result of 0, when DCAmsg holds no command that could be sent.
inline constexpr const char* kJtagConversionFailed = "framedebug2dca failed to build a DCA_msg\n";
inline constexpr const char* kCantEcho = "Can't echo to %s because it's %s\n";
// The limit is written out in the text, so a change of HS_MAX_PAYLOAD must be repeated here. The
// argument is the length refused, 1449 or more.
inline constexpr const char* kMessageTooLong =
    "BPC message of %d bytes does not fit a packet (at most 1448)\n";

}  // namespace frmtext
