// framedebug's texts: engineers and their scripts read them, so they stay
// exactly as they are, spelling included.
#pragma once

namespace fdtext {

// Shell.
inline constexpr const char* kCompiledDbg = " - JTAG Utility - Compiled: %s %s";
inline constexpr const char* kStartedDbg = "Started on host: %s - %s";
inline constexpr const char* kUnrecognized =
    "Unrecognized framedebug request.  Enter \"help\" for info.\n";
inline constexpr const char* kCantOpenRead = "Can't open \"%s\" or \"%s\" for read. errno=%d \n";
inline constexpr const char* kCantOpenWrite = "Can't open \" %s \" for write \n";
inline constexpr const char* kFileTooDeep =
    "Can't read \"%s\": command files nest %d deep at most.\n";
inline constexpr const char* kFileAlreadyOpen = "Can't read \"%s\": it is already being read.\n";
inline constexpr const char* kFileNotRegular = "Can't read \"%s\": it is not a regular file.\n";
inline constexpr const char* kPrompt = "> ";
inline constexpr const char* kHelpRow = "\n%s  %s\n\n";
inline constexpr const char* kWhat = "\n     What?\n\n";
inline constexpr const char* kSummaryHead = "Switch JTAG Utility - Compiled: %s %s\n";
inline constexpr const char* kSummaryNoAbbrev = "%10s  %s  - %s \n";
inline constexpr const char* kSummaryAbbrev = "%10s (%s) - %s \n";
inline constexpr const char* kDumpNeedsFile =
    "Dump function requires a filename - enter \"help\" for info\n";
inline constexpr const char* kDumpNeedsAddress =
    "Dump function requires a target address - enter \"help\" for info\n";
inline constexpr const char* kDumpNeedsCount =
    "Dump function requires a byte count - enter \"help\" for info\n";
inline constexpr const char* kCantOpenDump = "Can't open \" %s \" \n";
inline constexpr const char* kDumping = "Dumping %d bytes to %s\n";
inline constexpr const char* kLoad = "Add more code here\n";
inline constexpr const char* kTestOk = "Test successful\n";
inline constexpr const char* kTestUnknown = "Unrecognized test number - check help\n";
inline constexpr const char* kRegsHead = "BCCI regs: \n";
inline constexpr const char* kRegsColumns = "%20s   LI_Slave     Chan A      Chan B\n";

// Operand parser.
inline constexpr const char* kCommentDbg = "Comment: %s";
inline constexpr const char* kRequestDbg = "Request: %s";
inline constexpr const char* kRangeEnd = "The end of a range must exceed the start.\n";
inline constexpr const char* kRangeStart = "A range must have an initial value.\n";
inline constexpr const char* kParenMissingDbg =
    "Final parenthesis missing.  Adding it at the end of the line.";
inline constexpr const char* kCantInterpret = "Can't interpret input in %s   starting at %s";

// Number parsers.
inline constexpr const char* kDecNull = "Error: getDecimalNumber called with Null String\n";
inline constexpr const char* kDecEmpty = "Null String where Decimal Number expected\n";
inline constexpr const char* kHexNull = "Error: getHexNumber called with Null String\n";
inline constexpr const char* kHexTooLong = "String longer than max_digits: %d\n";
inline constexpr const char* kHexEmpty = "Null String where Hex Number expected\n";
inline constexpr const char* kArrNull = "Error: getHexArray called with Null String\n";
inline constexpr const char* kArrOdd = "Error: Hex string must have an even number of characters\n";
inline constexpr const char* kArrTooLong = "Error: Hex string too long. Max digits = %d\n";
inline constexpr const char* kArrEmpty = "Null String where Hex String expected\n";
inline constexpr const char* kAsciiNull = "Error: getAsciiString called with Null String\n";
inline constexpr const char* kAsciiQuote =
    "Error: Ascii String Must start with a double quote '\"'\n";
inline constexpr const char* kAsciiTooLong = "Error: Ascii string too long. Max characters = %d\n";

// Destinations, queries, echo.
inline constexpr const char* kNeedHost =
    "Need a name or IP address for a destination specification\n";
inline constexpr const char* kActiveToAvailableDbg = "Setting ACTIVE session %d AVAILABLE";
inline constexpr const char* kAvailableToActiveDbg = "Setting AVAILABLE session %d ACTIVE";
inline constexpr const char* kNeitherDbg = "Selected session %d is neither ACTIVE nor AVAILABLE";
inline constexpr const char* kDefaultPortDbg = "Defaulting port to %s";
inline constexpr const char* kDefaultCageDbg = "Defaulting cage to %s";
inline constexpr const char* kBadCage = "Unexpected cage requested: %d\n";
inline constexpr const char* kFoundAvailableDbg =
    "An AVAILABLE session for %s:%d was found.  Setting it ACTIVE.";
inline constexpr const char* kFoundActiveDbg =
    "An ACTIVE session for %s:%d was found.  Setting it AVAILABLE.";
inline constexpr const char* kDuplicate = "Duplicate definition for %s:%d ignored\n";
inline constexpr const char* kAddDcaDbg =
    "A BPA session for %s was found.  Adding a DCA session for for cage %d";
inline constexpr const char* kAddBpaDbg =
    "An open session for %s was found.  Adding a BPA session for port %s";
inline constexpr const char* kAddDca2Dbg =
    "An open session for %s was found.  Adding a DCA session for cage %d";
inline constexpr const char* kQueryDefaultDbg =
    "No query operand supplied - defaulting to \"status\".";
inline constexpr const char* kNoConnections = "No connections are active.  (Use \"dest\".)\n";
inline constexpr const char* kNoResponses = "No responses received from this destination";
inline constexpr const char* kTimes = "Min/avg/max last %d msgs: %12.8f/%12.8f/%12.8f";
inline constexpr const char* kEchoCount = "Can't echo more than 100 times.\n";
inline constexpr const char* kEchoLong = "Can't echo more than %d bytes.\n";
inline constexpr const char* kEchoShort = "Can't echo fewer than %d bytes.\n";
inline constexpr const char* kNoDestinations = "No destinations defined.  Use \"dest\".\n";

// JTAG commands.
inline constexpr const char* kRingNow = "Currently targeted JTAG ring is %d\n";
inline constexpr const char* kRingRange = "Ring operand out of range.  (Try \"help\".)\n";
inline constexpr const char* kChipTooBig = "Chip number 0x%x is too big.\n";
inline constexpr const char* kNeedReg =
    "At least one register address must be specified on read.\n";
inline constexpr const char* kNeedChip = "At least one chip number must be specified on read.\n";
inline constexpr const char* kReadTooMany =
    "Reading too many regs. DCA response would exceed 128 bytes\n";
inline constexpr const char* kRegRange = "JTAG register address 0x%x is out of range\n";
inline constexpr const char* kWriteOperands =
    "\"write\" needs three operands: chip target(s), reg target(s) and new value(s).\n";
inline constexpr const char* kChipValueCount =
    "The chip count and value count must match for writing distinct values.\n";
inline constexpr const char* kRegValueCount =
    "The register count and value count must match for writing the same values.\n";
inline constexpr const char* kWriteTooMany =
    "Writing too many regs. Doesn't fit in 128 byte DCA request\n";
inline constexpr const char* kResetInvalid = "Invalid operand for reset.  (Try \"help\".)\n";
inline constexpr const char* kResetRange = "Reset operand out of range.  (Try \"help\".)\n";
inline constexpr const char* kPowerWhat = "Power what?  (Try \"help power\".)\n";
inline constexpr const char* kNoInterposer = " No interposer installed on ring %d";

// Events and raw BPC traffic.
inline constexpr const char* kZeroAsynch = "Received a zero length asynch message\n";
inline constexpr const char* kLargeAsynchDbg =
    "Received an unexpectedly large asynch message: %d bytes";
inline constexpr const char* kAsynchDbg = "Asynch: %s";
inline constexpr const char* kAckDcaDbg = "Acking DCA asynch with sequence number = %d";
inline constexpr const char* kAckBpaDbg = "Acking BPA asynch with sequence number = %d";
inline constexpr const char* kSentAcksDbg = "Sent %d acks";
inline constexpr const char* kNoAcks = "No acknowledgements are pending\n";
inline constexpr const char* kHexTooMany = "The hex2bpc (\"g\") command can only send 99 bytes.\n";
inline constexpr const char* kHexOdd =
    "The hex2bpc (\"g\") command needs an EVEN number of hex digits.\n";
inline constexpr const char* kHexDigits =
    "The hex2bpc (\"g\") command only accepts HEX digits (0-9a-f).\n";
inline constexpr const char* k71Received = "0x71 Command Response Received\n";
inline constexpr const char* k70Received = "0x70 Command Response Received\n";
inline constexpr const char* k31Received = "0x31 Command (Read VPD) Response Received\n";
inline constexpr const char* k78Received = "0x78 Command Response Received\n";
inline constexpr const char* k24Received = "0x24 Command Response Received\n";
inline constexpr const char* k64Received = "0x64 Command Response Received\n";
inline constexpr const char* kMsgLength = "  Message Length = %d\n";
inline constexpr const char* kRc71 =
    "--> BPC_RC = %2.2X.  BPC_SEQ = %2.2X.  RC = %2.2X%2.2X%2.2X%2.2X\n";
inline constexpr const char* kRc = "--> BPC_RC = %2.2X.  BPC_SEQ = %2.2X.\n";
inline constexpr const char* kRcBlank = "--> BPC_RC = %2.2X.  BPC_SEQ = %2.2X.\n\n";
inline constexpr const char* kBadAckRc =
    "Got a bad BPC return code 0x%02x to a BPC asynch ack (0x72).  Curious.\n";
inline constexpr const char* kFans =
    "Blower Speed: %d RPM and %d RPM.\nAmbient Temp: %d Degrees C\n\n";
inline constexpr const char* kFrameNumber = "Frame Number: %d, 0x%X.\n\n";
inline constexpr const char* kTooBig = "Response is too big for the print buffer.\n";

// Printers.
inline constexpr const char* kShort = "Short answer: %d bytes of %d; the rest is not shown.\n";

}  // namespace fdtext

namespace fdtext {
// Scan-ring capture.
inline constexpr const char* kScanChip =
    "Scan target must be a chip number between 0 and 7.  (Use \"help scan\")\n";
inline constexpr const char* kScanCantOpen = "Can't open \"%s\" for write. errno=%d \n";
inline constexpr const char* kScanStartDbg = "Starting scan on DCA: %s:%d";
inline constexpr const char* kNoScans = "No scans started.  No DCA sessions are \"ACTIVE\".\n";
inline constexpr const char* kScansStarted =
    "%d scan operation(s) started.  This will take about a minute.\n";
inline constexpr const char* kScanTimeout =
    "Scan operation for %s:%d chip %d timed out with %d bits remaining to be read\n";
inline constexpr const char* kScanBadRc =
    "Scan operation for %s:%d chip %d failed with %d bits remaining to be read. Bad BPA Return "
    "Code\n";
inline constexpr const char* kScanUnknownId =
    "Scan failed - JTAG ID %08x not found in the scan length table\n";
inline constexpr const char* kScanMalloc = "Scan failed - malloc( %d )\n";
inline constexpr const char* kScanIdDbg = "JTAG ID %08x found during scan. Will scan %d bits.";
inline constexpr const char* kBypassDbg = "Skipping over %d bypass bits before starting scan";
inline constexpr const char* kNoBypassDbg = "No bypass bits to skip for chip %d";
}  // namespace fdtext

namespace fdtext {
// Engineering requests: the echoes.
inline constexpr const char* kCmdEcho = " CMD: 0x";
inline constexpr const char* kDataEcho = " Data: ";
inline constexpr const char* kSendEcho = "Send2BPC --> 0x";
inline constexpr const char* kIsRead = "Command is READ\n";
inline constexpr const char* kIsWrite = "Command is a write command \n";

// DCA commands.
inline constexpr const char* kBadAddress = " Error in address specifier: '%s'\n";
inline constexpr const char* kDefaultCount = "Default Count of 16 bytes assumed\n";
inline constexpr const char* kBadCount = " Error in count specifier: '%s'\n";
inline constexpr const char* kCountMax = "Count greater than max of 255 bytes.  Count=%d.\n";
inline constexpr const char* kReadMem =
    "Read Memory from Port:%02X, Address:0x%02X%02X, %d bytes\n";
inline constexpr const char* kCurrentCage = "current_cage = 0x%02X\n";
inline constexpr const char* kBadHexString = " Error in hex string: '%s'\n";
inline constexpr const char* kWriteMem = "Write Memory to Port:%02X, Address:0x%02X%02X\n";
inline constexpr const char* kReadVnm = "Read VNM Memory Area. (32 bytes)\n";
inline constexpr const char* kBadHexArray = " Error in Hex Array: '%s'\n";
inline constexpr const char* kSettingCount = "Setting count to : %d\n";
inline constexpr const char* kWriteVnm = "Write VNM Memory Area.\n";
inline constexpr const char* kAckNeedSeq = "Please specifiy the async sequence number in hex\n";
inline constexpr const char* kSeqRange = "Sequence number '0x%04X' out of range.\n";
inline constexpr const char* kSeqMax = "Sequence number must be <= 0xFFFF.\n";
inline constexpr const char* kAcking = "Acknowleging Async %04X\n";
inline constexpr const char* kData0 = "x71_data[0]=%2.2X\n";
inline constexpr const char* kData1 = "x71_data[1]=%2.2X\n";
inline constexpr const char* kLampTest = "Running Lamp Test...\n";
inline constexpr const char* kI2cRead = "Read Generic I2C Channel:Address\n";
inline constexpr const char* kI2cWrite = " Write Generic I2C Channel:Address\n";
inline constexpr const char* kBadChannel = " Error in channel specifier: '%s'\n";
inline constexpr const char* kBadByteCount = " Error in byte count specifier: '%s'\n";
inline constexpr const char* kI2cTarget = " Channel: %d, Address: 0x%02X, Bytes: %d\n";
inline constexpr const char* kI2cData = " Data: 0x";
inline constexpr const char* kWordCount = "Word Count = %d\n";
inline constexpr const char* kI2cReadI = "Read I2C DIO Index (2 Bytes)\n";
inline constexpr const char* kI2cWriteI = " Write I2C DIO Index (2 bytes)\n";
inline constexpr const char* kBadIndex = " Error in index specifier: '%s'\n";
inline constexpr const char* kBadData = " Error in data specifier: '%s'\n";
inline constexpr const char* kNeedTwoBytes =
    " Error in data specifier, you must specify a 2 byte hex number\n";
inline constexpr const char* kIndexData = " Index: %d, Character data: 0x%02X%2.2X\n";
inline constexpr const char* kDumpI2c = "Dump All I2C Registers\n";
inline constexpr const char* kDumpSwitchI2c = "Dump Switch I2C Registers\n";
inline constexpr const char* kAttnAsync = "Generate Switch Attention Async\n";
inline constexpr const char* kNeedChipNumber = "Please specifiy the chip number.\n";
inline constexpr const char* kBadChip = " Error in chip specifier: '%s'\n";
inline constexpr const char* kChipRange = " Chip number '%d' out of range.\n";
inline constexpr const char* kChipLimits = " Chip number must be >= 0 and <= 7.\n";
inline constexpr const char* kLinkAsync = "Generate Switch Link Up Async\n";
inline constexpr const char* kMasterAsync = "Generate DCA Master Async\n";
inline constexpr const char* kPorAsync = "Generate POR Complete Async\n";
inline constexpr const char* kRiserAsync = "Generate Riser Plug/UnPlug Async\n";
inline constexpr const char* kPollLinks = "Poll Vantor Switch Link Status\n";
inline constexpr const char* kEngStatus = "Dump Engineering Status Packet\n";
inline constexpr const char* kEngStatus2 = "Dump Engineering Status Packet Version 2\n";
inline constexpr const char* kDumpStatus = "Dump Status Packet\n";
inline constexpr const char* kClearDca = "Clear DCA Debug Buffer\n";

// LED commands.
inline constexpr const char* kLedCommand = "LED Command '%s' '%s'\n";
inline constexpr const char* kLedArg2 = "*Arg[2]= %02X, '%c'\n";
inline constexpr const char* kNoArg2 = "No Arg[2]\n";
inline constexpr const char* kYesArg2 = "Yes Arg[2]\n";
inline constexpr const char* kInvalidArgument = "Invalid argument: '%s'\n";
inline constexpr const char* kLocationCode = "Location Code\n";

// Frame environment commands.
inline constexpr const char* kReadFruVpd = "Read FRU VPD\n";
inline constexpr const char* kNeedFruId = " Error.  You must specify a FRU ID.\n";
inline constexpr const char* kBadFruId = " Error in FRU ID specifier: '%s'\n";
inline constexpr const char* kFruId = " FRU ID: %02X, (%d decimal)\n";
inline constexpr const char* kWriteFruVpd = "Write FRU VPD\n";
inline constexpr const char* kNeedIdAndFile =
    "Error: You must specify a FRU ID and a filename that contains the VPD data.\n";
inline constexpr const char* kVpdFile = " VPD Data File: '%s'\n";
inline constexpr const char* kVpdCantOpen = "** Error ** Could not open VPD input file, '%s'\n";
inline constexpr const char* kVpdCantRead = "** Error ** Reading input file: '%s'\n";
inline constexpr const char* kVpdFerror = "            ferror() returns %d\n";
inline constexpr const char* kReadChassisVpd = "Read Chassis VPD\n";
inline constexpr const char* kChannel = " Channel: %d\n";
inline constexpr const char* kWriteChassisVpd = "Write Chassis VPD\n";
inline constexpr const char* kBadAscii = " Error in ascii string: '%s'\n";
inline constexpr const char* kChassisCount =
    "Error: Chassis VPD Data must have exactly %d bytes.  Count=%d.\n";
inline constexpr const char* kNeedRpm = "A fan speed must be specified. (Speed in RPM)\n";
inline constexpr const char* kBadRpm = " Error in RPM specifier: '%s'\n";
inline constexpr const char* kSetFan = "Set FAN Speed to %d RPM\n";
inline constexpr const char* kLockFan =
    "Locking Fan Speed\nIssue another 'EF' command without the 'l/L' parameter to unlock.\n";
inline constexpr const char* kGetFrame = "Get Frame Number\n";
inline constexpr const char* kBadFrameSpec = " Error in frame Number specifier: '%s'\n";
inline constexpr const char* kBadFrame = " Error in Frame Number: %d\n";
inline constexpr const char* kFrameLimits = "Frame number must be < 4096 and > 0.\n";
inline constexpr const char* kSetFrame = "Set Frame Number to %d, 0x%X\n";
inline constexpr const char* kNeedLevel = "A voltage level must be specified. 1-1.8V, 3-3.3V\n";
inline constexpr const char* kBadLevelSpec = " Error in voltage level specifier: '%s'\n";
inline constexpr const char* kBias18 = "Bias 1.8V Supply ";
inline constexpr const char* kBias33 = "Bias 3.3V Supply ";
inline constexpr const char* kBadLevel = "Invalid voltage level specified. '%d'\n";
inline constexpr const char* kLevelLimits =
    "  Voltage level must be '1' for 1.8V or '3' for 3.3V\n";
inline constexpr const char* kNominal = "Go to NOMINAL\n";
inline constexpr const char* kBiasLen = "len=%d\n";
inline constexpr const char* kBiasUnread = "Error in bias specification\n'%s'\n";
inline constexpr const char* kBiasValue = "Error in bias specification\n'%f'\n";
inline constexpr const char* kBiasLimits = "  Bias value must be between -30%% and +30%%\n";
inline constexpr const char* kBiasPlaces = "Error in bias specification '%f'\n";
inline constexpr const char* kOnePlace = " Only one decimal place may be specified.\n";
inline constexpr const char* kBiasPercent = "%.1f%%\n";
inline constexpr const char* kTenths = "Tenths = %d, %08X\n";

// JTAG debug commands.
inline constexpr const char* kJdb = "JTAG Debug '%s' '%s'\n";
inline constexpr const char* kJdbInvalid = " ** ERROR ** Invalid Register or I/O name '%s'\n";
inline constexpr const char* kJdbNotMode =
    "Not in JTAG Debug Mode\n"
    "Please use 'jdb start' to enter JTAG Debug Mode\n"
    "Use 'jdb end' to restore hardware and leave JTAG Debug Mode\n";
inline constexpr const char* kJdbRegister = "Register Command\n";
inline constexpr const char* kJdbRead = "Read\n";
inline constexpr const char* kJdbWrite = "Write\n";
inline constexpr const char* kJdbIoValue =
    "Error I/O Command requires a value of 1 or 0.  Argument: '%s'.\n";
inline constexpr const char* kJdbClear = "Clear\n";
inline constexpr const char* kJdbSet = "Set\n";
inline constexpr const char* kIData = " iData = 0x%04X\n";
inline constexpr const char* kJdbData = " Data = 0x%02X%02X\n";
inline constexpr const char* kNewRing = "Selecting new jtag Ring.  0x%02X\n";
inline constexpr const char* kResetOn = "Enableing (setting to 0) jtag Reset line.  0x%02X\n";
inline constexpr const char* kResetOff = "Disableing (setting to 1) jtag Reset line.  0x%02X\n";
}  // namespace fdtext
