// Every text of partflash: its usage texts and answers, and the trace
// texts of its explorer and updater (UCode) and last-install record,
// spelled as console procedures and trace readers know them.
#pragma once

namespace pftext {

inline constexpr const char* kAppl = "Frame_Ucode";
inline constexpr const char* kVersion = "1.21";

inline constexpr const char* kNonDocumented = "Non-Documented option for 10/02.";
inline constexpr const char* kWrongOption = "Wrong option: ";
inline constexpr const char* kListFramesHeader =
    "Frame-MTMS Frame-ID Installed-Version Status Port-Numbers";
inline constexpr const char* kListFrusHeader =
    "Fru_Id Fru_Type Fru_Cage Fru_Bpa_Addr Fru_Ucode_Level Expected_Ucode_Level";
inline constexpr const char* kLookupFailed = "failed retriving";

// Usage texts, line by line.
inline constexpr const char* kGeneralUsage[] = {
    "Usage: partflash <option> [ <parameters> ]",
    "\tOptions: [ help* | listframes | installframe | querylevel | displaydcf* | "
    "modifylastinstall* | installfru* | listfrus* ]",
    "",
    "\t * - not part of CLI.",
    "",
    "\t1. help [ all | <option>] - this message or option specific help",
    "\t2. listframes - query system for frame list with their respective",
    "\t\t\tucode level and status. Return error message on failure.",
    "\t3. installframe <install-version> -m <frame MTMS> - ",
    "\t\t\tinstall requested frame using requested DCF. Return error",
    "\t\t\tmessage on failure.",
    "\t4. querylevel -m <frame MTMS> - query requested frame for its",
    "\t\t\tucode level. Return error message on failure.",
    "\t5. displaydcf ( <DCF filename> | default ) - display content",
    "\t\t\tof requested DCF. Return error message on failure.",
    "\t6. modifylastinstall <install-version> - modify current entry of requested version.",
    "\t7. installfru <install-version> <fru-type> -p <frame port number> [ -p <redundant port "
    "number> ]",
    "\t\t\t- install specific fru-type (hex value) with the requested version",
    "\t8. listfrus -p <frame port number> [-e <expected-version>]",
    "\t\t\toption -e to use a different expected version than what is corrently installed on "
    "the BPC",
};

struct WordUsage {
    const char* word;
    const char* lines[3];  // null after the last
};
inline constexpr WordUsage kWordUsage[] = {
    {"listframes",
     {"Usage: partflash listframes",
      "\t\tquery system for frame list with their respective ucode level and status. Return "
      "error message on failure.",
      nullptr}},
    {"querylevel",
     {"Usage: partflash querylevel -m <frame MTMS>",
      "\t\tquery requested frame for its ucode level. Return error message on failure.", nullptr}},
    {"installframe",
     {"Usage: partflash installframe <install-version(hex)> ( -m <frame MTMS> ] )",
      "\t\tinstall requested frame using requested DCF. Return error message on failure.",
      nullptr}},
    {"listfrus",
     {"Usage: partflash listfrus -p <frame-port-number> [-e <expected-version>] (not part of CLI)",
      "\t\tlist existing frus that the requested bpa is attached to (by hardware server virtual "
      "port number)",
      "\t\toption -e to use a different expected version than what is corrently installed on "
      "the BPC."}},
    {"installfru",
     {"Usage: partflash installfru ( <install-version(hex)> | default ) <fru-type(hex)> -p port "
      "[-p <redundent port>] (not part of CLI)",
      "\t\tinstall requested FRU (by type in hex) with requested version.",
      "\t\toption -f to skip testing ucode level mismatch"}},
    {"displaydcf",
     {"Usage: partflash displaydcf ( <install-version(hex)> | default ) (not part of CLI)",
      "\t\tdisplay content of requested DCF. Return error message on failure.", nullptr}},
    {"displaylastinstall",
     {"Usage: partflash displaylastinstall <install-version(hex)> (not part of CLI)",
      "\t\tdisplay (if found) entry of <install-version> from last_install file. Display a newly "
      "prepared entry.",
      nullptr}},
};

// The explorer and updater.
inline constexpr const char* kListFailed =
    "UCode::exploreFrames: Failed to retrive BPA list. rc=%d (0x%x).";
inline constexpr const char* kNoBpa = "UCode::exploreFrames: No BPA attached.";
inline constexpr const char* kNotPorts =
    "UCode::exploreFrames: List is not of 4 byte ports. rc=%d (0x%x).";
inline constexpr const char* kFoundBpcs = "UCode::exploreFrames: found %u BPCs.";
inline constexpr const char* kNoMtms = "UCode::exploreFrames: No Frame MTMS. rc=%d (0x%x).";
inline constexpr const char* kFoundBpa =
    "UCode::exploreFrames: Found BPA. mtms=%s, frame-id=%u, on vport=0x%x.";
inline constexpr const char* kThirdBpa =
    "UCode::listFrames: Error - more than 2 virtual ports with same mtms=%s, id=%u. third "
    "vport=0x%x.";
inline constexpr const char* kFoundFrames = "UCode::exploreFrames: Found %u frames.";
inline constexpr const char* kListFramesRun =
    "UCode::listFrames: Run Command - partflash listframes.";
inline constexpr const char* kListFramesExplore = "UCode::listFrames: exploreFrames failed. rc=%u.";
inline constexpr const char* kListFramesAnswer = "UCode::listframes: answer=%s.";
inline constexpr const char* kListFrusRun =
    "UCode::listFrus: Run Command - partflash listfrus -p 0x%x.";
inline constexpr const char* kListFrusRunE =
    "UCode::listFrus: Run Command - partflash listfrus -p 0x%x -e 0x%x.";
inline constexpr const char* kListFrusExplore =
    "UCode::listFrus: Frame(vport=0x%x)::explore failed. rc=%u.";
inline constexpr const char* kListFrusAnswer = "UCode::listfrus: answer=%s";
inline constexpr const char* kQueryRun =
    "UCode::queryLevel: Run Command - partflash querylevel -m %s.";
inline constexpr const char* kQueryExplore = "UCode::queryLevel: exploreFrames failed. rc=%u.";
inline constexpr const char* kQueryNotFound = "UCode::queryLevel: frame=%s not found. returned=%u.";
inline constexpr const char* kQueryLevel = "UCode::querylevel: frame=%s - ucode level=0x%x.";
inline constexpr const char* kUpdateRun =
    "UCode::updateFrame(mtms=%s): Run Command - partflash installframe 0x%x -m %s.";
inline constexpr const char* kUpdateExplore =
    "UCode::updateFrame(mtms=%s): exploreFrames returned=%u (0x%x).";
inline constexpr const char* kUpdateNotFound =
    "UCode::updateFrame(mtms=%s): not found. returned=%u (0x%x).";
inline constexpr const char* kUpdateInstalled =
    "UCode::updateFrame(mtms=%s): frame install version=%u returned=%u (0x%x).";
inline constexpr const char* kUpdateAnswer =
    "UCode::updateFrame(mtms=%s): ver=0x%x (ports: 0x%x,0x%x). rc=%d, answer returned=%s.";
inline constexpr const char* kFruRun =
    "UCode::updateFru: Run Command - partflash installfru 0x%x 0x%x -p 0x%x.";
inline constexpr const char* kFruRun2 =
    "UCode::updateFru: Run Command - partflash installfru 0x%x 0x%x -p 0x%x -p 0x%x.";
inline constexpr const char* kFruNoSecond =
    "UCode::updateFru: dcf ver=0x%x, fru type=0x%x. No second BPA port given. rc=%u (0x%x). "
    "Exit.";
inline constexpr const char* kFruNotInDcf =
    "UCode::updateFru: dcf ver=0x%x, fru type=0x%x. Requested type not in DCF. rc=%u (0x%x). "
    "Exit.";
inline constexpr const char* kFruInstalled =
    "UCode::updateFru: dcf ver=0x%x, fru type=0x%x. After installFruType rc=%u (0x%x).";
inline constexpr const char* kFruException =
    "UCode::updateFru: dcf-ver=0x%x, fru type=0x%x. Exception openning DCF. rc = %d (0x%x). "
    "Exit.";
inline constexpr const char* kBootMode =
    "UCode::retriveBpaMtms: Found BPC port %u in boot-mode (0x%x).";
inline constexpr const char* kBootFailed =
    "UCode::retriveBpaMtms: (boot-mode) Failed after command[%d] retry. rc = 0x%x.";
inline constexpr const char* kMtmsFailed = "UCode::retriveBpaMtms: Failed. rc = 0x%x.";
inline constexpr const char* kMtmsEmpty = "UCode::retriveBpaMtms: Failed. rc = %d.";
inline constexpr const char* kIdFailed =
    "Frame::retriveBpaId: vp=0x%x - failed retrive frame number. rc=%u. continue.";

// The last-install record.
inline constexpr const char* kRecordOpen =
    "UCode::modifyLastInstallDate: ver=0x%x. Error openning %s for output. Possible permission.";
inline constexpr const char* kRecordMove =
    "UCode::modifyLastInstallDate: ver=0x%x. Failed to move last_installed.tmp to last_installed. "
    "Possible permission.";
inline constexpr const char* kRecordWrite =
    "UCode::modifyLastInstallDate: ver=0x%x. Error writing %s. errno=%d.";
inline constexpr const char* kRecordNotRead =
    "UCode::modifyLastInstallDate: ver=0x%x. Record not read (%s), written anew: %s.";

}  // namespace pftext
