// The fixed wiring of every network size, from the ISB end (and between
// NSBs for the sizes without ISBs), and its inverse read from the NSB end.
#include "fabricgen/fabricgen.h"

namespace fabricgen {

namespace {

// The NSB port cabled to port p of chip c of ISB s. NSBs are numbered after the ISBs, so with 4
// ISBs s = 3, c = 5, p = 2 gives switch 9 + 2 = 11, chip 2, port 1.
SwPort isbRow(int isbs, int s, int c, int p) {
    switch (isbs) {
        case 2:
            return c < 4 ? SwPort{6 - p, c, 5 - 2 * s} : SwPort{6 - p, 7 - c, 4 - 2 * s};
        case 4:
            return c < 4 ? SwPort{8 - p, c, 4 - s} : SwPort{9 + p, 7 - c, 4 - s};
        case 8: {
            // ISBs 1 and 2 share NSB port 3, 3 and 4 port 2, and so on; within a pair the odd one
            // takes NSB chips 2 and 3, the even one 0 and 1.
            int P = 4 - (s + 1) / 2, K = s % 2 ? 2 : 0;
            if (c < 2) return {20 - p, K + c, P};
            if (c < 4) return {12 - p, K + c - 2, P};
            if (c < 6) return {13 + p, K + 5 - c, P};
            return {21 + p, K + 7 - c, P};
        }
        case 16: {
            // ISBs 9 to 16 repeat the ports of 1 to 8 but land on chips 0 and 1 instead of 2 and
            // 3.
            int t = s <= 8 ? s : s - 8;
            int P = 4 - (t + 1) / 2;
            int C = (s <= 8 ? 2 : 0) + s % 2;
            int B = c < 4 ? 32 - 4 * c - p : 33 + 4 * (c - 4) + p;
            return {B, C, P};
        }
    }
    return {};
}

SwPort nsbRow(int nsbs, int s, int c, int p) {
    if (c > 3) return {};  // adapter side
    if (nsbs == 2) return {3 - s, c, p};
    if (nsbs != 3) return {};
    // Odd ports join switches 1 and 2, even ports 2 and 3; the even ports of 1 meet the next odd
    // port of 3, so 1/2/0 and 3/2/1 are partners.
    if (p % 2) return s == 1 ? SwPort{2, c, p} : s == 2 ? SwPort{1, c, p} : SwPort{1, c, p - 1};
    return s == 2 ? SwPort{3, c, p} : s == 3 ? SwPort{2, c, p} : SwPort{3, c, p + 1};
}

}  // namespace

// Must stay the exact inverse of isbRow: a change in one needs its counterpart in the other, or
// checkWiring reports it.
SwPort nsbSide(int isbs, int B, int C, int P) {
    switch (isbs) {
        case 2:
            return P % 2 ? SwPort{(5 - P) / 2, C, 6 - B} : SwPort{(4 - P) / 2, 7 - C, 6 - B};
        case 4:
            return B <= 8 ? SwPort{4 - P, C, 8 - B} : SwPort{4 - P, 7 - C, B - 9};
        case 8: {
            int s = 2 * (4 - P) - (C >= 2 ? 1 : 0), K = s % 2 ? 2 : 0;
            if (B <= 12) return {s, C - K + 2, 12 - B};
            if (B <= 16) return {s, K + 5 - C, B - 13};
            if (B <= 20) return {s, C - K, 20 - B};
            return {s, K + 7 - C, B - 21};
        }
        case 16: {
            // Undoes the 16-ISB row: B = 32, C = 3, P = 3 gives t = 2 - 1 = 1, and as C is not
            // below 2, ISB 1, chip 0, port 0.
            int t = 2 * (4 - P) - C % 2;
            int s = C < 2 ? t + 8 : t;
            return B <= 32 ? SwPort{s, (32 - B) / 4, (32 - B) % 4}
                           : SwPort{s, 4 + (B - 33) / 4, (B - 33) % 4};
        }
    }
    return {};
}

// A result with sw 0 means no switch cable, as for the adapter chips 4 to 7 of an NSB.
SwPort farEnd(int isbs, int nsbs, int s, int c, int p) {
    if (s < 1 || s > isbs + nsbs || c < 0 || c > 7 || p < 0 || p > 3) return {};
    SwPort r;
    if (isbs == 0)
        r = nsbRow(nsbs, s, c, p);
    else if (s <= isbs)
        r = isbRow(isbs, s, c, p);
    else if (c < 4)
        r = nsbSide(isbs, s, c, p);
    // Drops cables to absent NSBs: with 16+9 the row of ISB 1 names switch 32, beyond 25.
    if (r.sw < 1 || r.sw > isbs + nsbs) return {};
    return r;
}

std::vector<std::string> checkWiring(int isbs, int nsbs) {
    std::vector<std::string> bad;
    auto name = [](int s, int c, int p) {
        return std::to_string(s) + "/" + std::to_string(c) + "/" + std::to_string(p);
    };
    for (int s = 1; s <= isbs + nsbs; ++s)
        for (int c = 0; c < 8; ++c)
            for (int p = 0; p < 4; ++p) {
                SwPort y = farEnd(isbs, nsbs, s, c, p);
                // Uncabled ports are no error, which lets partly populated planes pass.
                if (y.sw == 0) continue;
                SwPort here{s, c, p};
                if (y.chip < 0 || y.chip > 7 || y.port < 0 || y.port > 3)
                    bad.push_back("port out of range at " + name(s, c, p));
                else if (!(farEnd(isbs, nsbs, y.sw, y.chip, y.port) == here))
                    bad.push_back("not symmetric at " + name(s, c, p));
                if (s <= isbs && !(nsbSide(isbs, y.sw, y.chip, y.port) == here))
                    bad.push_back("NSB end disagrees at " + name(s, c, p));
                if (isbs > 0 && (s <= isbs) == (y.sw <= isbs))
                    bad.push_back("same stage cabled at " + name(s, c, p));
                if (isbs == 0 && (c > 3 || y.chip != c))
                    bad.push_back("NSB cable leaves its chip at " + name(s, c, p));
            }
    return bad;
}

}  // namespace fabricgen
