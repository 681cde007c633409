// The message types of the switch manager, one row each.  Every property of
// a type that the runtime looks up (its printable name, the class the factory
// makes for it, the queue an unsolicited packet of it goes to, how it is
// addressed and timed) comes from its row, so a new type is one new row.
//
// X(type, code, family, class, queue, flags, async key)
//   type      the MSG_TYPE enumerator; its spelling is the type's name
//   code      the header's msgtype byte
//   family    the block of codes the type belongs to (MsgFamily)
//   class     what NewMSG makes for it; NoMSG when it makes nothing
//   queue     where an async of this type goes (X of X_MSGQ)
//   flags     MT_BY_FRAME  addressed by frame number, not through a vport
//             MT_MOPS      served by the service processor's slow path
//             MT_NOT_TARGET no request to a target (the exit message): read
//                          as a reply, never timed out, never held back by
//                          the serial send selection
//             MT_COPY_ROUTE a copy goes to the route task as well
//   async key the CSP alert code or DCA async letter the hardware server
//             sends for it (0 for none)
#pragma once

// clang-format off
#define VNM_MSG_TYPES(X) \
    X(MSG_ILLEGAL, 0, None, NoMSG, COMM, 0, 0) \
    X(HS_REGISTRATION, 1, HsRequest, HW_MSG, COMM, 0, 0) \
    X(HS_QUERYBPA, 2, HsRequest, HW_MSG, COMM, 0, 0) \
    X(HS_QUERYCSP, 3, HsRequest, HW_MSG, COMM, 0, 0) \
    X(HS_RAW, 4, HsRequest, HW_MSG, COMM, 0, 0) \
    X(HS_BPAUP, 5, HsEvent, NoMSG, COMM, 0, 0) \
    X(HS_CSPUP, 6, HsEvent, NoMSG, COMM, 0, 0) \
    X(HS_BPADOWN, 7, HsEvent, NoMSG, COMM, 0, 0) \
    X(HS_CSPDOWN, 8, HsEvent, NoMSG, COMM, 0, 0) \
    X(BPA_TYPEMODELSERIAL, 16, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_SETVOLTAGEBIAS, 17, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_READEEPROM, 18, Bpa, ReadEEPROM_MSG, COMM, 0, 0) \
    X(BPA_WRITEEPROM, 19, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_GETBPASTATUS, 20, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_NOOP, 21, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_DEACTIVATEPOWERFRU, 22, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_ACTIVATEPOWERFRU, 23, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_READVOLTAGECURRENT, 24, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_READVOLTAGEVOLTS, 25, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_SETAMDSPEED, 26, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_GETAMDSPEED, 27, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_CALIBRATETHERMAL, 28, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_LEDCONTROL, 29, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_GETAVAILABLEFRUS, 30, Bpa, GetAvailableFRUs_MSG, COMM, 0, 0) \
    X(BPA_GETCONFIGUREDFRUS, 31, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_GETDOWNLOADABFRUS, 32, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_TRANSLATETOPORTADDRESS, 33, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_GETENVIRONMENTAL, 34, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_EXITBPASTANDBY, 35, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_SETPUCONFIGURATIONINFO, 36, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_SENDCCININFO, 37, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_CORRELATEPCI, 38, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_MEMORYCOMMAND, 39, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_POWEROFFBOUNDRY, 40, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_POWERONBOUNDRY, 41, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_POWEROFFSTANDBY, 42, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_POLLBPA, 43, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_GETCAGEPOWERSTATUS, 44, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_GETFRUINFO, 45, Bpa, BPA_MSG, COMM, 0, 0) \
    X(BPA_GETFRAME, 46, Bpa, GetFrame_MSG, COMM, MT_BY_FRAME, 0) \
    X(BPA_SETFRAME, 47, Bpa, BPA_MSG, COMM, MT_BY_FRAME, 0) \
    X(DCA_ATTNSUPPORT, 49, Dca, AttnSupport_MSG, COMM, 0, 0) \
    X(DCA_ATTNLIST, 50, Dca, AttnList_MSG, COMM, 0, 0) \
    X(DCA_ATTNSETSTATE, 51, Dca, AttnSetState_MSG, COMM, 0, 0) \
    X(DCA_ATTNGETSTATE, 52, Dca, AttnGetState_MSG, COMM, 0, 0) \
    X(DCA_LEDSUPPORT, 53, Dca, LedSupport_MSG, COMM, 0, 0) \
    X(DCA_LEDLIST, 54, Dca, LedList_MSG, COMM, 0, 0) \
    X(DCA_LEDSETSTATE, 55, Dca, LedSetState_MSG, COMM, 0, 0) \
    X(DCA_LEDGETSTATE, 56, Dca, LedGetState_MSG, COMM, 0, 0) \
    X(DCA_RISERINVENTORY, 64, Dca, RiserInventory_MSG, COMM, 0, 0) \
    X(DCA_SWJTAGREAD, 65, Dca, SwJtagRead_MSG, COMM, 0, 0) \
    X(DCA_SWJTAGWRITE, 66, Dca, SwJtagWrite_MSG, COMM, 0, 0) \
    X(DCA_SWJTAGMULTI, 67, Dca, SwJtagMulti_MSG, COMM, 0, 0) \
    X(DCA_READFSM, 68, Dca, DcaReadFsm_MSG, COMM, 0, 0) \
    X(DCA_WRITEFSM, 69, Dca, DcaWriteFsm_MSG, COMM, 0, 0) \
    X(DCA_CHASSISVPD, 70, Dca, DCA_MSG, COMM, 0, 0) \
    X(DCA_RESET, 71, Dca, DCA_MSG, COMM, 0, 0) \
    X(DCA_SWITCHPOWERSTATUS, 72, Dca, SwitchPowerStat_MSG, COMM, 0, 0) \
    X(DCA_INITCOMPLETE, 73, Dca, DCA_MSG, COMM, 0, 0) \
    X(DCA_ASYNCACK, 74, Dca, DcaAsyncAck_MSG, COMM, 0, 0) \
    X(CSP_GETSMALINKINFO, 80, Csp, GetSmaLinkInfo_MSG, COMM, MT_MOPS, 0) \
    X(CSP_GETVNMINFO, 81, Csp, NoMSG, COMM, 0, 0) \
    X(CSP_GETSMAVPD, 82, Csp, GetSmaVpd_MSG, COMM, 0, 0) \
    X(CSP_GETSMASTATE, 83, Csp, GetSmaState_MSG, COMM, 0, 0) \
    X(CSP_SETSMASTATE, 84, Csp, SetSmaState_MSG, COMM, 0, 0) \
    X(CSP_OPENREADTABLE, 85, Csp, OpenReadTable_MSG, COMM, 0, 0) \
    X(CSP_OPENWRITETABLE, 86, Csp, OpenWriteTable_MSG, COMM, 0, 0) \
    X(CSP_GETFILESIZE, 87, Csp, GetFilesize_MSG, COMM, 0, 0) \
    X(CSP_GETSMAERRORFILE, 88, Csp, CSP_MSG, COMM, 0, 0) \
    X(CSP_READTBL, 89, Csp, ReadTableEntries_MSG, COMM, MT_MOPS, 0) \
    X(CSP_WRITETBL, 90, Csp, WriteTableEntries_MSG, COMM, MT_MOPS, 0) \
    X(CSP_CLOSETBL, 91, Csp, CloseTableEntries_MSG, COMM, MT_MOPS, 0) \
    X(CSP_ACCESSSCOMREG, 92, Csp, SCOMRegister_MSG, COMM, MT_MOPS, 0) \
    X(CSP_GETCECMTMS, 93, Csp, GetCECMTMS_MSG, COMM, MT_BY_FRAME|MT_MOPS, 0) \
    X(CSP_GETCECLOCATIONCODE, 94, Csp, GetCECLocationCode_MSG, COMM, MT_BY_FRAME, 0) \
    X(CSP_GETEVENTNOTIFICATION, 95, Csp, GetEventNote_MSG, COMM, 0, 0) \
    X(CSP_READNOTIFICATIONSTATUS, 96, Csp, CSP_MSG, COMM, 0, 0) \
    X(CSP_GETCECSTATUS, 97, Csp, CSP_MSG, COMM, 0, 0) \
    X(CSP_GETCSPVERSION, 98, Csp, CSP_MSG, COMM, 0, 0) \
    X(CSP_GETNODEVERSION, 99, Csp, CSP_MSG, COMM, 0, 0) \
    X(CSP_GETESWFIRMWARELEVEL, 100, Csp, CSP_MSG, COMM, 0, 0) \
    X(CSP_GETFRAMENUMBER, 101, Csp, GetFrameNumber_MSG, COMM, MT_BY_FRAME|MT_MOPS, 0) \
    X(CSP_SETFRAMENUMBER, 102, Csp, SetFrameNumber_MSG, COMM, MT_BY_FRAME, 0) \
    X(CSP_SETLOCKVALUE, 103, Csp, SetLockValue_MSG, COMM, 0, 0) \
    X(CSP_SETEVENTNOTE, 104, Csp, CSP_MSG, COMM, 0, 0) \
    X(CSP_CLEARNOTE, 105, Csp, CSP_MSG, COMM, 0, 0) \
    X(CSP_SETNOTE, 106, Csp, CSP_MSG, COMM, 0, 0) \
    X(CSP_RESETSMA, 107, Csp, ResetSma_MSG, COMM, MT_MOPS, 0) \
    X(CSP_RECEIVESERVICEPACKET, 108, Csp, ReceiveServicePacket_MSG, COMM, MT_MOPS, 0) \
    X(CSP_SENDSERVICEPACKET, 109, Csp, SendServicePacket_MSG, COMM, MT_MOPS, 0) \
    X(CSP_VERIFYLINK, 110, Csp, VerifyLink_MSG, COMM, 0, 0) \
    X(CSP_BEGINDOWNLOAD, 111, Csp, CspBeginDownload_MSG, COMM, 0, 0) \
    X(CSP_ENDDOWNLOAD, 112, Csp, CspEndDownload_MSG, COMM, 0, 0) \
    X(CSP_GETSYSINFO, 113, Csp, GetCspSysInfo_MSG, COMM, 0, 0) \
    X(CSP_MPFATALDUMP, 114, Csp, MpFatalDump_MSG, COMM, MT_MOPS, 0) \
    X(CSP_VNMGETEVENT, 115, Csp, VnmGetEvent_MSG, COMM, 0, 0) \
    X(CSP_VNMSETEVENT, 116, Csp, CSP_MSG, COMM, 0, 0) \
    X(CSP_GETTRACELOG, 117, Csp, GetTraceLog_MSG, COMM, 0, 0) \
    X(CSP_GETPOLLFREQ, 118, Csp, GetPollFreq_MSG, COMM, 0, 0) \
    X(CSP_GETCECTOD, 119, Csp, GetCECTOD_MSG, COMM, 0, 0) \
    X(CSP_SETIPLDELAY, 120, Csp, SetIplDelay_MSG, COMM, 0, 0) \
    X(CSP_VERIFYLINKDATA, 121, Csp, VerifyLinkData_MSG, COMM, 0, 0) \
    X(AH_VPORTDOWN, 128, HsAsync, HW_MSG, COMM, 0, 0) \
    X(AH_NEWBPA, 129, HsAsync, HW_MSG, COMM, 0, 0) \
    X(AH_NEWCSP, 130, HsAsync, HW_MSG, COMM, 0, 0) \
    X(AD_SWITCHCHIPATTENTION, 131, DcaAsync, SwChipAttn_MSG, RECOV, 0, 'A') \
    X(AD_RISERUNPLUG, 132, DcaAsync, RiserStatChg_MSG, INIT, 0, 'R') \
    X(AD_SWITCHLINKUP, 133, DcaAsync, SwLinkStatChg_MSG, INIT, 0, 'L') \
    X(AD_POWERONSEQUENCECOMPLETE, 134, DcaAsync, PowerComplete_MSG, INIT, 0, 'P') \
    X(AD_MASTERDCAACTIVATED, 135, DcaAsync, MasterDCA_MSG, INIT, 0, 'M') \
    X(AC_SMACONFIGURED, 144, CspAsync, SmaConfigured_MSG, INIT, 0, 1) \
    X(AC_SMAVNMERROR, 145, CspAsync, SmaVnmError_MSG, RECOV, 0, 2) \
    X(AC_SMACSPERROR, 146, CspAsync, SmaCspError_MSG, RECOV, 0, 3) \
    X(AC_CECRECOVERED, 147, CspAsync, CecRecovered_MSG, RECOV, 0, 16) \
    X(AC_CECCHECKSTOP, 148, CspAsync, CecCheckstop_MSG, RECOV, 0, 18) \
    X(AC_SMACHECKSTOP, 149, CspAsync, SmaCheckstop_MSG, RECOV, 0, 17) \
    X(AC_CECMPFATAL, 150, CspAsync, CecMpfatal_MSG, RECOV, 0, 19) \
    X(AC_SERVICEPACKETATTN, 151, CspAsync, ServicePacketAttn_MSG, DIAGS, 0, 64) \
    X(AC_SMAINITIALIZED, 152, CspAsync, SmaInitialized_MSG, ROUTE, 0, 4) \
    X(AC_DOWNLOADBEGIN, 153, CspAsync, CspDownloadBegin_MSG, INIT, 0, 5) \
    X(AC_DOWNLOADEND, 154, CspAsync, CspDownloadEnd_MSG, INIT, MT_COPY_ROUTE, 6) \
    X(AC_IPLREADY, 155, CspAsync, CspIplReady_MSG, INIT, MT_COPY_ROUTE, 7) \
    X(AC_PREDOWNLOAD, 156, CspAsync, PreDownload_MSG, INIT, 0, 8) \
    X(AC_RESETWARN, 157, CspAsync, NoMSG, COMM, 0, 0) \
    X(VN_INTERNAL, 160, Vnm, NoMSG, COMM, 0, 0) \
    X(VN_FRUINFO, 161, Vnm, Vnm_MSG, COMM, 0, 0) \
    X(VN_NEWSSP, 162, Vnm, Vnm_MSG, COMM, 0, 0) \
    X(VN_NEWCSP, 163, Vnm, Vnm_MSG, COMM, 0, 0) \
    X(VN_CHKCSPERR, 164, Vnm, Vnm_MSG, COMM, 0, 0) \
    X(VN_MLTDOWNLOAD, 165, Vnm, Vnm_MSG, COMM, 0, 0) \
    X(VN_NEWADAPTER, 166, Vnm, Vnm_MSG, COMM, 0, 0) \
    X(VN_CHANGETOSNM, 167, Vnm, Vnm_MSG, COMM, 0, 0) \
    X(VN_VNMEXIT, 168, Vnm, Vnm_MSG, COMM, MT_NOT_TARGET, 0) \
    X(VN_GENERATEIDEALROUTES, 169, Vnm, Vnm_MSG, COMM, 0, 0) \
    X(VN_SMANEEDSROUTES, 170, Vnm, Vnm_MSG, COMM, 0, 0) \
    X(VN_SMARECABLE, 171, Vnm, Vnm_MSG, COMM, 0, 0) \
    X(VN_SMALINKUP, 172, Vnm, Vnm_MSG, COMM, 0, 0) \
    X(VN_SMALINKDOWN, 173, Vnm, NoMSG, COMM, 0, 0) \
    X(VN_SWITCHLINKUP, 174, Vnm, Vnm_MSG, COMM, 0, 0) \
    X(VN_SWITCHLINKDOWN, 175, Vnm, NoMSG, COMM, 0, 0) \
    X(VN_MSSLISTCHANGE, 176, Vnm, Vnm_MSG, COMM, 0, 0) \
    X(VN_SMAPATHERR, 177, Vnm, Vnm_MSG, COMM, 0, 0) \
    X(VN_SMAROUTEPARITYERR, 178, Vnm, Vnm_MSG, COMM, 0, 0) \
    X(VN_WRAPTEST_START, 179, Vnm, Vnm_MSG, COMM, 0, 0) \
    X(VN_LINKVERI_START, 180, Vnm, Vnm_MSG, COMM, 0, 0) \
    X(VN_LINECONT_START, 181, Vnm, Vnm_MSG, COMM, 0, 0) \
    X(VN_CHANGE_UCODE, 182, Vnm, NoMSG, COMM, 0, 0) \
    X(VN_SYS_SCRIPT, 183, Vnm, Vnm_MSG, COMM, 0, 0) \
    X(VN_SYS_DUMPSTATE, 184, Vnm, Vnm_MSG, COMM, 0, 0) \
    X(VN_SYS_LOCKQ, 185, Vnm, Vnm_MSG, COMM, 0, 0) \
    X(VN_SYS_UNLOCKQ, 186, Vnm, Vnm_MSG, COMM, 0, 0) \
    X(EXT_DEVICE_TABLE, 224, Ext, EXT_MSG, COMM, 0, 0) \
    X(EXT_LINK_TABLE, 225, Ext, EXT_MSG, COMM, 0, 0) \
    X(EXT_NETWORK_TABLE, 226, Ext, EXT_MSG, COMM, 0, 0) \
    X(EXT_VNM_EXIT, 227, Ext, EXT_MSG, COMM, 0, 0) \
    X(EXT_POWER_ON, 228, Ext, EXT_MSG, COMM, 0, 0) \
    X(EXT_POWER_OFF, 229, Ext, EXT_MSG, COMM, 0, 0) \
    X(EXT_POWER_ENV, 230, Ext, EXT_MSG, COMM, 0, 0) \
    X(EXT_LIST_PYM, 231, Ext, EXT_MSG, COMM, 0, 0) \
    X(EXT_LINK_TEST, 232, Ext, EXT_MSG, COMM, 0, 0) \
    X(EXT_LINE_TEST, 233, Ext, EXT_MSG, COMM, 0, 0) \
    X(EXT_TOOL_TEST, 234, Ext, EXT_MSG, COMM, 0, 0) \
    X(EXT_CABLE_TEST, 235, Ext, EXT_MSG, COMM, 0, 0) \
    X(EXT_ADAPTER_TEST, 236, Ext, EXT_MSG, COMM, 0, 0) \
    X(EXT_RISER_TEST, 237, Ext, EXT_MSG, COMM, 0, 0) \
    X(EXT_START_WRAP, 238, Ext, NoMSG, COMM, 0, 0) \
    X(EXT_CANCEL_WRAP, 239, Ext, NoMSG, COMM, 0, 0) \
    X(EXT_HW_INFO, 240, Ext, EXT_MSG, COMM, 0, 0) \
    X(EXT_RPM_VERSION, 241, Ext, EXT_MSG, COMM, 0, 0) \
    X(EXT_CHANGE_UCODE, 242, Ext, NoMSG, COMM, 0, 0) \
    X(EXT_LIST_UCODE, 243, Ext, NoMSG, COMM, 0, 0)
// clang-format on
