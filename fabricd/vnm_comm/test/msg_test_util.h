// Helpers of the message-model tests: hex texts of bytes and a request
// builder whose results are taken from its pending list or its own queue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vnm/msgs.h"
#include "vnm/pktlib.h"

// "ab cd ..." from bytes, and bytes from such a text (blanks ignored).
std::string hex_of(const uint8_t* p, size_t n);
std::vector<uint8_t> bytes_of(const std::string& hex);

// The 30 header bytes of a message as hex.
std::string header_hex(const MSG& m);
// The first hw.length bytes of its packet area as hex.
std::string payload_hex(const MSG& m);

// Fills a message's packet area with reply bytes and sets its length.
void give_reply(MSG& m, const std::string& hex, int length = -1);

// Takes the next message from queue q (waits at most 1 s); null when none.
MSG* take_from(int q);

// The test console's address, 10.1.2.3, set as VNM_Glob::myip.
constexpr uint32_t TEST_IP = (10u << 24) | (1u << 16) | (2u << 8) | 3u;
void set_test_ip();
