// Every text the route model writes, in one place.
#pragma once

namespace route_text {

// ---- route log and event log
#define RT_TXT(name, text) inline constexpr char name[] = text
// Each use makes an inline constexpr char array, so all source files that include the header share
// one object and sizeof counts the text plus its terminating null. The text must be a string
// literal, since an array cannot be initialised from a pointer.
RT_TXT(ENV_ON, "RouteLog Env variable is ON");
RT_TXT(MSG_TOO_LONG, "ERROR - Message too long");
RT_TXT(TRACE_ENTITY, "123-1234#1234");
// Same text as ERRLOG_NAME but a separate array, so changing one leaves the other as it was.
RT_TXT(TRACE_APP, "VNM_Route");
RT_TXT(TRACE_VERSION, "1.0");
RT_TXT(ERRLOG_DATA, "RESOURCE Class:S\n:SRC");
RT_TXT(ERRLOG_NAME, "VNM_Route");
RT_TXT(ERRLOG_EXCEPTION, "Routing - RouteError exception");
RT_TXT(SYSEVENT_SOURCE, "BadPath Perm");
RT_TXT(SYSEVENT_EXCEPTION, "Routing - SysEvent exception");
// Takes six unsigned values in exactly this order. The blanks at both ends let it be joined to a
// head such as PAIR_LOC or to further text without running into it.
RT_TXT(LOC_TEXT, " nwk %u plane %u type %u frame %u slot %u chip %u ");

// ---- chip route catalogue (standard output)
RT_TXT(GROUP_NOT_FOUND, "RouteGroup_t %d not found!\n");
// Carries its own newline because printf adds none. The %d shows the numeric value of the
// topology, not its name.
RT_TXT(TOPOLOGY_NOT_SUPPORTED, "Topology_t %d not supported!\n");

// ---- database access
RT_TXT(LIST_GOOD_FAILED, "ListGoodSMAs() failed. return -1");
// The 0 here, like the -1 in the failure texts around it, is plain text and not an argument. A
// function that changes its return value needs its text changed too.
RT_TXT(LIST_GOOD_OK, "ListGoodSMAs() success. return 0");
RT_TXT(LIST_SMAS_FAILED, "ListSMAs() failed. return -1");
RT_TXT(LIST_SMAS_OK, "ListSMAs() success. return 0");
RT_TXT(SMALOC_FAILED, "ListSMAloc() failed. return -1");
RT_TXT(SMALOC_OK, "ListSMAloc() success. return 0");
RT_TXT(NUM_NETS, "numNets - Networks: %d");
RT_TXT(NUM_NETS_FIX, "numNets - Fixing Network number");
RT_TXT(ROUTE_SUCCESS, "Routing - routeSuccess() - rc: %d");
RT_TXT(GET_TOPOLOGY, "getTopology() - PlaneId: %d");
RT_TXT(GET_TOPOLOGY_EPS, "getTopology - endpoints: %d");
RT_TXT(GET_TOPOLOGY_FAIL, "getTopology - return -1");
RT_TXT(BUILD_OK, "build_from_file() SUCCEEDED");
RT_TXT(BUILD_FAILED, "build_from_file() FAILED");
RT_TXT(GET_EP, "getEP - scn=%d  epId=%d");
RT_TXT(RT_VALID_FAILED, "getRtTblValid() failed. return -1");
RT_TXT(RT_VALID_OK, "getRtTblValid() success. return 0");
RT_TXT(BAD_LINKS_FAILED, "ListBadLinks() failed. return -1");
RT_TXT(BAD_LINKS_OK, "ListtBadLinks() success. return 0");
// The returned code is an argument here, while the getRtTblValid() and ListBadLinks() failure
// texts spell out -1.
RT_TXT(LINK_STATUS_FAILED, "getLinkStatus() failed ERROR. return %d");
// Has no conversion, so a location cannot be passed as an argument; it has to be written after the
// head as text of its own.
RT_TXT(PAIR_LOC, "getPair -  loc: ");
RT_TXT(PAIR_PAIR, "getPair -  pair: ");
RT_TXT(PAIR_PER_DB_PORTS, "getPair. per DB -  my_port= %d  pair_port= %d");
// Takes rc first and ret second. Both are ints, so swapped arguments would compile and blame the
// wrong call; NBR_PAIR_FAILED keeps the same order.
RT_TXT(PAIR_DB_FAILED, "getPair - getNeighbour or getNetworkPlane failed. rc=%d ret=%d");
// Differs from PAIR_PER_DB_PORTS only in "per calc", which is how a log reader tells calculated
// ports from those read from the database.
RT_TXT(PAIR_PER_CALC_PORTS, "getPair. per calc -  my_port= %d  pair_port= %d");
RT_TXT(PAIR_EP_MISSING, "getPair per DB - EP not found. We will set pcn ");
RT_TXT(PAIR_EP_FOUND, "getPair. per DB -  pcn= %d  pair ep= %d");
RT_TXT(NBR_LOC, "getNeighbor -  loc: ");
RT_TXT(NBR_DB_FAILED, "getNeighbor DB call failed");
RT_TXT(NBR_PAIR_FAILED, "getNeighbor - getNeighbour or getNetworkPlane failed. rc=%d ret=%d");
RT_TXT(NBR_FAILED, "getNeighbor. -  failed for loc/port %d ");
RT_TXT(SMA_LINK_FAILED, "getSMAlinkStatus - DB getStatus() failed. return -1");

// ---- adapter route tables
RT_TXT(SINGLE_HEAD, "generatelSinglePlaneRoutes:");
RT_TXT(INDEX_HEAD, " Index     scn       pcn ");
// Three ints in the column order of INDEX_HEAD. The gaps are fixed blanks and %d has no width, so
// 5, 12 and 130 give " 5       12       130 "; split a row at its blanks, not at column positions.
RT_TXT(INDEX_ROW, " %d       %d       %d ");
RT_TXT(DUAL_HEAD, "generatelDualPlaneRoutes. num_endpoints: %d");
RT_TXT(DUAL_NO_PAIR_HEAD, "generatelDuelPlaneRoutes:");
RT_TXT(UPDATE_ROUTES, "updateRoutes: updating routes for adapter %d");
// Needs an unsigned long long. The precision of 16 fills up with zeros, so a route of 0x1234 is
// written as 0x0000000000001234.
RT_TXT(VERIFY, "verifyRoute: Route= 0x%.16llx");
RT_TXT(HOP_PORT, "            %d");
RT_TXT(PORT, "port %d");
RT_TXT(VERIFY_DEST, "verifyRoute: dest ");
RT_TXT(TEST, "testRoute: Route=  0x%16llx");
RT_TXT(TEST_SISTER, "testRoute: hop to sister adapter");
RT_TXT(TEST_BAD_SISTER, "testRoute: Bad link - ");
RT_TXT(TEST_MISSING_PORT, "testRoute: Link missing from %d ");
RT_TXT(TEST_BAD_LINK_PORT, "testRoute: Bad link loc %d ");
RT_TXT(CHECK_REACHED, "checkRoutes: reached %d dest %d");
RT_TXT(CHECK_RESULT, "checkRoutes: src %d  dest %d  fail %d");
RT_TXT(FIX_FIXING, "fixRoutes: fixing routes to dest %d");
// The case number is part of the text, so a further case needs a constant of its own.
RT_TXT(FIX_CASE0, "case 0:");
RT_TXT(FIX_CASE1, "case 1:");
RT_TXT(FIX_CASE2, "case 2:");
RT_TXT(FIX_CASE3, "case 3:");
// FIX_OLD and FIX_NEW have the same length and a field of 16, which puts the digits of both routes
// under each other for comparison; keep the two alike.
RT_TXT(FIX_OLD, " Old  Route=  0x%16llx");
RT_TXT(FIX_NEW, " New  Route=  0x%16llx");

// ---- multicast tables
RT_TXT(MLT_ENTRY, "generateMltEntries - entry. topology=%d");
// The %d wants an int, so a vector's size() has to be converted before it goes through a
// printf-style call.
RT_TXT(MLT_RETURN, "generateMltEntries - return. vector mlt_entry size=%d");
RT_TXT(MLT_BAD_TOPOLOGY, "generateMltEntries - ERROR. Bad topology");
RT_TXT(GET_MLT_ENTRY, "getMltEntry - entry: swt=%d");
RT_TXT(GET_MLT_UNSUPPORTED, "getMltEntry - ERROR.Unsupported topology: %d");
RT_TXT(GET_MLT_RETURN, "getMltEntry - return. vector mlt size=%d");
// A file name, not a message. It is relative, so used as it stands it opens in the working
// directory of the process.
RT_TXT(MLT_DUMP_FILE, "MLTEntries.dump");
RT_TXT(MLT_DUMP_PORT0, "Broadcast Reg. for Adapter port 0 ");
RT_TXT(MLT_DUMP_PORT1, "Broadcast Reg. for Adapter port 1 ");
RT_TXT(MLT_DUMP_LEVEL, "Level: ");
// The leading blank lets it follow a level number on the same line.
RT_TXT(MLT_DUMP_VALUE, " Reg Value: ");

// ---- route generation
RT_TXT(GEN_EP_TBL, "generateEndpointRtTbl: num_endpoints=%d  topology=%d");
// Takes the refused topology first, then the highest one that is routed; the limit is an argument,
// so raising it needs no change here.
RT_TXT(GEN_REFUSED, "RouteGeneration: topology %d is not routed; routes are generated up to %d");
RT_TXT(NN_PLANES_FAIL, "needNewRoutes: numPlanes() failure. net: %d  rc: %d");
RT_TXT(NN_PLANES, "needNewRoutes: number of planes: %d");
RT_TXT(NN_GOOD_FAIL, "needNewRoutes: getGoodSMAList() failure. net: %d  rc: %d");
RT_TXT(NN_GOOD, "needNewRoutes: number of good SMAs %d");
RT_TXT(NN_EPMAP_FAIL, "needNewRoutes: getEPmap() failure. net:%d  rc:%d");
RT_TXT(NN_EP, "needNewRoutes: epID %d  scn %d");
RT_TXT(NN_SCN_RANGE, "needNewRoutes: scn %d Out of Range for loc ");
RT_TXT(NN_EPID_RANGE, "needNewRoutes: epID %d Out of Range for loc ");
// The expected value comes before the actual one, here and in NN_MISMATCH_PCN. Swapping them would
// still compile but turn the diagnosis round.
RT_TXT(NN_MISMATCH_SCN, "needNewRoutes: mismatched SMA.  expected scn %d  actual scn  %d");
RT_TXT(NN_PAIR_FAIL, "needNewRoutes: getPair() failure. rc=%d loc:");
RT_TXT(NN_MISMATCH_PCN, "needNewRoutes: mismatched SMA.  expected pcn %d  actual pcn  %d");
RT_TXT(NN_PCN_RANGE, "needNewRoutes: pcn %d Out of Range for loc ");
RT_TXT(NN_DEFAULT_ROW, "    %d     %d     %d");
RT_TXT(NN_BAD_PLANES, "needNewRoutes: Invalid number of planes: ");
RT_TXT(GA_EP_FAIL, "generateAdapterRoutes: getEP() failure. loc:");
RT_TXT(GA_PAIR_FAIL, "generateAdapterRoutes: getPair() failure. loc:");
// The argument is the network that was refused. The network that is routed is fixed in the text,
// so routing another one means rewording this.
RT_TXT(NOT_ROUTED_NET, "adapter of network %d is not routed; only network 1 is routed");
// The leading %s takes the reporting function's name as a C string; a std::string has to be passed
// through c_str().
RT_TXT(EPID_RANGE, "%s: endpoint id %d out of range (%d endpoint ids)");
RT_TXT(MA_SRC_EP_FAIL, "modifyAdapterRoutes: src getEP() failure. rc=%d loc: \n");
RT_TXT(MA_DEST_EP_FAIL, "modifyAdapterRoutes: dest getEP() failure. rc=%d loc: \n");
RT_TXT(MA_PAIR_FAIL, "Routing: getPair() failure. loc:");
RT_TXT(FB_NONE, "findBadLinks: No bad links found by listBadLinks().");
RT_TXT(FB_INVALID, "findBadLinks: Invalid link in the bad links list ");
RT_TXT(BL_HEAD, "bad link #  network  plane  board  chip  port  level  type ");
// Eight ints, one for each column of BL_HEAD and in its order, from the link's number to its type.
// A column added to one text must be added to the other.
RT_TXT(BL_ROW, "     %d         %d       %d      %d     %d     %d      %d      %d");
RT_TXT(BL_BAD_TYPE, "setBadLinkLevel - Invalid link type: ");
// Reads like EPID_RANGE with the function name already filled in, so it takes only the two ints.
// Passing EPID_RANGE's arguments would hand a pointer to %d.
RT_TXT(GP_REFUSED, "generatePathTable: endpoint id %d out of range (%d endpoint ids)");
RT_TXT(HB_SRC, "handleBadpath: Entered Src: ");
RT_TXT(HB_DEST, "handleBadpath: Entered Dest: ");
RT_TXT(HB_SRC_EP_FAIL, "handleBadpath: getEP failed for source loc ");
RT_TXT(HB_DEST_EP_FAIL, "handleBadpath: getEP failed for dest loc ");
RT_TXT(HB_SRC_PAIR_FAIL, "handleBadpath: getEPpair failed for source loc ");
RT_TXT(HB_DEST_PAIR_FAIL, "handleBadpath: getEPpair failed for dest loc ");
RT_TXT(HB_REPORTED, "handleBadpath: Bad path reported between ep_id %d and ep_id %d in network %d");
// The source's status comes first, then the destination's.
RT_TXT(HB_CANNOT, "handleBadpath: The path cannot be repaired. src_status = %d dest_status = %d");
RT_TXT(HB_SRC_LOC, "handleBadpath: src: ");
RT_TXT(HB_FAIL_CODE, "                   dest %d   fail %d");
RT_TXT(HB_LOC, "handleBadpath: loc: ");
RT_TXT(HB_CHECK, "   dest %d  check_and_fix_routes returned  %d");
RT_TXT(HB_NOT_FAULTY, "handleBadpath: The path is not faulty.");
RT_TXT(HB_NO_ALT, "handleBadpath: No alternative routes available.");
RT_TXT(HB_NO_TABLES, "handleBadpath: no route tables for ep_id %d");
RT_TXT(HB_REPAIRED, "handleBadpath: The repaired routes will be downloaded.");
RT_TXT(CF_STATUS, "check_and_fix_routes: status %d");
RT_TXT(CF_GOOD, "check_and_fix_routes: All routes between %d and %d are good.");
RT_TXT(CF_FAIL, "check_and_fix_routes: fail %d");
#undef RT_TXT

}  // namespace route_text
