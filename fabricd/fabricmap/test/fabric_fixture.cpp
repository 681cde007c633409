#include "fabric_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fabricmap/initlog.h"
#include "qvtest/testsupport.h"

namespace fmtest {

// The cage is stored in uid. Fields not set here stay zero, so two locations built from the same
// arguments are equal.
loc_id_t loc(unsigned frame, unsigned cage, unsigned chip, unsigned type) {
    loc_id_t l{};
    l.frame = frame;
    l.uid = cage;
    l.chip = chip;
    l.type = type;
    return l;
}

TraceListener::TraceListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a new test run bind the port while connections of an earlier run are still in
    // TIME_WAIT.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5555);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A port that cannot be bound is not reported here; fd becomes -1, and drain() then returns 0
    // at once.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        fd = -1;
    }
}

TraceListener::~TraceListener() {
    if (client >= 0) ::close(client);
    for (int c : others) ::close(c);
    if (fd >= 0) ::close(fd);
}

// Returns bytes, not records, summed over all connections. What it reads is consumed and will not
// be seen by read().
size_t TraceListener::drain() {
    if (fd < 0) return 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A zero timeout takes only the connections already waiting.
        if (::poll(&p, 1, 0) <= 0) break;
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) break;
        // The first connection becomes client, the one read() takes records from; later ones are
        // kept only to be drained and closed.
        if (client < 0)
            client = c;
        else
            others.push_back(c);
    }
    std::vector<pollfd> fds;
    if (client >= 0) fds.push_back({client, POLLIN, 0});
    for (int c : others) fds.push_back({c, POLLIN, 0});
    size_t total = 0;
    uint8_t buf[65536];
    while (!fds.empty() && ::poll(fds.data(), fds.size(), 300) > 0) {
        for (pollfd& p : fds) {
            if ((p.revents & POLLIN) == 0) continue;
            ssize_t r = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) total += size_t(r);
        }
    }
    return total;
}

// Returns up to n whole records, and fewer if no client connects, a receive times out or a
// connection ends inside a record. Callers should check the size.
std::vector<trace_rec_t> TraceListener::read(size_t n) {
    std::vector<trace_rec_t> out;
    // A client that has gone (a trace object ended) makes way for the next
    // one to connect, waited for a generous time.
    auto next = [this] {
        if (client >= 0) ::close(client);
        client = -1;
        pollfd p{fd, POLLIN, 0};
        // kPatience counts seconds and poll takes milliseconds, hence the factor of 1000.
        if (::poll(&p, 1, static_cast<int>(qvtest::kPatience.count() * 1000)) != 1) return false;
        client = ::accept(fd, nullptr, nullptr);
        if (client < 0) return false;
        // Without a receive limit, a sender that stays connected but silent would hang the test in
        // recv.
        timeval limit{static_cast<time_t>(qvtest::kPatience.count()), 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return true;
    };
    if (client < 0 && !next()) return out;
    while (out.size() < n) {
        uint8_t wire[TRACE_REC_SIZE];
        size_t got = 0;
        // TCP keeps no record boundaries, so one recv may deliver only part of a record; the loop
        // gathers until it is complete.
        while (got < TRACE_REC_SIZE) {
            ssize_t r = ::recv(client, wire + got, TRACE_REC_SIZE - got, 0);
            // A close between records lets the next client continue the sequence. A close after
            // some bytes of a record ends the read, and the partial record is dropped.
            if (r == 0 && got == 0 && next()) continue;
            if (r <= 0) return out;
            got += static_cast<size_t>(r);
        }
        trace_rec_t rec;
        trace_rec_decode(wire, rec);
        out.push_back(rec);
    }
    return out;
}

// Created on the first call and shared for the rest of the process, so the port is bound only from
// that call on.
TraceListener& traceDaemon() {
    static TraceListener listener;
    return listener;
}

std::vector<std::string> newLogLines() {
    // Counts the bytes already returned. If the file has shrunk since, that call returns nothing
    // and the count restarts from the new length.
    static size_t seen = 0;
    // Lines still held by the log object would otherwise be missing from the file read next.
    initLog.flush();
    std::string text = qvtest::slurp("/var/vyt/log/VNM_Init.log");
    std::string fresh = text.size() > seen ? text.substr(seen) : "";
    seen = text.size();
    return qvtest::lines_of(fresh);
}

// Even k goes to the plane 0 frame at port 0, odd k to the plane 1 frame at port 1, and two
// adapters share a chip number. For k = 5 that is port 1, chip 4 + 5 / 2 = 6.
loc_id_t Fabric::switchOf(unsigned cage, unsigned k, unsigned& port) {
    port = k % 2;
    return loc(k % 2 == 0 ? kPlane0Frame : kPlane1Frame, cage, 4 + k / 2);
}

void Fabric::build(DeviceDB& db) {
    const unsigned frames[2] = {kPlane0Frame, kPlane1Frame};
    for (unsigned p = 0; p < 2; ++p) {
        for (unsigned sw = 1; sw <= 6; ++sw) {
            // Cages 1 and 2 hold ISB boards and cages 3 to 6 hold NSB boards, in both frames.
            unsigned type = sw <= 2 ? ISB : NSB;
            db.createDeviceAndLinkEntries(frames[p], sw, type);
            db.setTypeSwitch(frames[p], static_cast<unsigned short>(sw),
                             static_cast<unsigned char>(type), static_cast<unsigned short>(sw));
            for (unsigned chip = 0; chip < 8; ++chip) {
                loc_id_t l = loc(frames[p], sw, chip, type);
                // Plane ids count from 1 while p counts from 0; each chip and each of its eight
                // ports gets the id.
                db.setPlaneID(l, p + 1);
                for (unsigned port = 0; port < 8; ++port) db.setPlaneID(l, port, p + 1);
            }
        }
    }
    // Only the NSB cages get adapters, eight each, so 32 in all. The adapter cage equals the
    // switch cage it is cabled to.
    for (unsigned cage = 3; cage <= 6; ++cage) {
        for (unsigned k = 0; k < 8; ++k) {
            loc_id_t a = loc(kCecFrame, cage, k, SMA);
            db.createSMAEntries(a);
            unsigned port = 0;
            loc_id_t sw = switchOf(cage, k, port);
            db.linkNeighbors(a, 0, sw, port);
            db.setStatus(a, 0, INITIALIZED);
            db.setStatus(sw, port, INITIALIZED);
            // On a fresh Fabric, cage c and chip k end up at index (c - 3) * 8 + k, so cage 4,
            // chip 5 is entry 13. A second build would append another 32.
            adapters.push_back(a);
        }
    }
    NetworkTblEntry rows[2];
    for (unsigned p = 0; p < 2; ++p) {
        rows[p].plane_id = p + 1;
        rows[p].num_planes = 1;
        rows[p].logical = {2, 4, 64};
        rows[p].physical = {2, 4, 32};
        db.createNetworkEntry(rows[p]);
    }
    // Plane assignment comes after the rows are created, since setNetworkPlane can miss on a
    // network and plane that the network table does not hold.
    std::list<unsigned> planes{1, 2};
    db.assignPlanes(1, planes);
    db.setNetworkPlane(1, 1, 1, 0);
    db.setNetworkPlane(1, 2, 1, 1);
    db.setNetworkPlane(2, 1, 2, 1, 64);
}

}  // namespace fmtest
