// Result codes of the frame microcode classes (1300 to 1355).  A BPC
// return code (1 to 255) and the hardware-server client's 1200 to 1205
// pass through them unchanged.
#pragma once

enum : int {
    UC_NO_CLIENT = 1300,             // the hardware-server client cannot be created
    UC_DCF_UNREADABLE = 1301,        // cannot be opened, or a malformed record
    UC_DCF_VERSION_MISMATCH = 1302,  // the header's version is not the one asked for
    UC_IMAGE_NOT_FOUND = 1303,       // the microcode image cannot be opened
    UC_TYPE_NOT_IN_DCF = 1306,       // the FRU type asked for has no record
    UC_NO_FRAME = 1307,              // no frame of the MTMS asked for
    UC_TYPE_NOT_REDUNDANT = 1308,    // a FRU of the type asked for is not redundant
    UC_NOTHING_INSTALLED = 1309,
    UC_BAD_BPA_LIST = 1310,    // the BPA list is not of 4-byte vports
    UC_NO_POWER_STATE = 1312,  // a power-state answer without its two bytes
    UC_NO_MTMS = 1313,         // an MTMS answer without the MTMS
    UC_NO_MEMORY = 1318,
    UC_NO_AC = 1320,    // a BPA's power has no AC or failed
    UC_ONE_BPA = 1321,  // a frame of one BPA, or its BPC not redundant
    UC_BPR_NOT_REDUNDANT = 1322,
    UC_BPA_MDA_NOT_REDUNDANT = 1323,
    UC_BPA_FRU_NOT_REDUNDANT = 1329,  // another BPA FRU not redundant
    UC_NO_LEVEL = 1330,               // the FRU's level (and port address) not readable
    UC_NOT_REDUNDANT = 1332,          // the FRU has no working partner
    UC_LEVEL_DIFFERS = 1333,          // a level register holds another level
    UC_PGM_BIT_STUCK = 1334,          // dual FEPROM: the program bit did not clear
    UC_COPY_STUCK = 1336,             // dual FEPROM: the copy did not end
    UC_PROGRAMMED_LEVEL = 1337,       // the programmed copy at the wrong level
    UC_RUNNING_LEVEL = 1338,          // the running code at the wrong level after the swap
    UC_OTHER_LEVEL = 1339,            // the other copy at the wrong level after the copy
    UC_NO_REPLY_DATA = 1341,          // a bit read answered without data
    UC_BAD_REG_COMMAND = 1342,        // a register command code the class does not send
    UC_ERASE_STUCK = 1343,            // dual FEPROM: the erase bit did not clear
    UC_DSP_BIT_SET = 1344,            // DSP: the swap or copy bit still set
    UC_DSP_PROGRAM = 1345,            // DSP program fault
    UC_DSP_SWAP = 1346,               // DSP swap fault
    UC_DSP_BAD_ROM = 1347,            // DSP bad-ROM fault
    UC_DSP_LEVEL = 1348,              // DSP at the wrong level after the load
    UC_SDES_RESET_STUCK = 1349,       // the SDES reset bit did not clear
    UC_IMAGE_LEVEL = 1350,            // the image carries another level
    UC_SECTOR_SEQUENCE = 1351,
    UC_PACKET_SEQUENCE = 1352,
    UC_IMAGE_LENGTH = 1353,       // an image of the wrong length or layout
    UC_DSP_TYPE = 1354,           // a DSP image of another FRU type
    UC_DSP_RECORD_LENGTH = 1355,  // a DSP record longer than the FRU takes
};
