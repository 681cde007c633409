// Every text partload prints or traces, spelled as console procedures and
// trace readers know them ("requeset", "specifing").
#pragma once

namespace pltext {

inline constexpr const char* kAppl = "Inst_Ucode";
inline constexpr const char* kVersion = "1.7";
inline constexpr const char* kFile = "framemgt/partload/Partload";
inline constexpr const char* kEntity = "partload";
inline constexpr const char* kLookupFailed = "failed retriving";

inline constexpr const char* kMissingArgument = "Missing argument.";
inline constexpr const char* kUnknownArgument = "Unknown argument: ";
inline constexpr const char* kMissingPort = "Missing port argument.";
inline constexpr const char* kConflicting = "Conflicting parameters. Giveup.";
inline constexpr const char* kNoConnection = "Failed to open connection to hardware-server.";

inline constexpr const char* kUsage[] = {
    "Usage: partload --h | --i | -lp | -lf -p <virtual-port> | -lv | -ld [--force] -v "
    "<dcf-version> [-a | -t <fru-type> | -i <fru-id> | -c <cage-id>] -p <virtual-port> | -d "
    "[--force] -v <dcf-version> -a | [-t <fru-type> | -i <fru-id> | -c <cage-id>] -p "
    "<virtual-port>",
    "Commands:",
    "\t--h:\thelp. \n\t--i:\tinstall instructions. \n\t-lp:\tlist vports (connections to frame). "
    "\n\t-lf:\tlist FRUs with their current code level. \n\t-lv:\tlist versions on local Pym "
    "ready to install (see --i for tarmic rpm install). \n\t-ld:\tcheck download to FRUs without "
    "downloading. \n\t-d:\tdownload FRUs.",
    "Options:",
    "\t--force: flag to download FRUs that are with the same version.",
    "\t-a: flag to download all FRUs in selected frame. (without specifing -t, -i or -c.",
    "\t    If one of them are requested this flag is ignored.",
    "Arguments:",
    "\t<dcf-version>:\t(hex) Version of the dcf file containing the desired FRU version to be "
    "installed.",
    "\t\t\tThe dcf files are at: /var/vyt/correctiveservice/frame/dcf.<dcf-version>.",
    "\t\t\tExample: for dcf.b014 <dcf-version> is 0xb014.",
    "\t<fru-type>:\t(hex) Which FRU in the frame to install.",
    "\t\t\tExamples: BPC=0xf6, BPR=0xfd, MDA-F=0x52, MDA-BC=0x54, MDA-BR=0x53,",
    "\t\t\tDCA-RH=0x43, DCA-F=0x46, DCA-BC=0x47, DCA-RHP=0x48, DCA-IH=0x4b",
    "\t<fru-id>:\t(hex) Which FRU in the frame to install.",
    "\t\t\tExamples: BPC=0x80, BPR=0x88-0x8a, DCA=0x90-0x95, MDA-BR=0x8f, MDA-BC=0x98-0x99",
    "\t<cage-id>:\t(hex) Which cage to install the FRUs within it.",
    "\t\t\tExamples: BPA is in cage=0xff",
    "\t<virtual-port>:\t(hex) Hardware-server virtual port to the frame.",
    "\nExamples:",
    "\tpartload -lp",
    "\t\tlistVports: ",
    "\t\t found 2 BPCs (on 1 frames) 0x:\tfffffe0a (frame=1), fffffe0b (frame=1)",
    "\tpartload -lf -p fffffe0a",
    "\t\tlistFrus: vp=0xfffffe0a",
    "\t\t found 8 FRUs:",
    "\t\t\tid\ttype\tcage\tucode",
    "\t\t1. id: 0x80\ttype: 0xf6\tcage: 0xff\tucode: 0x2533",
    "\t\t2. id: 0x88\ttype: 0xfd\tcage: 0xff\tucode: 0x2533",
    "\t\t3. id: 0x89\ttype: 0xfd\tcage: 0xff\tucode: 0x2533",
    "\t\t4. id: 0x8f\ttype: 0x53\tcage: 0xff\tucode: 0x2533",
    "\t\t5. id: 0x90\ttype: 0x46\tcage: 0x7\tucode: 0x2410",
    "\t\t6. id: 0x91\ttype: 0x46\tcage: 0x7\tucode: 0x2410",
    "\t\t7. id: 0x90\ttype: 0x46\tcage: 0xf\tucode: 0x2410",
    "\t\t8. id: 0x91\ttype: 0x46\tcage: 0xf\tucode: 0x2410",
    "\tpartload -lv",
    "\t\tFound Version: 2533.",
    "\tpartload -ld -v 2533 -t 46 -p fffffe0a",
    "\t\t vport found active.",
    "\t\t Found in frame: 4 FRUs.",
    "\t\t fru-id=0x90, fru-type=0x46, fru-cage=0x7 ---> ucode level: current=0x2410, "
    "requested=0x2533--------> needs-install=1.",
    "\t\t (and one such line per FRU)",
    "\t\t From 4 frus found in frame vp=fffffe0a(with requested id/type/cage): 4 were found in DCF "
    "and are in need of update.",
    "\t\t Proceed to install Fru.",
    "\tpartload -d -v 2533 -t 46 -p fffffe0a",
    "\t\t (the check as above, then one install line per FRU)",
    "\t\t 4 Fru(s) installed successfully.",
    "\tpartload -d -v 2533 -t 46 -c 7 -i 90 -p fffffe0a",
    "\t\t (the DCA-F 0x90 of cage 7 only)",
    "\t\t 1 Fru(s) installed successfully.",
};

inline constexpr const char* kInstructions[] = {
    "For usage: \n\tpartload --h",
    "For install instructions: \n\tpartload --i",
    "partload can run independent to base Pym as long as the install requirement are satisfied:",
    "Shared libraries you will need:\t(linked to /usr/lib/ or in LD_LIBRARY_PATH)",
    "\t1. /opt/vyt/lib/libframeconn.so",
    "\t2. /opt/vyt/lib/libjotter.so",
    "Daemons used:",
    "\t1. kestrad\tMUST",
    "\t2. jotterd\tOPTIONAL\tTrace file: /var/vyt/log/vnmtrace.txt",
    "Ucode files:",
    "\tThe ucode files per frame are gathered into an RPM named tarmic.",
    "\tftp tarmic*.rpm to your Pym, and as root install it: 'rpm -ivh tarmic*.rpm'",
    "Last fix:",
    "\t12/01/02\tcould not download BPC cause force flag was not ON.",
    "\t12/18/02\tadd --i and -lv options for install instructions and list of available versions "
    "on this Pym.",
    "\t03/12/03\tchange input port from decimal to hexadecimal.",
};

// The messages of the check and download codes.
inline constexpr const char* kProceedCheck = "\n Proceed to install Fru.";
inline constexpr const char* kProceedInstall = "\n Proceed to install Frus (number=";
inline constexpr const char* kInvalidVport = "\n Invalid Vport.";
inline constexpr const char* kNotReadyInstall = "\n Bpc is not ready to install.";
inline constexpr const char* kNotReadyList = "\n Bpc is not ready to list frus.";
inline constexpr const char* kInvalidFru = "\n Invalid Fru. No such Fru on frame.";
inline constexpr const char* kDcfMissing = "\n dcf.";
inline constexpr const char* kDcfMissingEnd = " was not found.";
inline constexpr const char* kDcfFault = "\n Fault in dcf.";
inline constexpr const char* kDcfFaultEnd = ": file version mismatch.";
inline constexpr const char* kNoAlloc = "\n Internal error. Allocation failed.";
inline constexpr const char* kNotNeeded =
    "\n Not an error. Install not needed, requested level already installed on requested FRU.";
inline constexpr const char* kForceOn = "\t force option is ON - install anyway.";
inline constexpr const char* kListFailed = "\n Hardware server failed to list BPCs.";
inline constexpr const char* kNoBpcs = "\n No BPCs attached.";

inline constexpr const char* kNoVersions =
    "No versions available on your Pym. Install desired tarmic*.rpm, and try again.";
inline constexpr const char* kNoDcfDir =
    "No dcf files found in directory: /var/vyt/correctiveservice/frame. Try install Hardware rpm.";

// Trace texts.
inline constexpr const char* kTrListVports = "Run command: listVports";
inline constexpr const char* kTrListFrus =
    "Run command: (0x35) listFrus: vp=0x%x returned %d (0x%x)";
inline constexpr const char* kTrFruInfo =
    "retriveFruInfo: (0xA2) vp=0x%x id=0x%x cage=0x%x, returned=%d (0x%x)";
inline constexpr const char* kTrFruInfoShort =
    "retriveFruInfo: (0xA2) vp=0x%x id=0x%x cage=0x%x. Answer of %u data bytes, not 7. rc=%d";
inline constexpr const char* kTrFruListCut =
    "findReqFruInFrame: (0x35) vp=0x%x. Group at offset %ld runs past the %u data bytes. Rest "
    "ignored.";
inline constexpr const char* kTrTableFull =
    "FRU table: vp=0x%x. More than %d FRUs: id=0x%x cage=0x%x ignored.";
inline constexpr const char* kTrTestVport = "testReqVport: (0x0A) vp= 0x%x returned=%d";
inline constexpr const char* kTrFindFru = "findReqFruInFrame: (0x35) vp=0x%x returned=%d (0x%x)";
inline constexpr const char* kTrCheckBefore = "Run command: listFrusToInstall: vp=0x%x.";
inline constexpr const char* kTrCheckAfter = "Run command: listFrusToInstall: vp=0x%x. rc=%d";
inline constexpr const char* kTrInstallCmd =
    "Run command: Install Fru: vp=0x%x, request: dcf-version=0x%x, fru-type=0x%x, fru-id=0x%x, "
    "fru-cage=0x%x, all-frame=%u";
inline constexpr const char* kTrInstallFru = "installFru: vp=0x%x number of frus=%d";
inline constexpr const char* kTrLevelFailed =
    "installFru: retriveUcodeLevel() failed. vp=0x%x id=0x%x type=0x%x cage=0x%x. rc = %d";
inline constexpr const char* kTrAboutToInstall =
    "installFru: about to install: vp=0x%x id=0x%x type=0x%x cage=0x%x level=0x%x, with "
    "level=0x%x";
inline constexpr const char* kTrDownloadFailed =
    "installFru: fru->downloadUcode() failed. vp=0x%x id=0x%x type=0x%x cage=0x%x. rc=%d (0x%x)";
inline constexpr const char* kTrSetMinlic = "setMinlic: (0x12) vp=0x%x returned=%d (0x%x)";
inline constexpr const char* kTrClearMinlic = "clearMinlic: (0x12) vp=0x%x returned=%d (0x%x)";

}  // namespace pltext
