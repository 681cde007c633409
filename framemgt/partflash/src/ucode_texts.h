// Every text the frame microcode classes trace (application "Frame_Ucode";
// spellings as the console's trace readers know them).
#pragma once

namespace uctext {

inline constexpr const char* kAppl = "Frame_Ucode";
inline constexpr const char* kVersion = "1.5.2.1";

// The control file.
inline constexpr const char* kDcfOpen = "Dcf: Open DCF name = %s.";
inline constexpr const char* kDcfOpenFailed = "Dcf: Open DCF failed name = %s. rc = %d.";
inline constexpr const char* kDcfMismatch = "Dcf: DCF version mismatch for =%s, rc = %d.";
// A record is at most 127 characters: what the new texts name comes first.
inline constexpr const char* kDcfMalformed =
    "Dcf: Malformed record, field %s at offset %ld. rc = %d. DCF name = %s.";
inline constexpr const char* kDcfMarker =
    "Dcf: Marker record at offset %ld. rc = %d. DCF name = %s.";
inline constexpr const char* kDcfDamaged = "Dcf: Damaged DCF, %s. rc = %d. DCF name = %s.";

// The image file.
inline constexpr const char* kUcOpen = "UcodeFile: file=%s, level=%x.";
inline constexpr const char* kUcOpenFailed = "UcodeFile: Failed to open file=%s, level=%x. rc=%d";
inline constexpr const char* kUcNotRegular = "UcodeFile: Not a regular file=%s. rc=%d";
inline constexpr const char* kUcNewSector = "UcodeFile::readNextPacket: new sector.";
inline constexpr const char* kUcLevel =
    "UcodeFile::readNextPacket: Error in Corrective Service file %s - code level does not match. "
    "rc=%d";
inline constexpr const char* kUcSector =
    "UcodeFile::readNextPacket: Error in Corrective Service file %s - sequence number does not "
    "match. rc=%d";
inline constexpr const char* kUcPacket =
    "UcodeFile::readNextPacket: Error in Corrective Service file %s - packet number does not "
    "match. rc=%d";
inline constexpr const char* kUcLength =
    "UcodeFile::readNextPacket: packet at offset %ld short or its data past its end. rc=%d. "
    "file=%s";
inline constexpr const char* kUcNoEnd = "UcodeFile::checkPackets: no last packet. rc=%d. file=%s";

// Register access (the FRU's command layer).
inline constexpr const char* kBitToRegister =
    "Fru::bitToRegister: vp=0x%x. reg-addr=0x%x, reg-mask=0x%x, page=0x%x. rc=0x%x";
inline constexpr const char* kResetAck =
    "Fru::waitForResetAck: vp=0x%x. after=%d of timeout=%d, interval=%d. rc = %d.";
inline constexpr const char* kNoBpcPort =
    "Fru::retriveUcodeLevel: vp=0x%x. fruid=0x%x, type=0x%x, cage=0x%x. No bpc_port assigned to "
    "this FRU.";
inline constexpr const char* kLevelRead =
    "Fru::retriveUcodeLevel: vp=0x%x. fruid=0x%x, type=0x%x, cage=0x%x, fru-port=0x%x, "
    "ucode-level=0x%x.";
inline constexpr const char* kLevelFailed =
    "Fru::retriveUcodeLevel: vp=0x%x. fruid=0x%x, cage=0x%x. Failed, rc=%d (0x%x), len=%lu.";
inline constexpr const char* kRedundencyFailed =
    "Fru::retriveRedundency: Faild. vp=0x%x. fruid=0x%x, cage=0x%x. frc=0x%x, len=%d";
inline constexpr const char* kSdesCount =
    "Fru::checkSDES: vp=0x%x. SDES count=%d does not fit the %d bytes read. rc=0x%x.";
inline constexpr const char* kSdesNoCount =
    "Fru::checkSDES: vp=0x%x. SDES read of %d bytes answered without its count. rc=%d.";

// The download.
inline constexpr const char* kDownload =
    "Fru::downloadUcode: vp=%x:id=%x:tp=%x:cg=%x:subtp=%x:p-addr=%x:bpa-p=%x:peer-p=%x:ord=%d.";
inline constexpr const char* kNoRecord =
    "Fru::downloadUcode: vp=%x:id=%x:tp=%x:cg=%x. No DCF record for the FRU, rc=%d(0x%x).";
inline constexpr const char* kNoLevel =
    "Fru::downloadUcode: vp=%x:id=%x:tp=%x:cg=%x. Level not read - no port address, rc=%d(0x%x).";
inline constexpr const char* kRedundantFailed =
    "Fru::downloadUcode: vp=%x:id=%x:tp=%x:cg=%x. Failed redundant check, rc=%d(0x%x)";
inline constexpr const char* kImageOpen =
    "Fru::downloadUcode: vp=0x%x. Exception on opening ucode-file=%s, rc=%d (0x%x).";
inline constexpr const char* kImageBad =
    "Fru::downloadUcode: vp=0x%x. Bad ucode-file, rc=%d (0x%x). file=%s";
inline constexpr const char* kAlloc =
    "Fru::downloadUcode: vp=%x:id=%x:tp=%x:cg=%x. Failed DCF alloc, rc=%d(0x%x).";
inline constexpr const char* kDeactivate =
    "Fru::downloadUcode: vp=%x:id=%x:tp=%x:cg=%x. Failed on comm during deactivating fru, "
    "rc=%d(0x%x).";
inline constexpr const char* kDspFailed =
    "Fru::downloadUcode: vp=%x:id=%x:tp=%x:cg=%x. Failed downloadDspW196, rc=%d(0x%x)";
inline constexpr const char* kReadPacket =
    "Fru::downloadUcode: vp=%x:id=%x:tp=%x:cg=%x. Failed reading next packet, rc=%d (0x%x).";
inline constexpr const char* kStopAppl =
    "Fru::downloadUcode: vp=%x:id=%x:tp=%x:cg=%x, SINGLE. Stop appl from running.";
inline constexpr const char* kStopStillSet =
    "Fru::downloadUcode: vp=%x:id=%x:tp=%x:cg=%x. Stop appl bit still set. continue.";
inline constexpr const char* kFirstPacket =
    "Fru::downloadUcode: vp=%x:id=%x:cg=%x. Failed first pkt sector. rc=%d(0x%x). retry=%d.";
inline constexpr const char* kWriteBuffer =
    "Fru::downloadUcode: vp=%x. Failed writing data to sector buffer, rc=%d, src=%d. Do retry=%d.";
inline constexpr const char* kWriteData =
    "Fru::downloadUcode: vp=%x:id=%x:tp=%x:cg=%x. Failed writing data, rc=%d, src=%d";
inline constexpr const char* kWriteSdes =
    "Fru::downloadUcode: vp=%x:id=%x:tp=%x:cg=%x. Failed writing sdes reg, rc=%d, src=%d";
inline constexpr const char* kErase =
    "Fru::downloadUcode: vp=%x:id=%x:tp=%x:cg=%x. Failed write Feprom erase, rc=%d, src=%d";
inline constexpr const char* kEraseClear =
    "Fru::downloadUcode: vp=%x:id=%x:tp=%x:cg=%x. Failed clear Feprom erase, rc=%d, src=%d";
inline constexpr const char* kPgmBit =
    "Fru::downloadUcode: vp=%x:id=%x:tp=%x:cg=%x. Failed writing pgm bit, rc=%d, src=%d";
inline constexpr const char* kTestSector =
    "Fru::downloadUcode: vp=%x:id=%x:tp=%x:cg=%x. Failed testFepromSector(), rc=%d, src=%d";
inline constexpr const char* kFinished =
    "Fru::downloadUcode: vp=%x:id=%x:tp=%x:cg=%x. Finished copying program to feprom.";
inline constexpr const char* kFailed =
    "Fru::downloadUcode: vp=%x:id=%x:tp=%x:cg=%x. Failed. rc=0x%x. src=%d.";
inline constexpr const char* kBadRom =
    "Fru::downloadUcode: vp=%x:id=%x:tp=%x:cg=%x. Failed, rc=0x%x. Writting bad-rom to feprom.";
inline constexpr const char* kFinishDual =
    "Fru::finishDualFepromLoad: vp=0x%x. reg addr=0x%x, mask=0x%x.";
inline constexpr const char* kMdaCheck =
    "Fru::testMdaFullFunction: vp=0x%x. Check full function, rc=0x%x.";
inline constexpr const char* kRedundencyDca =
    "Fru::checkRedundency: DCA cg=0x%x, id=0x%x not redundant. (vp=0x%x). rc=%d (0x%x).";
inline constexpr const char* kRedundencyOneBpa =
    "Fru::checkRedundency: connection to only one bpa - not redundant.";
inline constexpr const char* kRedundencyCommand =
    "Fru::checkRedundency: vp=0x%x. Failed redundant check, rc=0x%x. return %d (0x%x).";
inline constexpr const char* kRedundencyState =
    "Fru::checkRedundency: vp=0x%x. Failed redundant check. this-side=0x%x, other-side=0x%x.";

// The DSP path.
inline constexpr const char* kDspReadAll =
    "downloadDspW196: Failure - UcodeFile::readAllFile returned %u (0x%x).";
inline constexpr const char* kDspType =
    "downloadDspW196: Failure - UcodeFile::fruType=0x%x while DcfFru::fruType=0x%x. returned %u "
    "(0x%x).";
inline constexpr const char* kDspLevel =
    "downloadDspW196: Failure - UcodeFile::codeLevel=0x%x while DcfFru::codeLevel=0x%x. returned "
    "%u (0x%x).";
inline constexpr const char* kDspSdes =
    "downloadDspW196: Failure - read sdes register returned %u (0x%x).";
inline constexpr const char* kDspSwap =
    "downloadDspW196: Failure - bit swap_cmd didn't clear. return %u (0x%x).";
inline constexpr const char* kDspBadRom =
    "downloadDspW196: Failure - clear bad ROM bit returned %u (0x%x).";
inline constexpr const char* kDspRecord =
    "downloadDspW196: Failure - record at offset %u returned %u (0x%x).";

// The frame: its FRU maps, power, minlic and installation.
inline constexpr const char* kExploreListFailed =
    "Frame::explore: vp=0x%x - retrive fru list failed. rc=%u (0x%x). continue.";
inline constexpr const char* kExploreListCut =
    "Frame::explore: vp=0x%x - fru list group at offset %ld runs past the %u data bytes. Rest "
    "ignored.";
inline constexpr const char* kExploreNoLevel =
    "Frame::explore: vp=0x%x - id=0x%x, cg=0x%x. No level answer, rc=%u (0x%x). Not entered.";
inline constexpr const char* kExploreDone =
    "Frame::explore: vp1=0x%x, vp2=0x%x - done. rc=%u (0x%x).";
inline constexpr const char* kNoAc =
    "Frame::queryPower: Power had no AC or failed: vport[side=%u]=%u. rc=%u (0x%x).";
inline constexpr const char* kSetMinlic =
    "Frame::setMinlic: side=%u, vp=0x%x. rc=%d. Continue to download.";
inline constexpr const char* kClearMinlic =
    "Frame::clearMinlic: side=%u, vp=0x%x. rc=%d. Continue to download.";
inline constexpr const char* kOneBpa =
    "Frame::install: dcf ver=0x%x. Bad configuration - only one BPA found. rc=%u (0x%x).";
inline constexpr const char* kDcfException =
    "Frame::install: Exception openning DCF version=0x%x. rc=%u (0x%x).";
inline constexpr const char* kBootRecover = "Frame::install: BPC in Boot-Mode. Do recover install.";
inline constexpr const char* kBpcNotFound = "Frame::install: Error. BPC not found in side=%u.";
inline constexpr const char* kBpcNoRecord =
    "Frame::install: Error. BPC record (type 0xf6) not in dcf for side=%u.";
inline constexpr const char* kBootRecovered = "Frame::install: BPC recover from Boot-Mode. rc=%u.";
inline constexpr const char* kDecided =
    "Frame::install: id=0x%x, tp=0x%x, cg=0x%x, uc=0x%x, sd=%u, duc=0x%x. decided ord=%d.";
inline constexpr const char* kNotInDcf =
    "Frame::install: id=0x%x, tp=0x%x, cg=0x%x, uc=0x%x, sd=%u. Not in dcf.";
inline constexpr const char* kBpaNotRedundant =
    "Frame::install: %x:%x:%x, sd=%u. uc=%x, duc=%x. ord=%d. Failed BPA redundancy rc=%u (0x%x)";
inline constexpr const char* kInstallBpc =
    "Frame::install: Install BPC(%u) order %u. count-installed_frus(before)=%d, rc=%d (0x%x).";
inline constexpr const char* kAfterBpc =
    "Frame::install: After BPC install: count-installed_frus=%d, rc=%d (0x%x).";
inline constexpr const char* kInstallBpaFru =
    "Frame::install: Install tp=%x:sd=%u:ord=%u. count-installed-frus=%d, rc=%d (0x%x).";
inline constexpr const char* kSkipDcas =
    "Frame::install: DCAs in cage=%u are not redundant. Skip group.";
inline constexpr const char* kSkipMac1 =
    "Frame::install: MDA in MAC1 in cage=%u are not redundant. Skip group.";
inline constexpr const char* kSkipMac2 =
    "Frame::install: MDA in MAC2 in cage=%u are not redundant. Skip group.";
inline constexpr const char* kInstallCageFru =
    "Frame::install: id=%x:tp=%x:cg=%x:ord=%u:sd=%u. inst done, count=%d, rc=%d (0x%x).";
inline constexpr const char* kInstallDone =
    "Frame::install: ver=0x%x, pr_vport=0x%x, sc_vport=0x%x. rc=%u (0x%x), src=%u.";
inline constexpr const char* kTypeBpcNotFound =
    "Frame::installFruType: Error. BPC not found in side=%u.";
inline constexpr const char* kTypeInstalled =
    "Frame::installFruType: type=%u, side=%u. count_installed_frus=%u, rc=%u (0x%x).";

}  // namespace uctext
