// Selection strings, event expressions and the command target: client texts
// are compiled by the common utilities' expression language against the
// class, through name callbacks that resolve every name and veto those the
// command may not use.  The selection a resource manager gets is never the
// client's text spliced into ours: the prefixes are built from the class
// and node facts (alloc_select_str_buf) and the client's part is either its
// whole text, which compiled on its own, or the expansion of the compiled
// expression.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "mcd_cdb.h"
#include "mcd_ereg.h"
#include "mcd_validate.h"

using namespace mccdb;

namespace {

// The number beside an entry is the message number passed to mcp_make_ced along with it. The last
// two entries are bases: compile_error ORs the expression compiler's own return code into them, so
// a return code of 5 from a selection becomes 0x60005.
enum : uint32_t {
    kErrNoNodeNumbers = 0x30011,    // 148
    kErrNoNodeIds = 0x30012,        // 149
    kErrNotNodeNumber = 0x30014,    // 68
    kErrNoClassName = 0x30018,      // 73
    kErrNoDattrName = 0x30020,      // 81
    kErrNoExpression = 0x30021,     // 82
    kErrNullRearm = 0x30022,        // 83
    kErrRearmOther = 0x30023,       // 84
    kErrNoResources = 0x3002F,      // 96
    kErrQuantumExpr = 0x30030,      // 97
    kErrQuantumRearm = 0x30031,     // 98
    kErrNoVariety = 0x30042,        // 139
    kErrNodeNameNotText = 0x30043,  // 143
    kSelectCompile = 0x60000,
    kExprCompile = 0x50000,
};

const rsrc_class_ctrl* cls(uint16_t index) { return rsrc_class_ctrl_ptrs[index]; }

// Types whose values have named fields; both name callbacks refuse a field name below an attribute
// of another type.
bool is_sd_type(uint32_t t) { return t == QV_SD_PTR || t == QV_SD_PTR_ARRAY; }

// Finds the attribute behind an id that validate_select_cb handed to the compiler earlier.
// NodeNameList is kept apart from the rsrc_pattrs table, so it needs its own case, and it exists
// only for a class that has a NodeIDs attribute. Null means the class has no such attribute.
const CdbPattr* rsrc_pattr_by_id(const rsrc_class_ctrl* c, uint32_t id) {
    if (id == kNodeNameListId) return c->nodeids_id >= 0 ? &c->node_name_list : nullptr;
    for (uint32_t i = 0; i < c->head.counts[kPattrRsrc]; ++i)
        if (c->rsrc_pattrs[i].attr_id == id) return &c->rsrc_pattrs[i];
    return nullptr;
}

// Turns variety ranges into a bit set with variety v at bit v - 1, so that sets can be intersected
// with a plain AND. Ranges are clipped to 1..64 to keep the shift in bounds: 2-4 gives 0xE, and
// 60-100 sets only bits 59 to 63. A null list gives 0.
uint64_t variety_set(const CdbVarietyList* list) {
    uint64_t set = 0;
    for (uint32_t i = 0; list != nullptr && i < list->count; ++i)
        for (uint32_t v = std::max<uint32_t>(list->ranges[i].first, 1);
             v <= std::min<uint32_t>(list->ranges[i].last, 64); ++v)
            set |= 1ull << (v - 1);
    return set;
}

// The compiler's error as the command's: its number ORed with `base`.
uint32_t compile_error(const char* locale, int rc, uint32_t base, ced** error) {
    // The error block belongs to the utilities library, so the command's error is built from it
    // before it is released. If no block can be had, *error is null and the returned number alone
    // reports the failure.
    cu_error_t* e = nullptr;
    if (cu_get_error_1(&e) == 0 && e != nullptr) {
        *error = mcp_make_ced_from_cu_error(locale, e);
        cu_rel_error_1(e);
    } else {
        *error = nullptr;
    }
    return static_cast<uint32_t>(rc) | base;
}

// ---- selection strings -----------------------------------------------------

struct SelectCb {
    uint16_t class_index;
    // Id of the first locator attribute named in the selection; later ones do not replace it. This
    // is the id the expression is probed for.
    uint32_t locator_ref = kCmdNone;
    uint32_t nnl_ref = kCmdNone;
    uint32_t first_id = kCmdNone;
    // Counts references to attributes other than the first, so a repeated one counts again. It
    // serves only to tell zero from nonzero: with a single attribute, an empty variety set is no
    // conflict.
    uint32_t further = 0;
    // Intersection of the variety sets of the attributes named so far; stays 0 when the class has
    // no variety above 1.
    uint64_t varieties = 0;
};

// Called by the expression compiler for a name it meets. A parent of 0xFFFFFFFF means an attribute
// name; otherwise the name is a field and parent is the attribute id returned earlier through
// out->id. A nonzero result vetoes the name: 1 unknown attribute, 2 parent without fields, 3
// unknown field, 4 attribute lacking the property bit 0x10.
int validate_select_cb(void* context, char* name, unsigned int, unsigned int parent,
                       cu_validate_data* out) {
    auto* x = static_cast<SelectCb*>(context);
    const rsrc_class_ctrl* c = cls(x->class_index);
    int rc = 0;
    if (parent == 0xFFFFFFFFu) {
        const CdbPattr* a = cdbi_get_pattr_p(x->class_index, name, 'p');
        if (a == nullptr) {
            rc = 1;
        } else if (!(a->props & 0x10)) {
            rc = 4;
        } else {
            const uint32_t id = a->attr_id;
            // NodeNameList stands for NodeIDs, whose values it names.
            uint32_t stand_in = id;
            // The locator test below uses the id of NodeIDs, but locator_ref records
            // NodeNameList's own id, since that is the id the compiled expression carries and the
            // probe must ask for.
            if (id == kNodeNameListId) {
                x->nnl_ref = kNodeNameListId;
                stand_in = static_cast<uint32_t>(c->nodeids_id);
            }
            if (x->locator_ref == kCmdNone && cdbi_attr_is_locator(x->class_index, stand_in))
                x->locator_ref = id;
            // Varieties matter only when the class has more than one. For example, a first
            // attribute in varieties 1-2 gives 0x3 and a second in variety 3 gives 0x4; their
            // intersection is 0, and mcp_validate_select then refuses the selection.
            if (c->highest_variety > 1) {
                const uint64_t set = variety_set(a->variety);
                if (x->first_id == kCmdNone) {
                    x->first_id = id;
                    x->varieties = set;
                } else if (id != x->first_id) {
                    ++x->further;
                    x->varieties &= set;
                }
            }
            out->type = static_cast<qv_data_type_t>(a->data_type);
            out->id = id;
        }
    } else {
        const CdbPattr* a = rsrc_pattr_by_id(c, parent);
        const int field = a != nullptr && a->sd != nullptr ? cdbi_get_sd_field_id(a->sd, name) : -1;
        if (a == nullptr || !is_sd_type(a->data_type)) {
            rc = 2;
        } else if (field < 0) {
            rc = 3;
        } else {
            out->type = static_cast<qv_data_type_t>(a->sd->elements[field].data_type);
            out->id = static_cast<uint32_t>(field);
        }
    }
    MCD_TRACE(TRC_MCP, 2,
              "mcp: select name \"%s\" parent 0x%x: rc %d type %u id 0x%x locator 0x%x nnl 0x%x "
              "first 0x%x further %u varieties 0x%016llx\n",
              name, parent, rc, rc == 0 ? static_cast<unsigned>(out->type) : 0u,
              rc == 0 ? out->id : 0u, x->locator_ref, x->nnl_ref, x->first_id, x->further,
              static_cast<unsigned long long>(x->varieties));
    return rc;
}

void trace_node_list(const NodeRangeList* list) {
    // Leaves before building the text, so that a long list costs nothing while the trace is off.
    if (!MCD_TRC_ON(TRC_MCP, 2)) return;
    std::string s;
    // Room for two full 32-bit numbers with the blank, the dash and the terminator, 23 bytes at
    // most.
    char part[32];
    for (uint32_t i = 0; list != nullptr && i < list->count; ++i) {
        std::snprintf(part, sizeof part, " %u-%u", list->r[i].first, list->r[i].last);
        s += part;
    }
    MCD_TRACE(TRC_MCP, 2, "mcp: selection node list %u:%s\n", list != nullptr ? list->count : 0,
              s.c_str());
}

// Copies the ranges into one block that the caller then owns. An empty set gives null rather than
// a list with count 0, and callers rely on that to tell that no node matched.
NodeRangeList* new_list(const std::vector<NodeRange>& ranges) {
    if (ranges.empty()) return nullptr;
    const auto n = static_cast<uint32_t>(ranges.size());
    auto* l = static_cast<NodeRangeList*>(monitord_malloc(node_range_list_bytes(n)));
    l->count = n;
    std::copy(ranges.begin(), ranges.end(), l->r);
    return l;
}

// Reads the first four bytes of a probe value, which hold either a node number or, for text
// values, the string's offset.
uint32_t first_u32(const qv_value_t& v) {
    uint32_t n;
    std::memcpy(&n, &v, sizeof n);
    return n;
}

// Highest node number the domain can hold, slots being indexed from 0. Without slots it is 0,
// which leaves the range 1..max empty for the loops that use it.
uint32_t domain_max(const DcfgDomain* d) { return d->number_slots == 0 ? 0 : d->number_slots - 1; }

}  // namespace

// Clips the probe's ranges of node numbers to 1..max and returns them as a node list, or null if
// nothing is left. Values come in pairs of first and last, in ascending order. With max 8, the
// pairs 0-2 and 6-20 become 1-2 and 6-8; as a complement, the pair 3-4 becomes 1-2 and 5-8.
NodeRangeList* make_node_list_from_node_numbers(const DcfgDomain* domain, const cu_probe_t* p) {
    const uint32_t max = domain_max(domain);
    const uint32_t ranges = p->count / 2;
    std::vector<NodeRange> out;
    auto add = [&](uint32_t lo, uint32_t hi) {
        if (lo <= hi) out.push_back({static_cast<uint16_t>(lo), static_cast<uint16_t>(hi)});
    };
    if (p->complement == 0) {
        for (uint32_t i = 0; i < ranges; ++i) {
            uint32_t lo = first_u32(p->values[2 * i]);
            const uint32_t hi = first_u32(p->values[2 * i + 1]);
            if (lo == 0) lo = 1;
            // Since the ranges ascend, later ones lie beyond max as well.
            if (lo > max) break;
            add(lo, std::min(hi, max));
            if (hi >= max) break;
        }
    } else {
        // The ranges are those excluded, ascending.
        uint32_t next = 1;
        // next is the lowest number not yet settled. The gap before an excluded range goes to the
        // list, then next moves past the range; what remains after the last one is added below the
        // loop.
        for (uint32_t i = 0; i < ranges && next <= max; ++i) {
            const uint32_t lo = first_u32(p->values[2 * i]);
            const uint32_t hi = first_u32(p->values[2 * i + 1]);
            if (lo > next) add(next, std::min(lo - 1, max));
            if (hi >= next) next = hi + 1;
            // For an open-ended exclusion hi + 1 wraps to 0, which would start again from the
            // lowest number. Moving next past max ends the loop and suppresses the final range.
            if (hi == 0xFFFFFFFFu) next = max + 1;
        }
        if (next <= max) add(next, max);
    }
    return new_list(out);
}

// Rewrites a probe of 64-bit node ids in place as one of node numbers, so that
// make_node_list_from_node_numbers can read it. The complement mark is left as it was and still
// applies to the numbers. Returns -1, with the probe untouched, if no id belongs to a known node.
int convert_probe_results(const DcfgDomain* domain, cu_probe_t* p) {
    // The numbers are collected apart because the probe's values are overwritten only after all
    // ids have been read.
    std::vector<uint16_t> numbers;
    for (uint32_t i = 0; i + 1 < p->count; i += 2) {
        const uint64_t lo = p->values[i].val_uint64, hi = p->values[i + 1].val_uint64;
        // Ids are looked up one by one, so only pairs holding a single id or two adjacent ones are
        // taken; wider or reversed pairs are passed over.
        if (hi < lo || hi - lo > 1) continue;
        for (uint64_t id = lo;; ++id) {
            const uint16_t n = get_node_num_from_ID(domain, static_cast<uint32_t>(id),
                                                    static_cast<uint32_t>(id >> 32));
            if (n != 0xFFFF) numbers.push_back(n);
            // Tested at the end of the body rather than in the loop header, because with hi at the
            // largest 64-bit value id <= hi would never become false.
            if (id == hi) break;
        }
    }
    if (numbers.empty()) return -1;
    // Ids need not follow the order of node numbers, so the numbers are sorted and freed of
    // duplicates before runs are formed. Numbers 3, 4, 5 and 9 are written back as the values 3,
    // 5, 9, 9 with count 4.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    // The ranges of consecutive numbers fit where the ids were: there are
    // never more of them than ids, nor than id pairs.
    uint32_t used = 0;
    for (size_t i = 0; i < numbers.size();) {
        size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
        MCD_ASSERT(used + 2 <= p->count, used, p->count, "converted probe ranges");
        // The whole value is cleared first, so no half of the former 64-bit id stays beside the
        // 32-bit number.
        p->values[used] = {};
        p->values[used + 1] = {};
        p->values[used].val_uint32 = numbers[i];
        p->values[used + 1].val_uint32 = numbers[j];
        used += 2;
        i = j + 1;
    }
    p->count = used;
    p->data_type = QV_UINT32_ARRAY;
    return 0;
}

// Resolves node group and node names to a node list. The names come from the probe p if it is
// given, otherwise from count names in the command at names_at. An unknown name in a command ends
// the work with null and is reported through bad_name; in a probe it is skipped, and null is
// returned when no name was known.
NodeRangeList* mcp_make_node_list_from_node_names(const DcfgDomain* domain, const cu_probe_t* p,
                                                  const CmdView* cmd, uint32_t count,
                                                  uint64_t names_at, const char** bad_name) {
    if (bad_name != nullptr) *bad_name = nullptr;
    if (domain == nullptr || domain->number_slots == 0) return nullptr;
    const uint32_t max = domain_max(domain);
    // One bit per node number: overlapping groups and repeated names merge by themselves, and the
    // ranges come out in ascending order.
    std::vector<bool> bits(max + 1, false);
    bool any = false;
    const uint32_t n = p != nullptr ? p->count : count;
    for (uint32_t i = 0; i < n; ++i) {
        const char* name;
        if (p != nullptr) {
            // Text values of a probe are offsets counted from the address of its count field, not
            // from the start of the structure.
            name = reinterpret_cast<const char*>(&p->count) + first_u32(p->values[i]);
        } else {
            name = cmd->name(names_at, i);
        }
        bool added = false;
        if (name != nullptr) {
            DcfgNodeGroup gk{nullptr, name, 0, nullptr};
            // k goes in pointing to a search key on the stack and, when rst_find returns 1, comes
            // back pointing to the stored entry.
            void* k = &gk;
            if (rst_find(const_cast<McdRst*>(&domain->groups), &k) == 1) {
                auto* g = static_cast<DcfgNodeGroup*>(k);
                for (uint32_t m = 0; m < g->count; ++m) {
                    if (g->members[m] == nullptr) continue;
                    const uint32_t num = g->members[m]->node_number;
                    MCD_ASSERT(num <= max, num, max, "node group member number");
                    if (!bits[num]) bits[num] = added = true;
                }
            }
            if (!added) {
                NodeNameBlock nk{const_cast<char*>(name), 0};
                k = &nk;
                if (rst_find(const_cast<McdRst*>(&domain->names), &k) == 1) {
                    const auto* node =
                        reinterpret_cast<const DcfgNode*>(static_cast<NodeNameBlock*>(k)->w);
                    if (node != nullptr && node->node_number <= max) {
                        bits[node->node_number] = true;
                        added = true;
                    }
                }
            }
        }
        if (!added && p == nullptr) {
            if (bad_name != nullptr) *bad_name = name;
            return nullptr;
        }
        any = any || added;
    }
    if (!any) return nullptr;
    // The complement is taken over configured nodes only. Simply flipping the bits would also
    // select numbers whose slot in by_number is empty.
    if (p != nullptr && p->complement != 0)
        for (uint32_t num = 1; num <= max; ++num)
            bits[num] = !bits[num] && num < domain->number_slots && domain->by_number != nullptr &&
                        domain->by_number[num] != nullptr;
    std::vector<NodeRange> out;
    for (uint32_t num = 1; num <= max; ++num) {
        if (!bits[num]) continue;
        // Joins neighbouring bits into one range, so bits 2, 3 and 5 give 2-3 and 5-5. Continuing
        // from last avoids visiting the run's members again.
        uint32_t last = num;
        while (last + 1 <= max && bits[last + 1]) ++last;
        out.push_back({static_cast<uint16_t>(num), static_cast<uint16_t>(last)});
        num = last;
    }
    return new_list(out);
}

// Compiles the client's selection, derives from its locator conditions the nodes to address, and
// builds the string for the resource manager. Both outputs are null whenever an error number is
// returned. On success a null node_list means that no nodes were derived from the selection, while
// a list with count 0 means no node at all.
uint32_t mcp_validate_select(const lccb* s, const char* selection, const ValidationContext* vc,
                             char** rm_select, NodeRangeList** node_list, ced** error) {
    *rm_select = nullptr;
    *node_list = nullptr;
    *error = nullptr;
    const rsrc_class_ctrl* c = cls(vc->class_index);
    SelectCb x;
    x.class_index = vc->class_index;
    cu_expr_t* compiled = nullptr;
    cu_probe_t* probe = nullptr;
    // Common exit: frees the compiled expression and the probe, then passes the number through.
    // The outputs must therefore be finished before it is called.
    auto done = [&](uint32_t number) {
        cu_free_expr_1(compiled, &monitord_mem_funcs);
        monitord_free(probe);
        return number;
    };
    // An empty text selects as much as none.
    if (selection != nullptr && *selection == '\0') selection = nullptr;
    if (selection != nullptr) {
        const int crc = cu_comp_expr_1(selection, CU_EXPR_KEEP, validate_select_cb, &x, &compiled,
                                       &monitord_mem_funcs);
        if (crc != 0) return done(compile_error(s->msg_locale, crc, kSelectCompile, error));
        if (x.further != 0 && x.varieties == 0) {
            *error = mcp_make_ced(s->msg_locale, 139, "s", selection);
            return done(kErrNoVariety);
        }
    }
    DcfgDomain* domain = s->domain;
    // A locator reference implies that a selection was compiled, so compiled is set here. Without
    // a domain there are no nodes to map to, and node_list stays null.
    if (x.locator_ref != kCmdNone && domain != nullptr) {
        const int prc = cu_probe_expr_1(compiled, 1, x.locator_ref, &probe, &monitord_mem_funcs);
        MCD_ASSERT(prc == 0, static_cast<uint32_t>(prc), x.locator_ref, "cu_probe_expr_1");
        // No values means the expression does not confine the locator to particular nodes, so no
        // node list is made.
        if (probe != nullptr && probe->count != 0) {
            // The type is checked against the table's size before it is used as an index; an
            // unknown type gets base 0 and fails the comparisons below.
            const uint32_t base =
                probe->data_type < QV_DATA_TYPE_COUNT ? cu_dtc_base_types_1[probe->data_type] : 0;
            if (x.locator_ref == kNodeNameListId) {
                if (base != QV_CHAR_PTR) {
                    *error = mcp_make_ced(s->msg_locale, 143, "s", selection);
                    return done(kErrNodeNameNotText);
                }
                *node_list =
                    mcp_make_node_list_from_node_names(domain, probe, nullptr, 0, 0, nullptr);
                // No name known: an empty list, the command goes to no node.
                if (*node_list == nullptr)
                    *node_list = static_cast<NodeRangeList*>(
                        monitord_malloc_clear(node_range_list_bytes(0)));
            } else {
                uint32_t b = base;
                // 64-bit locators hold node ids. Once converted, the probe holds node numbers and
                // goes through the same steps as a 32-bit locator.
                if (b == QV_UINT64) {
                    if (convert_probe_results(domain, probe) != 0) {
                        *error = mcp_make_ced(s->msg_locale, 149, "s", selection);
                        return done(kErrNoNodeIds);
                    }
                    b = QV_UINT32;
                }
                if (b != QV_UINT32) {
                    *error = mcp_make_ced(s->msg_locale, 68, "s", selection);
                    return done(kErrNotNodeNumber);
                }
                *node_list = make_node_list_from_node_numbers(domain, probe);
                if (*node_list == nullptr) {
                    const int max = static_cast<int>(domain_max(domain));
                    *error = mcp_make_ced(s->msg_locale, 148, "iis", max, max, selection);
                    return done(kErrNoNodeNumbers);
                }
            }
            trace_node_list(*node_list);
        }
    }
    const uint32_t scope = s->flags & kLccbScopes;
    const CdbPattr* locator = nullptr;
    // The locator is handed on only in local scope, or in DM scope for a class with property
    // 0x8000, and then only if routing flag 0x2000 is set and the class names a locator. With it a
    // selection string is built even when the client gave none.
    if (((scope & kLccbScopeLocal) ||
         ((scope & kLccbScopeDM) && (static_cast<uint16_t>(c->head.props) & 0x8000))) &&
        (vc->flags & 0x2000) && c->head.locator != 0xFFFF)
        locator = rsrc_pattr_by_id(c, c->head.locator);
    if (selection != nullptr || locator != nullptr) {
        // A selection naming NodeNameList is passed in compiled form for expansion; otherwise the
        // client's text goes in whole. The compiled form is needed until alloc_select_str_buf
        // returns, which is why it is freed only by done.
        const bool nnl = x.nnl_ref == kNodeNameListId;
        *rm_select = alloc_select_str_buf(
            domain, nnl ? static_cast<const void*>(compiled) : static_cast<const void*>(selection),
            nnl ? kCompiledSelection : 0, c, locator, x.varieties, c->highest_variety);
    }
    return done(0);
}

// ---- event expressions -------------------------------------------------------

namespace {

struct ExprCb {
    uint16_t class_index;
    char kind;  // 'd' or 'D'
    // The one attribute the expression refers to, set by the callback and read by
    // mcp_validate_exprs after compiling. It must be null before a new text is compiled.
    const CdbDattr* attr = nullptr;
};

// Resolves event expression names. An attribute may carry a suffix: @P gives flag 1, @R gives 2,
// and @PR or @RP gives 3. These flags, not the attribute id, go into out->id, so a field is looked
// up through the attribute remembered in the context rather than through parent. A nonzero result
// vetoes the name.
int mcp_validate_name_cb(void* context, char* name, unsigned int length, unsigned int parent,
                         cu_validate_data* out) {
    auto* x = static_cast<ExprCb*>(context);
    int rc = 0;
    if (parent == 0xFFFFFFFFu) {
        std::string bare(name, length);
        uint32_t suffix = 0;
        const size_t at = bare.find('@');
        if (at != std::string::npos) {
            const std::string letters = bare.substr(at + 1);
            bare.resize(at);
            auto flag = [](char ch) { return ch == 'P' ? 1u : ch == 'R' ? 2u : 0u; };
            if (letters.empty()) {
                rc = 2;
            } else if (flag(letters[0]) == 0) {
                // The order of the tests decides the result: an unknown first letter gives 1, @PP
                // or @PX gives 3 because the two flags do not add up to both bits, and @PRP gives
                // 4 for being too long.
                rc = 1;
            } else if (letters.size() >= 2 && (flag(letters[1]) | flag(letters[0])) != 3) {
                rc = 3;
            } else if (letters.size() > 2) {
                rc = 4;
            } else {
                suffix = flag(letters[0]) | (letters.size() == 2 ? flag(letters[1]) : 0);
            }
        }
        const CdbDattr* a =
            rc == 0 ? cdbi_get_dattr_p(x->class_index, bare.c_str(), x->kind) : nullptr;
        if (rc == 0 && a == nullptr) {
            rc = 5;
        } else if (rc == 0 && x->attr != nullptr && (x->attr != a || x->attr->var_type == 3)) {
            // One attribute per expression; a quantum one only once.
            rc = 6;
        } else if (rc == 0) {
            x->attr = a;
            // A quantum attribute has no value of its own to compare, so it is presented to the
            // compiler as a plain integer.
            out->type = a->var_type == 3 ? QV_INT32 : static_cast<qv_data_type_t>(a->data_type);
            out->id = suffix;
        }
    } else {
        const int field = x->attr != nullptr && x->attr->sd != nullptr
                              ? cdbi_get_sd_field_id(x->attr->sd, name)
                              : -1;
        if (x->attr == nullptr) {
            rc = 7;
        } else if (!is_sd_type(x->attr->data_type)) {
            rc = 8;
        } else if (field < 0) {
            rc = 9;
        } else {
            out->type = static_cast<qv_data_type_t>(x->attr->sd->elements[field].data_type);
            out->id = static_cast<uint32_t>(field);
        }
    }
    MCD_TRACE(TRC_MCP, 2,
              "mcp: expression name \"%s\" parent 0x%x: rc %d type %u flags %u class %u kind %c "
              "attribute 0x%x\n",
              name, parent, rc, rc == 0 ? static_cast<unsigned>(out->type) : 0u,
              rc == 0 ? out->id : 0u, x->class_index, x->kind,
              x->attr != nullptr ? x->attr->attr_id : 0xFFFFFFFFu);
    return rc;
}

// Copies the text into memory the caller owns. The length counts the terminator, so "abc" gives 4,
// and is capped at 0xFFFF because a plain narrowing would turn 65536 into 0.
char* copy_text(const char* text, uint16_t* length) {
    const size_t n = std::strlen(text) + 1;
    *length = static_cast<uint16_t>(std::min<size_t>(n, 0xFFFF));
    auto* p = static_cast<char*>(monitord_malloc(n));
    std::memcpy(p, text, n);
    return p;
}

}  // namespace

// Checks a registration's expression and optional rearm expression, then stores copies and the
// attribute id in reg, whose class_index and expr_kind must already be set. Returns 0 or the error
// number, with the details in *error.
uint32_t mcp_validate_exprs(const char* locale, const CmdView& cmd, uint32_t expr_off,
                            uint32_t rearm_off, RegisterData* reg, ced** error) {
    *error = nullptr;
    const char* expr = nullptr;
    const char* rearm = nullptr;
    // The offsets were checked whole by the caller; an offset outside is
    // the protocol error there.
    cmd.text(expr_off, &expr);
    cmd.text(rearm_off, &rearm);
    if (expr == nullptr || *expr == '\0') {
        *error = mcp_make_ced(locale, 82, "");
        return kErrNoExpression;
    }
    ExprCb x{reg->class_index, static_cast<char>(reg->expr_kind)};
    cu_expr_t* compiled = nullptr;
    int crc = cu_comp_expr_1(expr, CU_EXPR_KEEP | CU_EXPR_EVENT, mcp_validate_name_cb, &x,
                             &compiled, &monitord_mem_funcs);
    if (crc != 0) return compile_error(locale, crc, kExprCompile, error);
    unsigned int ops = 0, refs = 0, lits = 0;
    const int prc = cu_get_expr_props_1(compiled, &ops, &refs, &lits);
    MCD_ASSERT(prc == 0, static_cast<uint32_t>(prc), 0, "cu_get_expr_props_1");
    cu_free_expr_1(compiled, &monitord_mem_funcs);
    // A text made of literals alone can compile without the callback ever seeing an attribute, and
    // such an expression has nothing to be registered for.
    if (x.attr == nullptr) {
        *error = mcp_make_ced(locale, 81, "s", expr);
        return kErrNoDattrName;
    }
    const CdbDattr* attr = x.attr;
    const bool quantum = attr->var_type == 3;
    // A quantum attribute may only stand by itself: no operator, one reference, no literal.
    if (quantum && !(ops == 0 && refs == 1 && lits == 0)) {
        *error = mcp_make_ced(locale, 97, "s", expr);
        return kErrQuantumExpr;
    }
    // From here on reg holds the copy, even when a rearm check below returns an error, so its
    // owner has to release it in that case too.
    reg->expr = copy_text(expr, &reg->expr_len);
    reg->attr_id = attr->attr_id;
    if (rearm == nullptr) return 0;
    // An absent rearm is fine for all attributes, but an empty one is accepted only beside a
    // quantum attribute, which takes no rearm anyway.
    if (*rearm == '\0') {
        if (quantum) return 0;
        *error = mcp_make_ced(locale, 83, "");
        return kErrNullRearm;
    }
    if (quantum) {
        *error = mcp_make_ced(locale, 98, "s", rearm);
        return kErrQuantumRearm;
    }
    // Forgets the first expression's attribute. Otherwise the callback would veto a different
    // attribute as a second one, and the client would get a compile error instead of message 84
    // naming both.
    x.attr = nullptr;
    // Only the verdict and the attribute are wanted, so no compiled form is requested.
    crc = cu_comp_expr_1(rearm, CU_EXPR_KEEP | CU_EXPR_EVENT, mcp_validate_name_cb, &x, nullptr,
                         &monitord_mem_funcs);
    if (crc != 0) return compile_error(locale, crc, kExprCompile, error);
    if (x.attr == nullptr) {
        *error = mcp_make_ced(locale, 81, "s", rearm);
        return kErrNoDattrName;
    }
    if (x.attr != attr) {
        *error = mcp_make_ced(locale, 84, "ss", attr->name, x.attr->name);
        return kErrRearmOther;
    }
    reg->rearm = copy_text(rearm, &reg->rearm_len);
    return 0;
}

// A registration's expression, compiled again with the resolver that
// validated it (the registration keeps it for its evaluations).
cu_expr_t* mcp_compile_event_expr(uint16_t class_index, char kind, const char* text) {
    // Starts with no attribute remembered, so the callback's rules apply to this text alone. The
    // caller owns the result; on failure it gets null and no error details.
    ExprCb x{class_index, kind};
    cu_expr_t* compiled = nullptr;
    const int crc = cu_comp_expr_1(text, CU_EXPR_EVENT, mcp_validate_name_cb, &x, &compiled,
                                   &monitord_mem_funcs);
    return crc == 0 ? compiled : nullptr;
}

// ---- the command target -----------------------------------------------------

uint32_t mcp_val_cmd_target(lccb* s, const uint8_t* command, ValidationContext* vc,
                            char** rm_select, const char** client_select, NodeRangeList** node_list,
                            ced** error) {
    const CmdView v(command);
    const uint32_t code = qv::get_le32(command + 4);
    *error = nullptr;
    if (rm_select != nullptr) *rm_select = nullptr;
    if (client_select != nullptr) *client_select = nullptr;
    *node_list = nullptr;
    if (code & (0x08000000u | 0x04000000u)) {
        const char* name;
        const char* selection = nullptr;
        if (!v.text_at(32, &name) || ((code & 0x08000000u) && !v.text_at(36, &selection)))
            return mcp_protocol_error(error, command, "class name or selection outside");
        if (name == nullptr || *name == '\0') {
            *error = mcp_make_ced(s->msg_locale, 73, "");
            return kErrNoClassName;
        }
        const uint16_t index = cdbi_get_class_id(name);
        if (index == kNoClass) {
            *error = mcp_make_ced(s->msg_locale, 51, "s", name);
            return 0x30002;
        }
        uint32_t flags = 0;
        if (uint32_t rc = mcp_get_routing_type(s, index, &flags, error)) return rc;
        *vc = {index, flags};
        // A class command is done once the class is known. With both bits set this return wins,
        // and the selection text, though checked for its bounds, is not compiled.
        if (code & 0x04000000u) return 0;
        const rsrc_class_ctrl* c = cls(index);
        if (!(static_cast<uint16_t>(c->head.props) & 0x0002)) {
            *error = mcp_make_ced(s->msg_locale, 96, "s", c->name);
            return kErrNoResources;
        }
        if (client_select != nullptr) *client_select = selection;
        char* rm = nullptr;
        // Needs vc filled in above, since the class index drives name lookup and the flags decide
        // on the locator. On failure rm is still null, so nothing has to be freed.
        if (uint32_t rc = mcp_validate_select(s, selection, vc, &rm, node_list, error)) return rc;
        // A selection command always carries a selection.
        if (rm == nullptr) rm = static_cast<char*>(monitord_malloc_clear(1));
        if (rm_select != nullptr) {
            *rm_select = rm;
        } else {
            monitord_free(rm);
        }
        return 0;
    }
    // Computed in 64 bits and checked before the copy, so a short command is refused without
    // reading past its end.
    if (32ull + sizeof(qv_resource_handle_t) > v.length())
        return mcp_protocol_error(error, command, "resource handle outside");
    qv_resource_handle_t h;
    // Copied out because the handle's place in the command buffer need not suit its alignment.
    std::memcpy(&h, command + 32, sizeof h);
    uint16_t class_id;
    if (uint32_t rc = check_resource_handle(&h, &class_id, error, s->msg_locale, s->domain))
        return rc;
    uint32_t flags = 0;
    if (uint32_t rc = mcp_get_routing_type(s, class_id, &flags, error)) return rc;
    *vc = {class_id, flags};
    return 0;
}
