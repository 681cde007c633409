// Every fixed text that the transfer layer writes.
#pragma once

namespace xfer_text {

// Signatures.
constexpr const char* INIT_SIG = "int XferLib::Init ()";
constexpr const char* PUTMSG_SIG = "int XferLib::PutMsg (int, MSG *)";
constexpr const char* GETMSG_SIG = "int XferLib::GetMsg (MSG *&)";
constexpr const char* SENDMSG_SIG = "int XferLib::SendMsg (MSG *)";
constexpr const char* NODEST_SIG = "int XferLib::ReQueueNoDest (MSG *)";
constexpr const char* RECEIVE_SIG = "int XferLib::ReceiveMsg (MSG *&, timeval *)";
constexpr const char* REPLY_SIG = "void XferLib::ReQueueReply (MSG *)";
constexpr const char* ERROR_SIG = "void XferLib::ReQueueError (MSG *)";
constexpr const char* RESEND_SIG = "void XferLib::ReSend (MSG *)";
constexpr const char* ABORT_SIG = "void XferLib::AbortTransaction (MSG *)";
constexpr const char* LOOP_SIG = "int XferLib::GetRequestLoop ()";
constexpr const char* NEWASYNC_SIG = "MSG *XferLib::NewAsync ()";
constexpr const char* NEWBCAST_SIG = "MSG *XferLib::NewBroadcast ()";
constexpr const char* ROUTE_SIG = "void XferLib::RouteAsync (MSG *)";

// Output path.
constexpr const char* ENQUEUE_ILLEGAL =
    "XferLib::EnQueueMsg had a message destined to an illegal queue.";
constexpr const char* SEND_HAS = "XferLib::SendMsg has message ";
constexpr const char* SEND_PARTIAL =
    "XferLib::SendMsg - could not send a full packet to the Hardware Server.";
constexpr const char* SEND_CLOSED = "XferLib::SendMsg - Hardware Server's socket closed.";
constexpr const char* SEND_TOO_LONG = "XferLib::SendMsg - request longer than a packet, not sent.";
constexpr const char* NO_MAPPING = "No Frame - Vport mapping needed.";
constexpr const char* NO_BPA = "VPortMap has no BPA entry for frame ";
constexpr const char* NO_CSP = "VPortMap has no CSP entry for frame ";
constexpr const char* CAGE = " cage ";
constexpr const char* TIMEOUT_A = "XferLib::GetTimeout - ";
constexpr const char* TIMEOUT_B = " - has a lifetime of ";
constexpr const char* NODEST = "XferLib placed an destination down error ";

// Input path.
constexpr const char* READ_TIMEOUT =
    "XferLib::ReceiveMsg - Read timeout waiting for a response from the Hardware Server.";
constexpr const char* BAD_HEADER =
    "XferLib::ReceiveMsg - Did not read a valid header from the Hardware Server.";
constexpr const char* BAD_PAYLOAD =
    "XferLib::ReceiveMsg - Did not read payload from the Hardware Server.";
constexpr const char* RECV_CLOSED = "XferLib::ReceiveMsg - Hardware Server's socket closed.";
constexpr const char* RECV_STALLED =
    "XferLib::ReceiveMsg - Hardware Server stopped in the middle of a packet, connection lost.";
constexpr const char* BAD_START =
    "XferLib::ReceiveMsg - packet without the start word from the Hardware Server.";
constexpr const char* TOO_LONG =
    "XferLib::ReceiveMsg - packet longer than 1448 bytes from the Hardware Server.";
constexpr const char* VALID_REPLY = "XferLib::ReceiveMsg has valid reply packet ";
constexpr const char* INVALID_PACKET = "XferLib:ReceiveMsg - Invalid packet arrived";
constexpr const char* PLACED_GOOD = "XferLib placed a good ";
constexpr const char* PLACED_ERROR = "XferLib placed an error ";
constexpr const char* RESEND_A = "XferLib will resend a ";
constexpr const char* RESEND_B = " request, seq# ";
constexpr const char* PURGED = "XferLib::PurgeTimeouts Timed out MSG# ";
constexpr const char* LOOP_GETMSG = "GetMsg had mutex or queue failed while waiting";
constexpr const char* DIRECT_SEND_FAILED = "XferLib::SendDirect call to SendMsg had a failure";
constexpr const char* LOOP_SEND = "XferLib::GetRequestLoop call to SendMsg had a failure";
constexpr const char* LOOP_RECEIVE = "XferLib::GetRequestLoop call to ReciveMsg had a failure";
constexpr const char* LOOP_NOPACKET =
    "XferLib::GetRequestLoop - no valid packet received this pass.";
constexpr const char* LOOP_TIMEOUT = "XferLib::GetRequestLoop timed out waiting for a message.";

// Asyncs and broadcasts.
constexpr const char* ASYNC_MADE = " ASYNC made for ";
constexpr const char* ASYNC_UNKNOWN = "Unknown ASYNC received - no message made!";
constexpr const char* MAP_NOFRAME =
    "XferLib::MapVport couldn't find a frame for this vport - no message made";
constexpr const char* MAP_NOTUP = "XferLib::MapVport this vport is not fully up - no messge made";
constexpr const char* TO_DIAGS = "Async sent to DIAGS_MSGQ.";
constexpr const char* TO_RECOV = "Async sent to RECOV_MSGQ.";
constexpr const char* TO_ROUTE = "Async sent to ROUTE_MSGQ.";
constexpr const char* TO_INIT = "Async sent to INIT_MSGQ.";
constexpr const char* TO_COMM = "Async being sent to default COMM_MSGQ.";
constexpr const char* BCAST_MADE = " BROADCAST made for ";
constexpr const char* BCAST_BADQ =
    "NewBroadcast: packet destined to OUTPUT or unknown MSGQ received - no message made!";
constexpr const char* BCAST_ERRORS =
    "NewBroadcast: Broadcast packet received with errrors - message deleted!";
constexpr const char* BCAST_UNKNOWN = "NewBroadcast: Unknown Broadcast received - no message made!";

}  // namespace xfer_text
