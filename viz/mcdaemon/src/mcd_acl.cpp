// Access control: the stanza file "/var/qv/cfg/qvrmc.acls" (or the
// installed default, or three built-in lines) read into one ACL per
// resource class plus the DEFAULT ACL, and the check of a command block's
// client against them.  A file with an error changes nothing: the ACLs in
// effect stay.  Control-loop thread only.
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mcd_messages.h"
#include "mcd_parts.h"
#include "mcd_smallvec.h"
#include "qv/coding.h"

namespace {

constexpr uint32_t kAclEye = 0x41434C43;  // ACLC
constexpr int kGrowth = 16;
constexpr size_t kLineMax = 1022;

enum ObjectType : uint8_t { OBJ_CLASS = 1, OBJ_RESOURCE = 2, OBJ_BOTH = 3 };
enum IdentityKind : uint8_t { ID_NETWORK = 1, ID_MAPPED = 2 };
enum MatchFlags : uint16_t { MATCH_FULL = 0, MATCH_HOST = 1, MATCH_ANY = 2 };

struct acle {
    uint32_t perms;
    uint8_t otype;
    uint8_t utype;
    uint16_t flags;
    char* user;
};

// Error indexes of acl_err_msgs.
enum AclError : int {
    ERR_OPEN = 0,
    ERR_NO_STANZA = 1,
    ERR_TOKENS = 2,
    ERR_DUPLICATE = 4,
    ERR_OBJECT = 6,
    ERR_PERMISSION = 7,
    ERR_NO_ACLS = 8,
    ERR_USER_TYPE = 9,
};

const char* const dflt_acls[] = {"DEFAULT", " root@LOCALHOST * rw", " LOCALHOST      * r"};
size_t dflt_acl_line_idx = 0;
size_t dflt_acl_max_line_count = 3;

struct Letter {
    char c;
    uint32_t bits;
};
const Letter kLetters[] = {{'q', 0x001}, {'l', 0x002}, {'e', 0x004}, {'v', 0x008},
                           {'d', 0x010}, {'c', 0x020}, {'s', 0x040}, {'o', 0x080},
                           {'a', 0x100}, {'r', 0x00F}, {'w', 0x0F0}};

}  // namespace

struct aclc {
    uint32_t eye;
    int32_t refs;
    int32_t count;
    int32_t capacity;
    acle** entries;
};

aclc* default_aclc;
const char* acl_file_paths[2] = {"/var/qv/cfg/qvrmc.acls", "/usr/sbin/telk/cfg/qvrmc.acls"};

namespace {

aclc* new_acl() {
    auto* a = static_cast<aclc*>(monitord_malloc_clear(sizeof(aclc)));
    a->eye = kAclEye;
    a->capacity = kGrowth;
    a->entries = static_cast<acle**>(monitord_malloc_clear(sizeof(acle*) * kGrowth));
    ++daemon_cntrs[CNT_ACL_CREATED];
    return a;
}

void free_acl_block(aclc* a) {
    for (int i = 0; i < a->count; ++i) {
        monitord_free(a->entries[i]->user);
        monitord_free(a->entries[i]);
    }
    monitord_free(a->entries);
    a->eye = 0;
    monitord_free(a);
    ++daemon_cntrs[CNT_ACL_FREED];
}

void acl_free_acl(aclc* a) {
    if (a == nullptr) return;
    if (--a->refs <= 0) free_acl_block(a);
}

aclc* take(aclc* a) {
    if (a != nullptr) ++a->refs;
    return a;
}

void append(aclc* a, acle* e) {
    if (a->count == a->capacity) {
        a->capacity += kGrowth;
        a->entries = static_cast<acle**>(
            monitord_realloc(a->entries, sizeof(acle*) * static_cast<size_t>(a->capacity)));
    }
    a->entries[a->count++] = e;
}

// The next line of the file, or of the built-in lines without one; after
// the last built-in line the cursor starts again.  A line longer than 1022
// characters keeps its first 1022 (what is cut can only be tokens).
bool acl_fgets(std::string* line, FILE* f) {
    line->clear();
    if (f == nullptr) {
        if (dflt_acl_line_idx >= dflt_acl_max_line_count) {
            dflt_acl_line_idx = 0;
            dflt_acl_max_line_count = 3;
            return false;
        }
        *line = dflt_acls[dflt_acl_line_idx++];
        return true;
    }
    int c;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (line->size() < kLineMax) line->push_back(static_cast<char>(c));
    }
    return any;
}

// The content of a line: up to a comment ("#" anywhere, "//" outside
// quotes), without its trailing blanks.
std::string content(const std::string& raw) {
    bool quoted = false;
    size_t end = raw.size();
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '#') {
            end = i;
            break;
        }
        if (c == '"') quoted = !quoted;
        if (!quoted && c == '/' && i + 1 < raw.size() && raw[i + 1] == '/') {
            end = i;
            break;
        }
    }
    while (end > 0 && (raw[end - 1] == ' ' || raw[end - 1] == '\t')) --end;
    return raw.substr(0, end);
}

std::vector<std::string> tokens(const std::string& line) {
    std::vector<std::string> t;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) t.push_back(line.substr(start, i - start));
    }
    return t;
}

std::string replace_localhost(std::string id) {
    if (id == str_LOCALHOST) return str_node_ID;
    size_t at = id.find('@');
    if (at != std::string::npos && id.compare(at + 1, std::string::npos, str_LOCALHOST) == 0)
        return id.substr(0, at + 1) + str_node_ID;
    return id;
}

// What one read builds: an ACL per class slot, OTHER and DEFAULT.
struct Reading {
    std::vector<aclc*> classes;  // by class id, owned until installed
    aclc* other_aclc = nullptr;
    aclc* dflt_aclc = nullptr;
    bool any = false;
    ~Reading() {
        for (aclc* a : classes)
            if (a != nullptr) free_acl_block(a);
        if (other_aclc != nullptr) free_acl_block(other_aclc);
        if (dflt_aclc != nullptr) free_acl_block(dflt_aclc);
    }
};

// Parses one entry line; the error index, or -1 when it reads.
int parse_entry(const std::string& line, aclc* into) {
    std::vector<std::string> t = tokens(line);
    if (t.size() < 2) return ERR_TOKENS;
    uint8_t utype = ID_NETWORK;
    std::string id = t[0];
    size_t colon = id.find(':');
    if (colon != std::string::npos) {
        std::string prefix = id.substr(0, colon);
        if (prefix == "unix" || prefix == "host") {
            utype = ID_NETWORK;
        } else if (prefix == "none") {
            utype = ID_MAPPED;
        } else {
            return ERR_USER_TYPE;
        }
        id = id.substr(colon + 1);
    }
    uint8_t otype;
    if (t[1] == "C") {
        otype = OBJ_CLASS;
    } else if (t[1] == "R") {
        otype = OBJ_RESOURCE;
    } else if (t[1] == "*") {
        otype = OBJ_BOTH;
    } else {
        return ERR_OBJECT;
    }
    uint32_t perms = 0;
    if (t.size() > 2) {
        for (char c : t[2]) {
            const Letter* l = nullptr;
            for (const Letter& x : kLetters)
                if (x.c == c) l = &x;
            if (l == nullptr || (perms & l->bits) != 0) return ERR_PERMISSION;
            perms |= l->bits;
        }
    }
    if (into == nullptr) return -1;  // a stanza that is not kept: syntax only
    id = replace_localhost(id);
    auto* e = static_cast<acle*>(monitord_malloc_clear(sizeof(acle)));
    e->perms = perms;
    e->otype = otype;
    e->utype = utype;
    if (utype == ID_NETWORK)
        e->flags = id == "*"                           ? MATCH_ANY
                   : id.find('@') == std::string::npos ? MATCH_HOST
                                                       : MATCH_FULL;
    e->user = monitord_strdup(id.c_str());
    append(into, e);
    return -1;
}

void acl_log_err(int index, const char* path, int number) {
    log_line(acl_err_msgs[index], path, number);
}

// Reads the input into `r`; the error index, or -1.
int read_acls(FILE* f, Reading* r, int* line_number) {
    r->classes.assign(rsrc_class_ctrl_ptrs != nullptr ? CDB_max_class_id + 1u : 0u, nullptr);
    std::string raw;
    bool in_stanza = false;
    aclc* current = nullptr;
    *line_number = 0;
    while (acl_fgets(&raw, f)) {
        ++*line_number;
        std::string line = content(raw);
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        if (line[0] != ' ' && line[0] != '\t') {
            std::string name = line.substr(0, line.find_first_of(" \t"));
            aclc** slot = nullptr;
            if (name == "OTHER") {
                slot = &r->other_aclc;
            } else if (name == "DEFAULT") {
                slot = &r->dflt_aclc;
            } else {
                uint16_t id = rsrc_class_ctrl_ptrs != nullptr ? cdbi_get_class_id(name.c_str())
                                                              : mccdb::kNoClass;
                if (id != mccdb::kNoClass && id < r->classes.size()) slot = &r->classes[id];
            }
            in_stanza = true;
            current = nullptr;
            if (slot == nullptr) continue;  // not a class: its entries are only checked
            if (*slot != nullptr) return ERR_DUPLICATE;
            current = *slot = new_acl();
            r->any = true;
            continue;
        }
        if (!in_stanza) return ERR_NO_STANZA;
        int rc = parse_entry(line, current);
        if (rc >= 0) return rc;
    }
    return r->any ? -1 : ERR_NO_ACLS;
}

void dump_acle(const acle* e) {
    tr_record_printf_1(kTraceComponent,
                       "    \t\tperms=0x%08x otype=0x%02x utype=0x%02x flags=0x%02x user=%s\n",
                       e->perms, e->otype, e->utype, e->flags, e->user);
}

void dump_one(const char* name, const aclc* a) {
    tr_record_printf_1(kTraceComponent, "acl: ACLs for class %s\n", name);
    for (int i = 0; a != nullptr && i < a->count; ++i) dump_acle(a->entries[i]);
}

void acl_replace_acls(Reading* r) {
    for (uint32_t id = 0; id < r->classes.size(); ++id) {
        rsrc_class_ctrl* c = rsrc_class_ctrl_ptrs[id];
        aclc* mine = r->classes[id];
        MCD_ASSERT(mine == nullptr || c != nullptr, id, 0, "ACL of a class slot without a class");
        if (c == nullptr) continue;
        aclc* old = c->acl;
        c->acl = take(mine != nullptr ? mine : r->other_aclc);
        acl_free_acl(old);
    }
    aclc* old = default_aclc;
    default_aclc = take(r->dflt_aclc);
    acl_free_acl(old);
    // The new blocks now live by their references.
    for (aclc*& a : r->classes)
        if (a != nullptr && a->refs > 0) a = nullptr;
    if (r->other_aclc != nullptr && r->other_aclc->refs > 0) r->other_aclc = nullptr;
    if (r->dflt_aclc != nullptr && r->dflt_aclc->refs > 0) r->dflt_aclc = nullptr;
}

}  // namespace

int acl_refresh(int mode) {
    FILE* f = nullptr;
    if (mode == 0) {
        for (const char* path : acl_file_paths) {
            f = std::fopen(path, "re");
            if (f != nullptr) break;
            if (errno != ENOENT) {
                acl_log_err(ERR_OPEN, acl_file_paths[0], errno);
                return 1;
            }
        }
    } else {
        dflt_acl_line_idx = 0;
        dflt_acl_max_line_count = 2;  // the error default set
    }
    Reading r;
    int number = 0;
    int rc = read_acls(f, &r, &number);
    if (f != nullptr) std::fclose(f);
    dflt_acl_line_idx = 0;
    dflt_acl_max_line_count = 3;
    if (rc >= 0) {
        acl_log_err(rc, acl_file_paths[0], number);
        MCD_TRACE(TRC_SEC, 1, "acl: refresh (mode %d) refused at line %d\n", mode, number);
        return 1;
    }
    acl_replace_acls(&r);
    MCD_TRACE(TRC_SEC, 1, "acl: ACLs %s\n", mode == 0 ? "read" : "set to the error default");
    if (MCD_TRC_ON(TRC_SEC, 2)) acl_dump();
    return 0;
}

void acl_dump() {
    for (uint32_t id = 0; rsrc_class_ctrl_ptrs != nullptr && id <= CDB_max_class_id; ++id) {
        const rsrc_class_ctrl* c = rsrc_class_ctrl_ptrs[id];
        if (c != nullptr && c->acl != nullptr) dump_one(c->name, c->acl);
    }
    if (default_aclc != nullptr) dump_one("DEFAULT", default_aclc);
}

namespace {

// The first entry of `a` that matches the client, or null.
const acle* match(const aclc* a, uint8_t wanted, const uint32_t* identity) {
    if (a == nullptr) return nullptr;
    const char* net = identity_network(identity);
    const char* host = net + identity[2];
    const char* mapped = identity_mapped(identity);
    const bool unauthenticated = std::strcmp(net, kUnauthenticated) == 0;
    for (int i = 0; i < a->count; ++i) {
        const acle* e = a->entries[i];
        if (e->utype != ID_NETWORK || (e->otype & wanted) == 0) continue;
        if (e->flags == MATCH_ANY ? !unauthenticated
                                  : std::strcmp(e->user, e->flags == MATCH_HOST ? host : net) == 0)
            return e;
    }
    if (mapped == nullptr) return nullptr;
    for (int i = 0; i < a->count; ++i) {
        const acle* e = a->entries[i];
        if (e->utype == ID_MAPPED && (e->otype & wanted) != 0 && std::strcmp(e->user, mapped) == 0)
            return e;
    }
    return nullptr;
}

}  // namespace

namespace {

constexpr uint32_t kGroupPacketOffsets = 56;  // a command group's packet offsets, 8 bytes apart
constexpr uint32_t kActionIdAt = 16;          // in an invoke-action packet

// The manager packet of command `slot`: in its own entry behind the group
// header, or, for a peer's command, inside the group as it came; null when
// it does not hold `need` bytes.
const uint8_t* cmd_packet(const ctb* c, uint32_t slot, uint32_t need) {
    const xcb* x = c->cmd_list;
    if (x == nullptr || slot >= c->slot_count) return nullptr;
    if (!(c->flags & kCtbPeerBody)) {
        if (slot + 1u >= x->used || x->e[slot + 1].len < need) return nullptr;
        return static_cast<const uint8_t*>(x->e[slot + 1].buf);
    }
    if (x->used == 0 || x->e[0].buf == nullptr) return nullptr;
    const auto* g = static_cast<const uint8_t*>(x->e[0].buf);
    const uint64_t at = kGroupPacketOffsets + 8ull * slot;
    if (at + 4 > x->e[0].len) return nullptr;
    const uint32_t off = qv::get_le32(g + at);
    return uint64_t{off} + need <= x->e[0].len ? g + off : nullptr;
}

}  // namespace

uint32_t cmd_action_permission(const ctb* c, uint32_t slot) {
    const rsrc_class_ctrl* rc =
        c->class_index <= CDB_max_class_id && rsrc_class_ctrl_ptrs != nullptr
            ? rsrc_class_ctrl_ptrs[c->class_index]
            : nullptr;
    const uint8_t* p = cmd_packet(c, slot, kActionIdAt + 4);
    if (rc == nullptr || p == nullptr) return 0;
    // The row tells a class action from a resource action: their ids are
    // numbered apart, so one id may name both.
    const uint16_t row = ctb_slot_row(c->slots[slot]);
    const bool of_class = row < kCmdTableRows && (cmd_vgf_funcs[row].code & 0x04000000u) != 0;
    const CdbAction* a =
        cdbi_get_action_by_id(c->class_index, qv::get_le32(p + kActionIdAt), of_class ? 'c' : 'r');
    // An action this node's database does not hold (a peer's newer one)
    // needs bits no entry has: it is refused.
    return a != nullptr ? a->permissions : 0;
}

int acl_check(const ctb* c, const void* rsrc_acl) {
    if (c->identity == nullptr) return 0;  // the daemon's own commands
    MCD_ASSERT(c->identity[1] == 1 && rsrc_acl == nullptr, c->identity[1], 0, "acl_check");
    // What each command needs; definition queries need nothing.
    SmallVec<uint32_t, 8> needed;
    for (uint32_t i = 0; i < c->slot_count; ++i) {
        const uint16_t row = ctb_slot_row(c->slots[i]);
        MCD_ASSERT(row < kCmdTableRows, row, i, "command row");
        const uint32_t word = cmd_vgf_funcs[row].permission;
        if (word == kPermDefinition) continue;
        needed.push_back(word == kPermAction ? cmd_action_permission(c, i) : word);
    }
    if (needed.empty()) return 0;
    const uint8_t wanted = (c->flags & kCtbClassCmd) ? OBJ_CLASS : OBJ_RESOURCE;
    const rsrc_class_ctrl* rc =
        c->class_index <= CDB_max_class_id && rsrc_class_ctrl_ptrs != nullptr
            ? rsrc_class_ctrl_ptrs[c->class_index]
            : nullptr;
    const aclc* lists[2] = {rc != nullptr ? rc->acl : nullptr, default_aclc};
    const acle* e = nullptr;
    for (const aclc* a : lists)
        if (e == nullptr) e = match(a, wanted, c->identity);
    if (MCD_TRC_ON(TRC_SEC, 3)) {
        if (rc != nullptr) dump_one(rc->name, rc->acl);
        dump_one("DEFAULT", default_aclc);
        tr_record_printf_1(kTraceComponent, "acl: %s matches %s\n", identity_network(c->identity),
                           e != nullptr ? e->user : "no entry");
    }
    if (e == nullptr) return 1;
    for (uint32_t bits : needed)
        if ((e->perms & bits) == 0) return 1;
    return 0;
}
