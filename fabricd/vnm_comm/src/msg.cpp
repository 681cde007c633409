/*
 * Gives a new message its defaults, passes its head to the shared wire conversion and prints it in
 * readable form. The derived message classes fall back on this dump when a message carries an
 * error code and their own fields cannot be relied on.
 */
#include "vnm/msg.h"

#include <ctime>
#include <ios>
#include <string>

// clientfd starts at -1 because 0 is a valid descriptor.
MSG::MSG()
    : msgstart(MSG_START_MARKER),
      msgopcode(0),
      msgstate(MSG_INTERNAL),
      tid(0),
      tseq(0),
      tnum(0),
      clientfd(-1),
      user1(0),
      retry(0),
      busytry(3),
      life{0, 0},
      returncode(0),
      hw() {}

void MSG::encode_head(uint8_t out[MSG_HEAD_SIZE]) const { put_msg_head(*this, out); }

void MSG::decode_head(const uint8_t in[MSG_HEAD_SIZE]) { get_msg_head(*this, in); }

// localtime_r fills the caller's own structure, so threads do not share a buffer. The text, such
// as "14:05:09 ", fits the 16 bytes with its terminating zero.
void put_time_stamp(std::ostream& os, time_t secs) {
    struct tm lt;
    ::localtime_r(&secs, &lt);
    char text[16];
    std::strftime(text, sizeof text, "%T ", &lt);
    os << text;
}

void MSG::dump(std::ostream& os) {
    std::string rctext;
    MSG_Err_String(returncode, rctext);
    os << std::hex;
    os << "MSG DUMP START: TID:" << tid << " Tseq:" << tseq
       << " -----------------------------------";
    os << "\n\tMSG " << msgstart << " msgstate " << msgstate << " msgopcode " << msgopcode
       << " retry " << retry << " clientfd " << clientfd << " returncode " << rctext;
    os << "\n\tXFER " << hw.start << " LIFE:";
    put_time_stamp(os, life.tv_sec);
    // The one-byte fields are cast to unsigned because a stream would print them as characters.
    os << " Major:" << unsigned(hw.major) << " Minor:" << unsigned(hw.minor)
       << ", seqnum:" << hw.seqnum << ", ip:" << hw.ip;
    os << "\n\tmsgtype:" << unsigned(hw.msgtype) << "-" << msgtypestr()
       << ", id:" << unsigned(hw.id) << msgqidstr() << ", vport:" << hw.vport
       << ", cageid:" << unsigned(hw.cageid) << ", length:" << hw.length << " user1 "
       << unsigned(hw.user1) << " user2 " << unsigned(hw.user2);
    os << "\n\tloc_id: "
       << " nwk " << unsigned(hw.loc.network) << " plane " << unsigned(hw.loc.plane) << " type "
       << unsigned(hw.loc.type) << " frame " << unsigned(hw.loc.frame) << " slot "
       << unsigned(hw.loc.uid) << " chip " << unsigned(hw.loc.chip) << " ";
    os << "\n\tpayload:";
    // The length in the header is only a claim; it is cut to the dump limit and to the packet's
    // size so that the loop stays inside the packet.
    size_t shown = hw.length;
    if (shown > MSG_DUMP_MAX) shown = MSG_DUMP_MAX;
    if (shown > packet_size()) shown = packet_size();
    const uint8_t* p = packet();
    for (size_t i = 0; i < shown; ++i) {
        os << "[";
        // A width holds for one output only, so it is set again for each byte.
        os.width(2);
        os << unsigned(p[i]) << "]";
        if (i % 25 == 24) os << "\n\t";
    }
    os << std::dec << std::flush;
}
