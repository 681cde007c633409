// The message factory and the status texts of BPA, DCA and service-processor
// replies.
#include "vnm/msgs.h"
#include "vnm/vnm_glob.h"
#include "vnm_texts.h"

namespace t = vnm_text;

namespace {

MSG* make(unsigned char code) {
    if ((code >= 1 && code <= 4) || (code >= 128 && code <= 130)) return new HW_MSG;
    if (code >= 144 && code <= 156) {
        switch (code) {
            case AC_SMACONFIGURED:
                return new SmaConfigured_MSG;
            case AC_SMAVNMERROR:
                return new SmaVnmError_MSG;
            case AC_SMACSPERROR:
                return new SmaCspError_MSG;
            case AC_CECRECOVERED:
                return new CecRecovered_MSG;
            case AC_CECCHECKSTOP:
                return new CecCheckstop_MSG;
            case AC_SMACHECKSTOP:
                return new SmaCheckstop_MSG;
            case AC_CECMPFATAL:
                return new CecMpfatal_MSG;
            case AC_SERVICEPACKETATTN:
                return new ServicePacketAttn_MSG;
            case AC_SMAINITIALIZED:
                return new SmaInitialized_MSG;
            case AC_DOWNLOADBEGIN:
                return new CspDownloadBegin_MSG;
            case AC_DOWNLOADEND:
                return new CspDownloadEnd_MSG;
            case AC_IPLREADY:
                return new CspIplReady_MSG;
            default:
                return new PreDownload_MSG;
        }
    }
    if (code >= 161 && code <= 186 && code != 173 && code != 175 && code != 182) return new Vnm_MSG;
    if ((code >= 224 && code <= 237) || code == 240 || code == 241) return new EXT_MSG;
    switch (code) {
        case BPA_READEEPROM:
            return new ReadEEPROM_MSG;
        case BPA_GETAVAILABLEFRUS:
            return new GetAvailableFRUs_MSG;
        case BPA_GETFRAME:
            return new GetFrame_MSG;
        case DCA_ATTNSUPPORT:
            return new AttnSupport_MSG;
        case DCA_ATTNLIST:
            return new AttnList_MSG;
        case DCA_ATTNSETSTATE:
            return new AttnSetState_MSG;
        case DCA_ATTNGETSTATE:
            return new AttnGetState_MSG;
        case DCA_LEDSUPPORT:
            return new LedSupport_MSG;
        case DCA_LEDLIST:
            return new LedList_MSG;
        case DCA_LEDSETSTATE:
            return new LedSetState_MSG;
        case DCA_LEDGETSTATE:
            return new LedGetState_MSG;
        case DCA_RISERINVENTORY:
            return new RiserInventory_MSG;
        case DCA_SWJTAGREAD:
            return new SwJtagRead_MSG;
        case DCA_SWJTAGWRITE:
            return new SwJtagWrite_MSG;
        case DCA_SWJTAGMULTI:
            return new SwJtagMulti_MSG;
        case DCA_READFSM:
            return new DcaReadFsm_MSG;
        case DCA_WRITEFSM:
            return new DcaWriteFsm_MSG;
        case DCA_CHASSISVPD:
        case DCA_RESET:
        case DCA_INITCOMPLETE:
            return new DCA_MSG;
        case DCA_SWITCHPOWERSTATUS:
            return new SwitchPowerStat_MSG;
        case DCA_ASYNCACK:
            return new DcaAsyncAck_MSG;
        case CSP_GETSMALINKINFO:
            return new GetSmaLinkInfo_MSG;
        case CSP_GETSMAVPD:
            return new GetSmaVpd_MSG;
        case CSP_GETSMASTATE:
            return new GetSmaState_MSG;
        case CSP_SETSMASTATE:
            return new SetSmaState_MSG;
        case CSP_OPENREADTABLE:
            return new OpenReadTable_MSG;
        case CSP_OPENWRITETABLE:
            return new OpenWriteTable_MSG;
        case CSP_GETFILESIZE:
            return new GetFilesize_MSG;
        case CSP_GETSMAERRORFILE:
        case CSP_READNOTIFICATIONSTATUS:
        case CSP_GETCECSTATUS:
        case CSP_GETCSPVERSION:
        case CSP_GETNODEVERSION:
        case CSP_GETESWFIRMWARELEVEL:
        case CSP_SETEVENTNOTE:
        case CSP_CLEARNOTE:
        case CSP_SETNOTE:
        case CSP_VNMSETEVENT:
            return new CSP_MSG;
        case CSP_READTBL:
            return new ReadTableEntries_MSG;
        case CSP_WRITETBL:
            return new WriteTableEntries_MSG;
        case CSP_CLOSETBL:
            return new CloseTableEntries_MSG;
        case CSP_ACCESSSCOMREG:
            return new SCOMRegister_MSG;
        case CSP_GETCECMTMS:
            return new GetCECMTMS_MSG;
        case CSP_GETCECLOCATIONCODE:
            return new GetCECLocationCode_MSG;
        case CSP_GETEVENTNOTIFICATION:
            return new GetEventNote_MSG;
        case CSP_GETFRAMENUMBER:
            return new GetFrameNumber_MSG;
        case CSP_SETFRAMENUMBER:
            return new SetFrameNumber_MSG;
        case CSP_SETLOCKVALUE:
            return new SetLockValue_MSG;
        case CSP_RESETSMA:
            return new ResetSma_MSG;
        case CSP_RECEIVESERVICEPACKET:
            return new ReceiveServicePacket_MSG;
        case CSP_SENDSERVICEPACKET:
            return new SendServicePacket_MSG;
        case CSP_VERIFYLINK:
            return new VerifyLink_MSG;
        case CSP_BEGINDOWNLOAD:
            return new CspBeginDownload_MSG;
        case CSP_ENDDOWNLOAD:
            return new CspEndDownload_MSG;
        case CSP_GETSYSINFO:
            return new GetCspSysInfo_MSG;
        case CSP_MPFATALDUMP:
            return new MpFatalDump_MSG;
        case CSP_VNMGETEVENT:
            return new VnmGetEvent_MSG;
        case CSP_GETTRACELOG:
            return new GetTraceLog_MSG;
        case CSP_GETPOLLFREQ:
            return new GetPollFreq_MSG;
        case CSP_GETCECTOD:
            return new GetCECTOD_MSG;
        case CSP_SETIPLDELAY:
            return new SetIplDelay_MSG;
        case CSP_VERIFYLINKDATA:
            return new VerifyLinkData_MSG;
        case AD_SWITCHCHIPATTENTION:
            return new SwChipAttn_MSG;
        case AD_RISERUNPLUG:
            return new RiserStatChg_MSG;
        case AD_SWITCHLINKUP:
            return new SwLinkStatChg_MSG;
        case AD_POWERONSEQUENCECOMPLETE:
            return new PowerComplete_MSG;
        case AD_MASTERDCAACTIVATED:
            return new MasterDCA_MSG;
        default:
            break;
    }
    // The remaining BPA commands share the plain BPA class.
    if (code >= 16 && code <= 47 && code != 18 && code != 30 && code != 46) return new BPA_MSG;
    return nullptr;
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
