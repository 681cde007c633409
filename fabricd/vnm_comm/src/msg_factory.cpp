// The message factory and the status texts of BPA, DCA and service-processor
// replies.
#include "vnm/msgs.h"
#include "vnm/vnm_glob.h"
#include "vnm_texts.h"

namespace t = vnm_text;

namespace {

// A type whose row names no class: NewMSG makes nothing for it.
class NoMSG;

template <class C>
MSG* make_one() {
    return new C;
}
template <>
MSG* make_one<NoMSG>() {
    return nullptr;
}

MSG* make(unsigned char code) {
    switch (code) {
#define VNM_MSG_TYPE_MAKE(type, code, family, cls, queue, flags, key) \
    case type:                                                        \
        return make_one<cls>();
        VNM_MSG_TYPES(VNM_MSG_TYPE_MAKE)
#undef VNM_MSG_TYPE_MAKE
        default:
            return nullptr;
    }
}

}  // namespace

MSG* NewMSG(unsigned char code) {
    MSG* m = make(code);
    if (m == nullptr) {
        VNM_Glob::Trace(t::NEWMSG_SIG);
        return nullptr;
    }
    m->hw.msgtype = code;
    VNM_Glob::Trace(std::string(t::NEWMSG_SIG) + msg_type_name(code));
    return m;
}

void BPA_Err_String(int code, std::string& text) {
    switch (code) {
        case 0:
            text = "Successful BPA reply";
            break;
        case 33:
            text = "BPA Error - Cage Not Present";
            break;
        case 34:
            text = "BPA Error - FRU Not Present";
            break;
        case 35:
            text = "BPA Error - Invalid Power Boundry in command";
            break;
        case 50:
            text = "BPA Error - Requested FRUId doesn't respond";
            break;
        case 52:
            text = "BPA Error - Internal Power/Thermal System Fault";
            break;
        case 67:
            text = "BPA Error - FRUID can't do this operation";
            break;
        case 69:
            text = "BPA Error - DCA has run out of app table slots";
            break;
        case 70:
            text = "BPA Error - FRU doesn't have downloadable code";
            break;
        case 71:
            text = "BPA Error - FRU doesn't have downloadable table";
            break;
        case 72:
            text = "BPA Error - BPC has no translation data";
            break;
        case 73:
            text = "BPA Error - Boot sector FRU Type Not Known";
            break;
        case 74:
            text = "BPA Error - Error in Command sent";
            break;
        case 75:
            text = "BPA Error - BPA cage/drawer not in correct state for command";
            break;
        case 88:
            text = "BPA Error - BPA buffer full, rety command";
            break;
        case 115:
            text = "BPA Error - Requested Log Not Available";
            break;
        case 129:
            text = "BPA Error - Data Request out of VPD range";
            break;
        case 133:
            text = "BPA Error - VPD Data has bad checksum";
            break;
        case 134:
            text = "BPA Error - SEEPROM fails checksum test after write";
            break;
        case 135:
            text = "BPA Error - Could not determine chassis VPD";
            break;
        case 144:
            text = "BPA Error - BPC not handling other commands yet";
            break;
        case 146:
            text = "BPA Error - BPC not complete initializing";
            break;
        case 148:
            text = "BPA Error - ADPuP Communcation Problem";
            break;
        case 149:
            text = "BPA Error - BPC LIC detected Error (Comm or DC Volts)";
            break;
        case 156:
            text = "BPA Error - Command rejected, thermal sensors are being calibrated";
            break;
        default:
            text = "ERROR BPA PACKET!!! Unknown error return code.";
            break;
    }
}

void DCA_Err_String(int status, std::string& text) {
    text = status == 0 ? "Good DCA packet" : "ERROR DCA PACKET!!! Unknown error return code.";
}

void CSP_Err_String(int status, std::string& text) {
    switch (status) {
        case 0:
            text = "Successful CSP command successful";
            break;
        case 1:
            text = "INVALID COMMAND - Opcode not suppported";
            break;
        case 2:
            text = "NO SUCH OBJECT - Object of command unknown";
            break;
        case 3:
            text = "INVALID DATA IN COMMAND";
            break;
        case 4:
            text =
                "INVALID COMMAND SEQUENCE - CEC state prevents command from being performed at "
                "this time";
            break;
        case 6:
            text = "COMMAND FAILED";
            break;
        case 7:
            text = "COMMAND TIMED OUT";
            break;
        case 8:
            text = "ASYNC STATUS-  successful";
            break;
        case 9:
            text = "TERMINAL BUFFER FULL";
            break;
        case 10:
            text = "INVALID TROV SEQUENCE NUMBER";
            break;
        case 11:
            text = "BAD TROV KEY";
            break;
        case 12:
            text = "FUNCTION DISABLED - command valid but function disabled";
            break;
        case 13:
            text =
                "FUNCTION BUSY - command valid, but can't be performed CSP busy doing a similar "
                "function";
            break;
        case 14:
            text = "FILE I/O Alignment Exception";
            break;
        case 15:
            text = "FILE ALREADY OPEN FOR WRITE";
            break;
        case 16:
            text = "TERMINAL UPSTREAM STATUS";
            break;
        case 17:
            text = "OUTSIDE SMA UPDATE WINDOW";
            break;
        case 18:
            text = "ALREADY IN SMA UPDATE WINDOW";
            break;
        case 105:
            text = "RESERVED For LCE Event Handling";
            break;
        case 191:
        case 207:
            text = "RESERVED for LCE Provider usage";
            break;
        case 236:
            text = "422 port ECHO Error";
            break;
        case 255:
            text = "COMMAND BUSY - CSP Locked by another PYM";
            break;
        default:
            text = "ERROR CSP PACKET!!! Unknown error return code.";
            break;
    }
}
