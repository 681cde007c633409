// FFDC error identifiers: 42 printable characters naming where and when an
// incident was recorded, written with a base-64 digit alphabet.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fc_internal.h"
#include "qv/coding.h"

// Builds and takes apart the 42-character identifier: one header digit, six for the location, ten
// for the time, 24 for the address and one for its family. Numbers run from the least significant
// digit up and are padded with '.', the zero digit. fc_generate_eid_2 joins the pieces made by the
// fc_get helpers, but takes the address ready-made from FFDCADDR. fc_decode_eid_2 runs the
// matching fc_conv helpers and compares the address with those of this host. A character's
// position in this table is its digit value, so fc_b64_digit must stay in step with it.
const char fc_b64_alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

namespace {

// Six digits of six bits hold 36 bits, so seconds and i-node numbers are cut to this width before
// they are written.
constexpr uint64_t mask36 = (uint64_t{1} << 36) - 1;
constexpr int addr_entry = 46;
constexpr int addr_entries = 20;

}  // namespace

// Inverse of the table by character range: 'A' is 12, 'a' is 38, 'z' is 63. Every other character
// gives -1, the terminating NUL included.
int fc_b64_digit(char c) {
    if (c == '.') return 0;
    if (c == '/') return 1;
    if (c >= '0' && c <= '9') return c - '0' + 2;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 12;
    if (c >= 'a' && c <= 'z') return c - 'a' + 38;
    return -1;
}

// Writes the low 36 bits without padding, least significant digit first: 64 gives "./". Zero gives
// an empty string, and higher bits are dropped without an error.
int fc_l64a_r(uint64_t convert, char* buffer, int length) {
    if (buffer == nullptr) return -1;
    char digits[7];
    int n = 0;
    while (convert != 0 && n < 6) {
        digits[n++] = fc_b64_alphabet[convert & 63];
        convert >>= 6;
    }
    if (length < n + 1) return -1;
    memcpy(buffer, digits, static_cast<size_t>(n));
    buffer[n] = '\0';
    return 0;
}

// Lenient reader: a character outside the alphabet counts as a zero digit but still moves the
// position on by six bits.
uint64_t fc_a64l(const char* convert) {
    if (convert == nullptr) return 0;
    uint64_t value = 0;
    int shift = 0;
    for (const char* p = convert; *p != '\0' && shift < 64; ++p, shift += 6) {
        int d = fc_b64_digit(*p);
        if (d > 0) value |= static_cast<uint64_t>(d) << shift;
    }
    return value;
}

// Strict reader for a fixed-width field, which needs no terminator. *value is written only when
// the whole field is accepted.
bool fc_b64_field(const char* field, int n, uint64_t* value) {
    uint64_t v = 0;
    for (int k = 0; k < n; ++k) {
        int d = fc_b64_digit(field[k]);
        if (d < 0) return false;
        if (k < 10)
            v |= static_cast<uint64_t>(d) << (6 * k);
        else if (d != 0)
            return false;  // beyond 60 bits: nothing we ever write
    }
    *value = v;
    return true;
}

// Fills up with zero digits to the given width: 64 at width 6 becomes "./....". The value must fit
// in width digits, since it is not cut down, and out needs width + 1 bytes.
void fc_b64_pad(uint64_t convert, int width, char* out) {
    char digits[8];
    fc_l64a_r(convert, digits, sizeof digits);
    size_t n = strlen(digits);
    memcpy(out, digits, n);
    for (size_t k = n; k < static_cast<size_t>(width); ++k) out[k] = '.';
    out[width] = '\0';
}

// fc_decode_eid_2 gives these codes for a wrong length, a malformed selector and a bad family
// character. It also gives them for a null ffdcid, version_id or location_mask, so the answer is
// about the identifier only if those were set.
bool fc_decode_refused_fid(int rc) {
    return rc == FFDC_INV_PARAM2 || rc == FFDC_INV_PARAM3 || rc == FFDC_INV_PARAM4;
}

// A shorter string fails at its NUL, which is no digit, so nothing beyond it is read.
bool fc_eid_chars_valid(const char* fid) {
    for (int k = 0; k < 42; ++k)
        if (fc_b64_digit(fid[k]) < 0) return false;
    return fid[42] == '\0';
}

// Bit 3 marks version 2 and the low three bits carry the location kind: 0 template, 1 i-node, 2
// selector. Version 2 with an i-node is 8 | 1 = 9, written as '7'. hdr64rep needs two bytes.
int fc_get_base_64_hdr(int version_id, int location_mask, char* hdr64rep) {
    if (version_id != 1 && version_id != 2) return FFDC_INV_PARAM1;
    if (location_mask < 0 || location_mask > 2) return FFDC_INV_PARAM2;
    fc_b64_pad(static_cast<uint64_t>((version_id == 2 ? 8 : 0) | location_mask), 1, hdr64rep);
    return FFDC_SUCCESS;
}

int fc_conv_base_64_hdr(const char* hdr64rep, int* version_id, int* location_mask) {
    int v = fc_b64_digit(hdr64rep[0]);
    if (v < 0 || v >= 64) return FFDC_UNSUPPORTED;
    // For '7' the digit is 9, so the version bits are 8 and the location is 1. Unknown version
    // bits or a location above 2 are refused before either output is written.
    int ver = v & 0x38;
    int loc = v & 0x07;
    if (ver != 0 && ver != 8) return FFDC_UNSUPPORTED;
    if (loc > 2) return FFDC_UNSUPPORTED;
    *version_id = ver == 8 ? 2 : 1;
    *location_mask = loc;
    return FFDC_SUCCESS;
}

int fc_get_base_64_templ(uint32_t template_id, char* templ64rep) {
    fc_b64_pad(template_id, 6, templ64rep);
    return FFDC_SUCCESS;
}

int fc_conv_base_64_templ(const char* templ64rep, uint32_t* template_id) {
    uint64_t v = 0;
    if (!fc_b64_field(templ64rep, 6, &v) || v > 0xffffffffu) return FFDC_INV_FID;
    *template_id = static_cast<uint32_t>(v);
    // Zero is what an identifier made without a location carries; it is stored but reported as
    // FFDC_FAILURE.
    return v == 0 ? FFDC_FAILURE : FFDC_SUCCESS;
}

int fc_get_base_64_inode(const fc_dbg& dbg, const char* filename, char* inode64rep) {
    if (filename == nullptr || *filename == '\0') return FFDC_INV_PARAM1;
    struct stat st;
    if (stat(filename, &st) != 0) {
        fc_note(dbg, "fc_get_base_64_inode", "stat(%s) failed, errno %d", filename, errno);
        return FFDC_FAILURE;
    }
    fc_b64_pad(static_cast<uint64_t>(st.st_ino) & mask36, 6, inode64rep);
    return FFDC_SUCCESS;
}

// Finds the names for an i-node number by scanning the directory. Each match takes one slot of
// FC_NAME_SLOT bytes, and the scan ends once filelist_limit slots are filled, so a limit of zero
// finds nothing.
int fc_conv_base_64_inode(const fc_dbg& dbg, const char* directory, const char* inode64rep,
                          char* filename_list, int filelist_limit) {
    uint64_t wanted = 0;
    if (!fc_b64_field(inode64rep, 6, &wanted)) return FFDC_INV_FID;
    DIR* d = opendir(directory);
    if (d == nullptr) {
        if (errno == ENOENT || errno == ENOTDIR) return FFDC_DIR_MISSING;
        if (errno == EACCES) return FFDC_DIR_PERM;
        return FFDC_FAILURE;
    }
    int found = 0;
    while (found < filelist_limit) {
        errno = 0;
        struct dirent* e = readdir(d);
        if (e == nullptr) break;
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Compared in the same 36 bits that were written, so on a file system with larger numbers
        // several files can match.
        if ((static_cast<uint64_t>(st.st_ino) & mask36) != wanted) continue;
        snprintf(filename_list + found * FC_NAME_SLOT, FC_NAME_SLOT, "%.255s", e->d_name);
        ++found;
    }
    closedir(d);
    fc_note(dbg, "fc_conv_base_64_inode", "%d file(s) in %s carry i-node %llu", found, directory,
            static_cast<unsigned long long>(wanted));
    return found == 0 ? FFDC_FILE_MISSING : FFDC_SUCCESS;
}

// Both codes are stored plus one, which keeps '.' out of the first two places and sets a selector
// apart from an empty field. Facility 24 with priority 3 gives 24 / 8 + 1 = 4 and 3 + 1 = 4, so
// "22....".
int fc_get_base_64_selector(int facility, int priority, char* sel64rep) {
    if (facility < 0 || facility > 184 || (facility & 7) != 0) return FFDC_INV_PARAM1;
    if (priority < 0 || priority > 7) return FFDC_INV_PARAM2;
    sel64rep[0] = fc_b64_alphabet[(facility >> 3) + 1];
    sel64rep[1] = fc_b64_alphabet[priority + 1];
    memcpy(sel64rep + 2, "....", 5);
    return FFDC_SUCCESS;
}

int fc_conv_base_64_selector(const char* sel64rep, int* facility, int* priority) {
    if (sel64rep[0] == '.' || sel64rep[1] == '.' || memcmp(sel64rep + 2, "....", 4) != 0)
        return FFDC_INV_PARAM3;
    int f = fc_b64_digit(sel64rep[0]) - 1;
    int p = fc_b64_digit(sel64rep[1]) - 1;
    if (f < 0 || f > 23 || p < 0 || p > 7) return FFDC_INV_PARAM3;
    *facility = f << 3;
    *priority = p;
    return FFDC_SUCCESS;
}

int fc_get_base_64_time(char* tod64rep, int* seconds) {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return FFDC_FAILURE;
    fc_b64_pad(static_cast<uint64_t>(tv.tv_sec) & mask36, 6, tod64rep);
    // Starts on the terminator of the seconds field, so the two run together. Four digits hold 24
    // bits, ample for 999999.
    fc_b64_pad(static_cast<uint64_t>(tv.tv_usec), 4, tod64rep + 6);
    if (seconds) *seconds = static_cast<int>(tv.tv_sec);
    return FFDC_SUCCESS;
}

// Four digits can spell up to 16777215 and six can exceed 32 bits, so both parts are
// range-checked. Both elements are zeroed on refusal.
int fc_conv_base_64_time(const char* tod64rep, uint32_t tbuf[2]) {
    uint64_t sec = 0, usec = 0;
    if (!fc_b64_field(tod64rep, 6, &sec) || !fc_b64_field(tod64rep + 6, 4, &usec) || sec == 0 ||
        sec > 0xffffffffu || usec >= 1000000) {
        tbuf[0] = tbuf[1] = 0;
        return FFDC_INV_FID;
    }
    tbuf[0] = static_cast<uint32_t>(sec);
    tbuf[1] = static_cast<uint32_t>(usec);
    return FFDC_SUCCESS;
}

// Asks the kernel for its IPv4 interface addresses and writes them as text. With findfirst set,
// addr needs 46 bytes and receives one address, or an empty text; otherwise it needs 20 * 46 = 920
// bytes, and *num_found can exceed the 20 entries stored.
int fc_obtain_ipaddrs(const fc_dbg& dbg, char* addr, int findfirst, int* num_found) {
    static const char* me = "fc_obtain_ipaddrs";
    if (addr == nullptr) return FFDC_INV_PARAM1;
    if (num_found) *num_found = 0;
    memset(addr, 0, findfirst ? addr_entry : addr_entry * addr_entries);
    int s;
    do s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    while (s < 0 && errno == EINTR);
    if (s < 0) {
        fc_note(dbg, me, "socket failed, errno %d", errno);
        return FFDC_FAILURE;
    }
    alignas(struct ifreq) char buf[2048];
    struct ifconf ifc;
    ifc.ifc_len = sizeof buf;
    ifc.ifc_buf = buf;
    int rc;
    do rc = ioctl(s, SIOCGIFCONF, &ifc);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        fc_note(dbg, me, "SIOCGIFCONF failed, errno %d", errno);
        close(s);
        return FFDC_FAILURE;
    }
    char fallback[addr_entry] = {};
    char chosen[addr_entry] = {};
    int count = 0;
    int n = ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
    for (int i = 0; i < n; ++i) {
        struct ifreq* r = reinterpret_cast<struct ifreq*>(buf) + i;
        if (r->ifr_addr.sa_family != AF_INET) continue;
        char text[addr_entry] = {};
        struct sockaddr_in sin;
        memcpy(&sin, &r->ifr_addr, sizeof sin);
        inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
        struct ifreq fr;
        memset(&fr, 0, sizeof fr);
        memcpy(fr.ifr_name, r->ifr_name, IFNAMSIZ);
        do rc = ioctl(s, SIOCGIFFLAGS, &fr);
        while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            if (errno == EADDRNOTAVAIL) continue;
            fc_note(dbg, me, "SIOCGIFFLAGS(%s) failed, errno %d", r->ifr_name, errno);
            close(s);
            return FFDC_FAILURE;
        }
        if (!findfirst) {
            if (count < addr_entries) memcpy(addr + count * addr_entry, text, addr_entry);
            ++count;
            continue;
        }
        // A loopback address that is up is only kept in reserve, for a host where the scan finds
        // nothing else to choose.
        if ((fr.ifr_flags & IFF_UP) && (fr.ifr_flags & IFF_LOOPBACK)) {
            if (fallback[0] == '\0') memcpy(fallback, text, addr_entry);
            continue;
        }
        memcpy(chosen, text, addr_entry);
        break;
    }
    close(s);
    if (findfirst) {
        memcpy(addr, chosen[0] ? chosen : fallback, addr_entry);
        count = addr[0] ? 1 : 0;
    }
    if (num_found) *num_found = count;
    return FFDC_SUCCESS;
}

// Anything but digits and exactly three dots counts as IPv6, and so does an empty string, which
// has no dots.
int fc_is_addr_ipv6_type(const char* addr) {
    int dots = 0;
    for (const char* p = addr; *p; ++p) {
        if (*p == '.')
            ++dots;
        else if (*p < '0' || *p > '9')
            return 1;
    }
    return dots != 3;
}

// ip_addr receives 24 digits and a terminator. IPv4 uses the first six digits and fills the rest;
// IPv6 uses four groups of six, one for each 32 bits.
int fc_encode_ipaddr(const char* text, char* ip_addr, char* ipv6_flag) {
    if (!fc_is_addr_ipv6_type(text)) {
        unsigned char b[4] = {};
        inet_pton(AF_INET, text, b);
        fc_b64_pad(qv::get_le32(b), 6, ip_addr);
        memset(ip_addr + 6, '.', 18);
        ip_addr[24] = '\0';
        *ipv6_flag = '.';
        return FFDC_SUCCESS;
    }
    unsigned char b[16] = {};
    // Empty text, from a host with no address, stays all zero and is written as 24 dots with the
    // IPv6 flag.
    if (text[0] != '\0') inet_pton(AF_INET6, text, b);
    for (int k = 0; k < 4; ++k) {
        fc_b64_pad(qv::get_le32(b + 4 * k), 6, ip_addr + 6 * k);
    }
    ip_addr[24] = '\0';
    *ipv6_flag = '/';
    return FFDC_SUCCESS;
}

int fc_get_ipaddr(const fc_dbg& dbg, char* ip_addr, char* ipv6_flag) {
    char text[addr_entry];
    int found = 0;
    if (fc_obtain_ipaddrs(dbg, text, 1, &found) != FFDC_SUCCESS) return FFDC_FAILURE;
    return fc_encode_ipaddr(text, ip_addr, ipv6_flag);
}

// Takes the lowest byte first: "z/../." is 0x0100007f and yields 127, 0, 0, 1. IPv4 writes only
// four bytes, so a caller that reads all 16 has to clear them beforehand.
int fc_conv_ipaddr(const char* ip64_rep, char ipv6_flag, unsigned char* ip_addr) {
    int groups = ipv6_flag == '/' ? 4 : 1;
    if (groups == 1) {
        for (int k = 6; k < 24; ++k)
            if (ip64_rep[k] != '.') return FFDC_INV_FID;
    }
    for (int g = 0; g < groups; ++g) {
        uint64_t v = 0;
        if (!fc_b64_field(ip64_rep + 6 * g, 6, &v) || v > 0xffffffffu) return FFDC_INV_FID;
        for (int k = 0; k < 4; ++k) ip_addr[4 * g + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    return FFDC_SUCCESS;
}

int fc_test_ipaddr(const char* ip_addr, const char* ip_list) {
    for (int k = 0; k < addr_entries; ++k) {
        const char* e = ip_list + k * addr_entry;
        if (e[0] == '\0') break;
        if (strncmp(e, ip_addr, addr_entry) == 0) return 1;
    }
    return 0;
}

int fc_selector_substr(const char* fid, char* selector) {
    if (fid == nullptr || strlen(fid) < 7 || selector == nullptr) return FFDC_INV_PARAM1;
    memcpy(selector, fid + 1, 6);
    selector[6] = '\0';
    return FFDC_SUCCESS;
}

// A stack file excludes a template and a selector. A facility outside 0 to 184, such as -1, means
// that no selector was given. With none of the three, the location stays all '.' under a template
// header, which still decodes to a time and address. ffdcid needs 43 bytes.
int fc_generate_eid_2(const fc_dbg& dbg, const char* stack_file, uint32_t err_templ_label,
                      int bsd_facility, int bsd_priority, int* timestamp, char* ffdcid) {
    static const char* me = "fc_generate_eid_2";
    bool facility = bsd_facility >= 0 && bsd_facility <= 184;
    if (ffdcid == nullptr) return FFDC_INV_PARAM8;
    if (stack_file != nullptr && (err_templ_label != 0 || facility)) return FFDC_INV_PARAMCOMBO;
    char tod[11];
    int seconds = 0;
    if (fc_get_base_64_time(tod, &seconds) != FFDC_SUCCESS) return FFDC_FAILURE;
    const char* addr = getenv("FFDCADDR");
    // 24 address digits plus the family character, the form fc_set_env_values stores.
    if (addr == nullptr || *addr == '\0' || strlen(addr) != 25) {
        fc_note(dbg, me, "FFDCADDR is missing or not 25 characters");
        return FFDC_FAILURE;
    }
    char hdr[2] = ".";
    char entry[7] = "......";
    bool located = false;
    if (stack_file != nullptr) {
        if (*stack_file == '\0') return FFDC_INV_PARAM3;
        if (fc_get_base_64_inode(dbg, stack_file, entry) != FFDC_SUCCESS) return FFDC_FAILURE;
        fc_get_base_64_hdr(2, 1, hdr);
        located = true;
    }
    if (err_templ_label != 0) {
        fc_get_base_64_templ(err_templ_label, entry);
        fc_get_base_64_hdr(2, 0, hdr);
        located = true;
    }
    // Runs after the template step, so when both are given the selector and its header replace the
    // template.
    if (facility) {
        if (fc_get_base_64_selector(bsd_facility, bsd_priority, entry) != FFDC_SUCCESS)
            return FFDC_FAILURE;
        fc_get_base_64_hdr(2, 2, hdr);
        located = true;
    }
    if (!located) fc_get_base_64_hdr(2, 0, hdr);
    snprintf(ffdcid, 43, "%1s%6s%10s%25s", hdr, entry, tod, addr);
    if (timestamp) *timestamp = seconds;
    fc_note(dbg, me, "generated %s", ffdcid);
    return FFDC_SUCCESS;
}

// timestamp needs room for two elements, seconds and microseconds, and ip_addr for 16 bytes; only
// local_fid may be null. The location is decoded last, so time and address are already filled in
// when that step fails.
int fc_decode_eid_2(const fc_dbg& dbg, const char* ffdcid, int* local_fid, int* version_id,
                    int* location_mask, char* stack_file_list, int stack_file_limit,
                    uint32_t* err_templ_label, int* bsd_facility, int* bsd_priority,
                    uint32_t* timestamp, unsigned char* ip_addr, int* ipv6_flag) {
    static const char* me = "fc_decode_eid_2";
    if (ffdcid == nullptr || *ffdcid == '\0' || strlen(ffdcid) != 42) return FFDC_INV_PARAM2;
    if (version_id == nullptr) return FFDC_INV_PARAM3;
    if (location_mask == nullptr) return FFDC_INV_PARAM4;
    if (stack_file_list == nullptr) return FFDC_INV_PARAM5;
    if (err_templ_label == nullptr) return FFDC_INV_PARAM6;
    if (timestamp == nullptr) return FFDC_INV_PARAM7;
    if (ip_addr == nullptr) return FFDC_INV_PARAM8;
    if (ipv6_flag == nullptr) return FFDC_INV_PARAM9;
    if (bsd_facility == nullptr || bsd_priority == nullptr) return FFDC_INV_PARAMCOMBO;
    int local = 0;
    if (local_fid) *local_fid = 0;
    for (int k = 0; k < stack_file_limit; ++k) stack_file_list[k * FC_NAME_SLOT] = '\0';
    *err_templ_label = 0;
    *bsd_facility = -1;
    *bsd_priority = -1;
    memset(ip_addr, 0, 16);
    *ipv6_flag = 0;

    // Only characters of the digit alphabet can make an identifier; anything
    // else is not read as some other identifier.
    for (int k = 0; k < 41; ++k)
        if (fc_b64_digit(ffdcid[k]) < 0) return FFDC_INV_FID;

    int rc = fc_conv_base_64_hdr(ffdcid, version_id, location_mask);
    if (rc != FFDC_SUCCESS) return rc;
    rc = fc_conv_base_64_time(ffdcid + 7, timestamp);
    if (rc != FFDC_SUCCESS) return rc;
    char type = ffdcid[41];
    if (type != '.' && type != '/') return FFDC_INV_PARAM4;
    rc = fc_conv_ipaddr(ffdcid + 17, type, ip_addr);
    if (rc != FFDC_SUCCESS) return rc;
    *ipv6_flag = type == '/';
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(*ipv6_flag ? AF_INET6 : AF_INET, ip_addr, text, sizeof text);

    char list[addr_entry * addr_entries];
    int count = 0;
    // Failing to list the interfaces is no error here; the identifier counts as not local. So does
    // an IPv6 one, as the list is IPv4 only.
    if (fc_obtain_ipaddrs(dbg, list, 0, &count) == FFDC_SUCCESS && count > 0)
        local = fc_test_ipaddr(text, list);
    if (local_fid) *local_fid = local;

    switch (*location_mask) {
        case 0:
            rc = fc_conv_base_64_templ(ffdcid + 1, err_templ_label);
            break;
        case 1:
            rc = FFDC_SUCCESS;
            // An i-node number means something only on the host that issued it, so elsewhere the
            // call succeeds with an empty name list.
            if (local) {
                char inode[7];
                memcpy(inode, ffdcid + 1, 6);
                inode[6] = '\0';
                rc = fc_conv_base_64_inode(dbg, FC_STACK_DIR, inode, stack_file_list,
                                           stack_file_limit);
            }
            break;
        default: {
            char sel[7];
            memcpy(sel, ffdcid + 1, 6);
            sel[6] = '\0';
            rc = fc_conv_base_64_selector(sel, bsd_facility, bsd_priority);
            break;
        }
    }
    if (dbg.active == 1) {
        time_t t = static_cast<time_t>(*timestamp);
        char when[32];
        ctime_r(&t, when);
        fc_note(dbg, me,
                "%s: version %d, location %d, stack %s, template %x, facility %d, priority %d, "
                "time %.24s, address %s (%s), local %d, result %s(%d)",
                ffdcid, *version_id, *location_mask,
                stack_file_list[0] ? stack_file_list : "(none)", *err_templ_label, *bsd_facility,
                *bsd_priority, when, text, *ipv6_flag ? "IPv6" : "IPv4", local,
                fc_inner_code_name(rc), rc);
    }
    return rc;
}
