#include "msg.h"

#include <ctime>
#include <ios>
#include <string>

namespace {
namespace head {
constexpr size_t msgstart = 0, msgopcode = 4, msgstate = 6, tid = 8, tseq = 12, tnum = 14, clientfd = 16,
                 user1 = 20, retry = 24, busytry = 26, life_sec = 28, life_usec = 32, returncode = 36, hw = 40;
static_assert(hw + HW_HDR_SIZE == MSG_HEAD_SIZE, "the message head is 70 bytes");
}  // namespace head

uint16_t u16(int16_t v) { return static_cast<uint16_t>(v); }
uint32_t u32(int32_t v) { return static_cast<uint32_t>(v); }
}  // namespace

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

void MSG::encode_head(uint8_t out[MSG_HEAD_SIZE]) const {
    put_le32(out + head::msgstart, u32(msgstart));
    put_le16(out + head::msgopcode, u16(msgopcode));
    put_le16(out + head::msgstate, u16(msgstate));
    put_le32(out + head::tid, u32(tid));
    put_le16(out + head::tseq, u16(tseq));
    put_le16(out + head::tnum, u16(tnum));
    put_le32(out + head::clientfd, u32(clientfd));
    put_le32(out + head::user1, u32(user1));
    put_le16(out + head::retry, u16(retry));
    put_le16(out + head::busytry, u16(busytry));
    put_le32(out + head::life_sec, static_cast<uint32_t>(life.tv_sec));
    put_le32(out + head::life_usec, static_cast<uint32_t>(life.tv_usec));
    put_le32(out + head::returncode, u32(returncode));
    hw.encode(out + head::hw);
}

void MSG::decode_head(const uint8_t in[MSG_HEAD_SIZE]) {
    msgstart = static_cast<int32_t>(get_le32(in + head::msgstart));
    msgopcode = static_cast<int16_t>(get_le16(in + head::msgopcode));
    msgstate = static_cast<int16_t>(get_le16(in + head::msgstate));
    tid = static_cast<int32_t>(get_le32(in + head::tid));
    tseq = static_cast<int16_t>(get_le16(in + head::tseq));
    tnum = static_cast<int16_t>(get_le16(in + head::tnum));
    clientfd = static_cast<int32_t>(get_le32(in + head::clientfd));
    user1 = static_cast<int32_t>(get_le32(in + head::user1));
    retry = static_cast<int16_t>(get_le16(in + head::retry));
    busytry = static_cast<int16_t>(get_le16(in + head::busytry));
    life.tv_sec = static_cast<int32_t>(get_le32(in + head::life_sec));
    life.tv_usec = static_cast<int32_t>(get_le32(in + head::life_usec));
    returncode = static_cast<int32_t>(get_le32(in + head::returncode));
    hw = HW_HDR::decode(in + head::hw);
}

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
    os << "MSG DUMP START: TID:" << tid << " Tseq:" << tseq << " -----------------------------------";
    os << "\n\tMSG " << msgstart << " msgstate " << msgstate << " msgopcode " << msgopcode << " retry " << retry
       << " clientfd " << clientfd << " returncode " << rctext;
    os << "\n\tXFER " << hw.start << " LIFE:";
    put_time_stamp(os, life.tv_sec);
    os << " Major:" << unsigned(hw.major) << " Minor:" << unsigned(hw.minor) << ", seqnum:" << hw.seqnum
       << ", ip:" << hw.ip;
    os << "\n\tmsgtype:" << unsigned(hw.msgtype) << "-" << msgtypestr() << ", id:" << unsigned(hw.id)
       << msgqidstr() << ", vport:" << hw.vport << ", cageid:" << unsigned(hw.cageid)
       << ", length:" << hw.length << " user1 " << unsigned(hw.user1) << " user2 " << unsigned(hw.user2);
    os << "\n\tloc_id: "
       << " nwk " << unsigned(hw.loc.network) << " plane " << unsigned(hw.loc.plane) << " type "
       << unsigned(hw.loc.type) << " frame " << unsigned(hw.loc.frame) << " slot " << unsigned(hw.loc.uid)
       << " chip " << unsigned(hw.loc.chip) << " ";
    os << "\n\tpayload:";
    size_t shown = hw.length;
    if (shown > MSG_DUMP_MAX) shown = MSG_DUMP_MAX;
    if (shown > packet_size()) shown = packet_size();
    const uint8_t* p = packet();
    for (size_t i = 0; i < shown; ++i) {
        os << "[";
        os.width(2);
        os << unsigned(p[i]) << "]";
        if (i % 25 == 24) os << "\n\t";
    }
    os << std::dec << std::flush;
}
