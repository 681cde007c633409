// Error lists, composite errors, error maps and the forms errors travel in.
#include "rmf/RMErrorList.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "resclient/mc_client.h"
#include "rmf/RMErrors.h"

namespace telk_rmf {

namespace {

// A new error object from parts the caller keeps (texts and inserts copied).
cu_error_t* MakeError(int code, const char* ffdc, const char* catalogue, int set, int number,
                      const char* text, cu_error_arg_t* args, unsigned count,
                      const char* function) {
    // The struct on the stack only borrows the caller's pointers. The const_casts are there
    // because its text fields are plain char pointers; the object handed out is the duplicate made
    // below.
    cu_error_t e{};
    e.cu_error_id = code;
    e.cu_ffdc_id = const_cast<char*>(ffdc);
    e.cu_msg_cat = const_cast<char*>(catalogue);
    e.cu_msg_set = set;
    e.cu_msg_num = number;
    e.cu_msg_default = const_cast<char*>(text);
    e.cu_arg_cnt = count;
    e.cu_args = args;
    cu_error_t* out = nullptr;
    // Duplicating gives a heap object that outlives the caller's strings and vectors and can later
    // go to cu_rel_error_1. A nonzero status and a null result both count as failure.
    if (cu_dup_error_1(&e, &out) != 0 || out == nullptr)
        throw RMOperError(function, __LINE__, __FILE_NAME__, "malloc", errno);
    return out;
}

// Null in gives null out without an exception, so a list can hold an entry that has an identity
// but no error. The function name is used only in the exception thrown when copying fails.
cu_error_t* Duplicate(const cu_error_t* error, const char* function) {
    cu_error_t* out = nullptr;
    if (error == nullptr) return nullptr;
    if (cu_dup_error_1(error, &out) != 0 || out == nullptr)
        throw RMOperError(function, __LINE__, __FILE_NAME__, "malloc", errno);
    return out;
}

// Positional references %N$ move up by `offset`; any other % sequence stays.
void Renumber(const char* text, unsigned offset, std::string& out) {
    // Example with offset 2: "%1$s of 5%%" becomes "%3$s of 5%%". A plain "%d" is copied
    // unchanged.
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c != '%') {
            out += *c;
            continue;
        }
        // Both characters of an escaped percent are consumed together; otherwise the second one
        // could be taken for the start of a reference such as %1$.
        if (c[1] == '%') {
            out += "%%";
            ++c;
            continue;
        }
        const char* d = c + 1;
        unsigned n = 0;
        // The bound on n keeps the number from overflowing. After at most six digits the loop
        // stops, and if no '$' follows, the sequence is copied as ordinary text.
        while (std::isdigit(static_cast<unsigned char>(*d)) && n < 100000)
            n = n * 10 + unsigned(*d++ - '0');
        if (d > c + 1 && *d == '$') {
            out += "%" + std::to_string(n + offset) + "$";
            // c is left on the '$', which the loop increment then steps over. The conversion
            // letters after it are copied as normal characters.
            c = d;
        } else {
            out += '%';
        }
    }
}

// Storage behind the void pointer of RMErrorList. Slots from count up to entries.size() are blank
// spares, so code that walks the list must stop at count and not at the end of the vector.
struct ListData {
    std::vector<RMErrorListEntry> entries;  // `size()` is the capacity
    unsigned count = 0;
};

ListData& Data(void* p) { return *static_cast<ListData*>(p); }

// Frees what one slot owns and blanks it for reuse. nodeIdentity holds either a number or a name,
// so the name may be freed only when identityType is 2.
void Release(RMErrorListEntry& e) {
    cu_rel_error_1(e.pError);
    if (e.identityType == 2) std::free(e.nodeIdentity.pName);
    e = RMErrorListEntry{};
}

}  // namespace

// Joins the messages of all entries into one default text, one after the other, and appends their
// inserts to one array in the same order. For example, "%1$s failed" and "rc %1$d" with one insert
// each become "%1$s failed", newline, "rc %2$d", newline, with two inserts. The entries and their
// errors are only read here and stay with the caller.
void RMConcatErrors(cu_error_t** out, unsigned int code, const char* ffdcId, char* locale,
                    unsigned int count, RMErrorListEntry* entries) {
    std::string text;
    std::vector<cu_error_arg_t> args;
    for (unsigned i = 0; i < count; ++i) {
        const RMErrorListEntry& entry = entries[i];
        const cu_error_t* e = entry.pError;
        // An entry without an error adds neither text nor inserts, not even its node prefix.
        if (e == nullptr) continue;
        const char* message = e->cu_msg_default != nullptr ? e->cu_msg_default : "";
        // Without a locale the default text is used and no catalogue is consulted. The default is
        // also handed to cu_get_msg_1 as its fallback argument.
        if (locale != nullptr && e->cu_msg_cat != nullptr)
            message = cu_get_msg_1(e->cu_msg_cat, e->cu_msg_set, e->cu_msg_num, message);
        // Number -1 means that no node is known, so no prefix is written. The width of four lines
        // up the messages: node 7 gives "Node    7: ".
        if (entry.identityType == 1 && entry.nodeIdentity.number != -1) {
            char prefix[32];
            std::snprintf(prefix, sizeof prefix, "Node %4d: ", entry.nodeIdentity.number);
            text += prefix;
        } else if (entry.identityType == 2 && entry.nodeIdentity.pName != nullptr) {
            text += entry.nodeIdentity.pName;
            text += ": ";
        }
        // The offset is the number of inserts gathered so far, so this has to run before the
        // inserts of this error are added to args.
        Renumber(message, unsigned(args.size()), text);
        if (text.empty() || text.back() != '\n') text += '\n';
        args.insert(args.end(), e->cu_args, e->cu_args + e->cu_arg_cnt);
    }
    *out = MakeError(int(code), ffdcId, "dummy", 1, 1, text.c_str(), args.data(),
                     unsigned(args.size()), "RMConcatErrors");
}

// Variadic form that builds an entry array and passes it to the array form. Unlike that form it
// consumes the errors: each one passed in is released once the composite exists.
void RMConcatErrors(cu_error_t** out, unsigned int code, const char* ffdcId, char* locale,
                    unsigned int kind, unsigned int count, ...) {
    std::vector<RMErrorListEntry> entries(count);
    va_list ap;
    va_start(ap, count);
    for (RMErrorListEntry& e : entries) {
        // The low two bits of kind fix the argument layout. With 1 each error is preceded by an
        // int, with 2 by a name, and otherwise the errors stand alone. A caller whose arguments do
        // not follow this order makes va_arg read the wrong types.
        if ((kind & 3) == 1) {
            e.identityType = 1;
            e.nodeIdentity.number = va_arg(ap, int);
        } else if ((kind & 3) == 2) {
            e.identityType = 2;
            e.nodeIdentity.pName = va_arg(ap, char*);
        }
        e.pError = va_arg(ap, cu_error_t*);
    }
    va_end(ap);
    RMConcatErrors(out, code, ffdcId, locale, count, entries.data());
    for (RMErrorListEntry& e : entries) cu_rel_error_1(e.pError);
}

// Form for a bare array of errors without node identity. The entries keep identityType 0, so no
// prefix appears. The errors are released afterwards and the pointers in the caller's array must
// not be used again.
void RMConcatErrors(cu_error_t** out, unsigned int code, const char* ffdcId, char* locale,
                    unsigned int count, cu_error_t** errors) {
    std::vector<RMErrorListEntry> entries(count);
    for (unsigned i = 0; i < count; ++i) entries[i].pError = errors[i];
    RMConcatErrors(out, code, ffdcId, locale, count, entries.data());
    for (unsigned i = 0; i < count; ++i) cu_rel_error_1(errors[i]);
}

// Reads a return code out of an error whose first insert is the string name and whose second is an
// int. With inserts ("abc", 28) and name "abc" the result is 28. Anything else gives -1, which
// cannot be told apart from a stored code of -1.
int RMGetReturnCode(cu_error_t* error, char* name) {
    if (error == nullptr || error->cu_arg_cnt < 2 || name == nullptr) return -1;
    const cu_error_arg_t& first = error->cu_args[0];
    const cu_error_arg_t& second = error->cu_args[1];
    if (first.cu_arg_type != CU_ERROR_ARG_CHAR_STR ||
        first.cu_arg_value.cu_arg_char_str == nullptr ||
        std::strcmp(first.cu_arg_value.cu_arg_char_str, name) != 0 ||
        second.cu_arg_type != CU_ERROR_ARG_INT)
        return -1;
    return second.cu_arg_value.cu_arg_int;
}

// ---- the list ------------------------------------------------------------------

RMErrorList::RMErrorList(unsigned int capacity) : pItsDataInt(nullptr) {
    // The slots are created up front while count stays 0, so a new list is empty whatever its
    // capacity. Capacity 0 is allowed, as append grows the vector on demand.
    try {
        auto* d = new ListData;
        d->entries.resize(capacity);
        pItsDataInt = d;
    } catch (const std::bad_alloc&) {
        throw RMOperError("RMErrorList::RMErrorList", __LINE__, __FILE_NAME__, "malloc", ENOMEM);
    }
}

RMErrorList::~RMErrorList() {
    // The entries hold raw pointers that the vector does not free, so they must be released before
    // the storage goes. The delete works through ListData because a void pointer would not run the
    // vector's destructor.
    emptyList();
    delete &Data(pItsDataInt);
}

// Common end of the add, copy and move methods. It takes over the error pointer as it is but makes
// its own copy of the name, so callers must duplicate the error first if they want to keep theirs.
void RMErrorList::append(unsigned int identityType, int node, const char* name, cu_error_t* error) {
    ListData& d = Data(pItsDataInt);
    if (d.count == d.entries.size()) {
        try {
            // Doubling keeps repeated appends cheap, and the special case is needed because
            // doubling 0 stays 0. Capacity runs 0, 8, 16, 32. Resizing may move the slots, so the
            // reference to the new slot is taken only afterwards.
            d.entries.resize(d.entries.empty() ? 8 : d.entries.size() * 2);
        } catch (const std::bad_alloc&) {
            throw RMOperError("RMErrorList::addError", __LINE__, __FILE_NAME__, "realloc", ENOMEM);
        }
    }
    RMErrorListEntry& e = d.entries[d.count];
    e.identityType = identityType;
    if (identityType == 1) e.nodeIdentity.number = node;
    if (identityType == 2) e.nodeIdentity.pName = name ? strdup(name) : nullptr;
    e.pError = error;
    ++d.count;
}

// The three addError forms store a duplicate and leave the caller's error alone. They differ in
// the identity recorded: none, a node number or a node name. A null error still takes a slot and
// is counted by getNumErrors.
void RMErrorList::addError(cu_error_t* error) {
    append(0, 0, nullptr, Duplicate(error, "RMErrorList::addError"));
}
void RMErrorList::addError(int node, cu_error_t* error) {
    append(1, node, nullptr, Duplicate(error, "RMErrorList::addError"));
}
void RMErrorList::addError(char* name, cu_error_t* error) {
    append(2, 0, name, Duplicate(error, "RMErrorList::addError"));
}

// Appends duplicates of all entries and leaves the other list as it was. It must be a different
// list, because the loop bound is its live count, which would grow along with the appends.
void RMErrorList::copyErrors(RMErrorList* other) {
    ListData& o = Data(other->pItsDataInt);
    for (unsigned i = 0; i < o.count; ++i) {
        const RMErrorListEntry& e = o.entries[i];
        append(e.identityType, e.nodeIdentity.number,
               e.identityType == 2 ? e.nodeIdentity.pName : nullptr,
               Duplicate(e.pError, "RMErrorList::copyErrors"));
    }
}

// Hands the errors over without duplicating them and leaves the other list empty but with its
// capacity.
void RMErrorList::moveErrors(RMErrorList* other) {
    ListData& o = Data(other->pItsDataInt);
    for (unsigned i = 0; i < o.count; ++i) {
        RMErrorListEntry& e = o.entries[i];
        append(e.identityType, e.nodeIdentity.number,
               e.identityType == 2 ? e.nodeIdentity.pName : nullptr, e.pError);
        // append stored its own copy of the name, so the old one is freed here. The error itself
        // must not be released, since it now belongs to this list.
        if (e.identityType == 2) std::free(e.nodeIdentity.pName);
        // Blanking the slot at once means that an exception in a later append does not leave one
        // error owned by both lists.
        e = RMErrorListEntry{};
    }
    o.count = 0;
}

// Builds one error from the list, with the optional leading error first and without a node prefix.
// Neither the list nor the leading error is released or changed.
cu_error_t* RMErrorList::getCompositeError(cu_error_t* leading, unsigned int code,
                                           const char* ffdcId, char* locale) {
    ListData& d = Data(pItsDataInt);
    // An empty list gives null even when a leading error is passed, so the caller must still deal
    // with that error itself.
    if (d.count == 0) return nullptr;
    std::vector<RMErrorListEntry> all;
    if (leading != nullptr) all.push_back(RMErrorListEntry{{0}, 0, leading});
    // Only the used slots are copied, and the copies are shallow: the temporary vector shares the
    // pointers and frees none of them.
    all.insert(all.end(), d.entries.begin(), d.entries.begin() + d.count);
    cu_error_t* out = nullptr;
    RMConcatErrors(&out, code, ffdcId, locale, unsigned(all.size()), all.data());
    return out;
}

unsigned int RMErrorList::getNumErrors() { return Data(pItsDataInt).count; }

// Releases the used slots but keeps the vector's size, so the list can be filled again without
// growing.
void RMErrorList::emptyList() {
    ListData& d = Data(pItsDataInt);
    for (unsigned i = 0; i < d.count; ++i) Release(d.entries[i]);
    d.count = 0;
}

// Takes the oldest entry off the list and passes its error to the caller, who then owns it. Null
// comes back for an empty list and also for an entry stored without an error, so getNumErrors is
// the test for more entries.
cu_error_t* RMErrorList::getError() {
    ListData& d = Data(pItsDataInt);
    if (d.count == 0) return nullptr;
    cu_error_t* e = d.entries[0].pError;
    // Clearing the pointer first limits Release to the node name; otherwise the error about to be
    // returned would be freed.
    d.entries[0].pError = nullptr;
    Release(d.entries[0]);
    d.entries.erase(d.entries.begin());
    // erase shortened the vector by one slot. The blank one added at the end restores the size,
    // which append reads as the capacity.
    d.entries.push_back(RMErrorListEntry{});
    --d.count;
    return e;
}

// ---- maps ----------------------------------------------------------------------

namespace {
// The rules hold pointers to the values they compare with, so these numbers need to be objects
// with an address and cannot be written as literals in the table.
const int kTwelve = 12, kSixSixSix = 666, kTwentyEight = 28, kThirtyNine = 39;
const char kQuorum[] = "RMVerUpdGbl::evalQuorum";
}  // namespace

// Matches code 0x18001 whose second insert is exactly kQuorum, in the context given by one bit.
// The first insert is not tested. The second insert is where the RMOperError constructors put the
// operation.
#define RMF_QUORUM_RULE(context, number)                                                   \
    {                                                                                      \
        context, 0x18001, -1, kRmArgNoTest, 0, nullptr, CU_ERROR_ARG_CHAR_STR, 0, kQuorum, \
            0x1802C, number, kRmfCatalogue, kRmfSet, cu_mesgtbl_qv_rmf_set[number]         \
    }
// Matches in every context when the first insert is the given int and the second fits the text.
// With opts 1 the text is a prefix, with 0 it must be equal. The result carries code 0x10001.
#define RMF_SPACE_RULE(code, rc, opts, text, number)                                        \
    {                                                                                       \
        -1, code, -1, CU_ERROR_ARG_INT, 0, &rc, CU_ERROR_ARG_CHAR_STR, opts, text, 0x10001, \
            number, kRmfCatalogue, kRmfSet, cu_mesgtbl_qv_rmf_set[number]                   \
    }
// The first matching row wins, so order matters when rows overlap. The contexts 1, 2, 8 and 4 are
// separate bits that select different messages for the same quorum failure: create, delete, change
// class attributes, change resource attributes.
RMErrorMap RMErrorMapTable[] = {
    RMF_QUORUM_RULE(1, 50),
    RMF_QUORUM_RULE(2, 51),
    RMF_QUORUM_RULE(8, 52),
    RMF_QUORUM_RULE(4, 53),
    RMF_SPACE_RULE(0x18001, kTwelve, 1, "vu_", 61),
    RMF_SPACE_RULE(0x18001, kSixSixSix, 1, "sr_", 61),
    RMF_SPACE_RULE(0x18001, kTwentyEight, 0, "mkdir", 61),
    RMF_SPACE_RULE(0x19001, kThirtyNine, 1, "mc_", 62),
    RMF_SPACE_RULE(0x18001, kTwentyEight, 0, "write", 61),
};
#undef RMF_QUORUM_RULE
#undef RMF_SPACE_RULE
const unsigned int RMErrorMapCount = sizeof RMErrorMapTable / sizeof RMErrorMapTable[0];
// Adding or removing a rule must be matched here, or the build stops.
static_assert(sizeof RMErrorMapTable / sizeof RMErrorMapTable[0] == 9);

// Compares one insert with the value a rule points to. The pointer must fit the type: int for INT
// and LONG, long long, double, or the characters themselves for strings. A null value or a
// different type is no match.
bool RMCmpErrorArg(cu_error_arg_t* arg, cu_error_arg_type_t type, unsigned int opts,
                   const void* value) {
    if (arg == nullptr || value == nullptr || arg->cu_arg_type != type) return false;
    switch (type) {
        case CU_ERROR_ARG_INT:
            return arg->cu_arg_value.cu_arg_int == *static_cast<const int*>(value);
        case CU_ERROR_ARG_LONG:
            // A long insert is cut down to int first because the expected value is stored as an
            // int.
            return int(arg->cu_arg_value.cu_arg_long) == *static_cast<const int*>(value);
        case CU_ERROR_ARG_LONG_LONG:
            return arg->cu_arg_value.cu_arg_long_long == *static_cast<const long long*>(value);
        case CU_ERROR_ARG_DOUBLE:
            return arg->cu_arg_value.cu_arg_double == *static_cast<const double*>(value);
        case CU_ERROR_ARG_CHAR_STR: {
            const char* have = arg->cu_arg_value.cu_arg_char_str;
            const char* want = static_cast<const char*>(value);
            if (have == nullptr) return false;
            // Bit 1 of opts asks for a prefix match: "mc_" then accepts "mc_x", while without the
            // bit only "mc_" itself matches.
            return (opts & 1) ? std::strncmp(have, want, std::strlen(want)) == 0
                              : std::strcmp(have, want) == 0;
        }
        default:
            return false;
    }
}

// Replaces *error by the first rule that fits and leaves it untouched when none does. For example,
// code 0x18001 with inserts 12 and "vu_x" fails the quorum rows on its second insert and becomes
// 0x10001 with message 61.
void RMMapError(int context, cu_error_t** error, RMErrorMap* map, unsigned int count) {
    if (error == nullptr || *error == nullptr) return;
    cu_error_t* e = *error;
    for (unsigned i = 0; i < count; ++i) {
        const RMErrorMap& r = map[i];
        // Contexts are bit masks, and -1 on either side matches everything. Context 0 shares no
        // bit with any mask, so only rules with context -1 can then apply.
        if (context != -1 && r.context != -1 && (context & r.context) == 0) continue;
        if (r.inErrorCode != -1 && r.inErrorCode != e->cu_error_id) continue;
        if (r.inMsgId != -1 && r.inMsgId != e->cu_msg_num) continue;
        auto test = [&](unsigned n, int type, int opts, const void* value) {
            if (type == kRmArgNoTest) return true;
            // The count is checked before the insert is addressed, so a rule that tests a missing
            // insert simply does not match.
            return e->cu_arg_cnt > n &&
                   RMCmpErrorArg(&e->cu_args[n], cu_error_arg_type_t(type), unsigned(opts), value);
        };
        if (!test(0, r.argType1, r.argOpts1, r.argVal1) ||
            !test(1, r.argType2, r.argOpts2, r.argVal2))
            continue;
        // A rule without a catalogue changes only codes and numbers; catalogue, set and default
        // text then stay those of the old error.
        const bool keep = r.pOutMsgCat == nullptr;
        cu_error_t* mapped =
            MakeError(r.outErrorCode != -1 ? r.outErrorCode : e->cu_error_id, e->cu_ffdc_id,
                      keep ? e->cu_msg_cat : r.pOutMsgCat, keep ? e->cu_msg_set : r.outMsgSet,
                      r.outMsgId != -1 ? r.outMsgId : e->cu_msg_num,
                      keep ? e->cu_msg_default : r.pOutDefMsg, nullptr, 0, "RMMapError");
        // The new error was copied from fields of the old one, so the old one may go only now. The
        // inserts are not carried over, while the FFDC id is.
        cu_rel_error_1(e);
        *error = mapped;
        return;
    }
}

// ---- structured-data form ---------------------------------------------------------

qv_structured_data_t* RMErrorToSd(cu_error_t* error, int lead, int trail) {
    // Lays the error out as lead free elements, seven fixed ones, one per insert, and trail free
    // ones. With lead 1, trail 2 and three inserts there are 13 elements: the code is at index 1,
    // the insert count at 7 and the inserts at 8 to 10. The error must not be null.
    const unsigned n = error->cu_arg_cnt;
    const unsigned count = unsigned(lead) + 7 + n + unsigned(trail);
    auto text = [](const char* t) { return t != nullptr ? t : ""; };
    // The 3 covers the terminators of the fixed texts. These sums must count the same strings that
    // putText writes below, or the copies would run past the block.
    size_t texts = std::strlen(text(error->cu_ffdc_id)) + std::strlen(text(error->cu_msg_cat)) +
                   std::strlen(text(error->cu_msg_default)) + 3;
    for (unsigned i = 0; i < n; ++i)
        if (error->cu_args[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR)
            texts += std::strlen(text(error->cu_args[i].cu_arg_value.cu_arg_char_str)) + 1;
    // The structure already contains one element, hence count - 1 further ones of 16 bytes each.
    // The text area begins right after them.
    const size_t head = sizeof(qv_structured_data_t) + (count ? count - 1 : 0) * 16;
    // One zeroed block holds elements and texts, so the strings live exactly as long as the
    // structure. The lead and trail elements stay zero for the caller to fill.
    auto* sd = static_cast<qv_structured_data_t*>(std::calloc(1, head + texts));
    if (sd == nullptr) throw RMOperError("RMErrorToSd", __LINE__, __FILE_NAME__, "malloc", ENOMEM);
    sd->element_count = count;
    char* at = reinterpret_cast<char*>(sd) + head;
    auto put = [&](unsigned i, qv_data_type_t type) -> qv_value_t& {
        sd->elements[i].data_type = type;
        return sd->elements[i].value;
    };
    auto putText = [&](unsigned i, const char* t) {
        // A null text is stored as an empty string, so the element has a valid pointer;
        // RMSdToError turns empty ids and catalogue names back into null.
        const size_t len = std::strlen(text(t)) + 1;
        std::memcpy(at, text(t), len);
        put(i, QV_CHAR_PTR).ptr_char = at;
        at += len;
    };
    const unsigned s = unsigned(lead);
    put(s, QV_INT32).val_int32 = error->cu_error_id;
    putText(s + 1, error->cu_ffdc_id);
    putText(s + 2, error->cu_msg_cat);
    put(s + 3, QV_INT32).val_int32 = error->cu_msg_set;
    put(s + 4, QV_INT32).val_int32 = error->cu_msg_num;
    putText(s + 5, error->cu_msg_default);
    put(s + 6, QV_UINT32).val_uint32 = n;
    for (unsigned i = 0; i < n; ++i) {
        const cu_error_arg_t& a = error->cu_args[i];
        const unsigned k = s + 7 + i;
        switch (a.cu_arg_type) {
            case CU_ERROR_ARG_INT:
                put(k, QV_INT32).val_int32 = a.cu_arg_value.cu_arg_int;
                break;
            case CU_ERROR_ARG_LONG:
                // A long travels as 32 bits, so larger values are cut off, and RMSdToError gives
                // it back as an int insert.
                put(k, QV_INT32).val_int32 = int32_t(a.cu_arg_value.cu_arg_long);
                break;
            case CU_ERROR_ARG_LONG_LONG:
                put(k, QV_INT64).val_int64 = a.cu_arg_value.cu_arg_long_long;
                break;
            case CU_ERROR_ARG_DOUBLE:
                put(k, QV_FLOAT64).val_float64 = a.cu_arg_value.cu_arg_double;
                break;
            case CU_ERROR_ARG_CHAR_STR:
                putText(k, a.cu_arg_value.cu_arg_char_str);
                break;
            default:
                // An insert type without a counterpart still fills its element with 0, which keeps
                // the positions of the following inserts and the count correct.
                put(k, QV_INT32).val_int32 = 0;
        }
    }
    return sd;
}

// Inverse of RMErrorToSd, where index is the lead used there. It returns null when the elements do
// not have the expected layout, and the error it builds is independent of sd.
cu_error_t* RMSdToError(qv_structured_data_t* sd, int index) {
    if (sd == nullptr || index < 0) return nullptr;
    // With 64 bits the sums s + 7 and s + 7 + n cannot wrap, so a huge insert count fails the size
    // check instead of passing it.
    const uint64_t s = uint64_t(index);
    if (sd->element_count < s + 7) return nullptr;
    const qv_structured_data_element_t* e = sd->elements + s;
    const qv_data_type_t want[7] = {QV_INT32, QV_CHAR_PTR, QV_CHAR_PTR, QV_INT32,
                                    QV_INT32, QV_CHAR_PTR, QV_UINT32};
    for (int i = 0; i < 7; ++i)
        if (e[i].data_type != want[i]) return nullptr;
    const uint32_t n = e[6].value.val_uint32;
    // This check comes before the vector is sized, so n is bounded by the elements really counted
    // in the structure.
    if (sd->element_count < s + 7 + n) return nullptr;
    std::vector<cu_error_arg_t> args(n);
    for (uint32_t i = 0; i < n; ++i) {
        const qv_structured_data_element_t& a = e[7 + i];
        switch (a.data_type) {
            case QV_INT64:
                args[i].cu_arg_type = CU_ERROR_ARG_LONG_LONG;
                args[i].cu_arg_value.cu_arg_long_long = a.value.val_int64;
                break;
            case QV_FLOAT64:
                args[i].cu_arg_type = CU_ERROR_ARG_DOUBLE;
                args[i].cu_arg_value.cu_arg_double = a.value.val_float64;
                break;
            case QV_CHAR_PTR:
                args[i].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
                args[i].cu_arg_value.cu_arg_char_str = a.value.ptr_char;
                break;
            default:
                args[i].cu_arg_type = CU_ERROR_ARG_INT;
                // Unsupported element types become an int insert of 0 so that later inserts keep
                // their numbers in the message text.
                args[i].cu_arg_value.cu_arg_int = a.data_type == QV_INT32 ? a.value.val_int32 : 0;
        }
    }
    auto orNull = [](char* t) -> const char* { return t != nullptr && *t ? t : nullptr; };
    return MakeError(e[0].value.val_int32, orNull(e[1].value.ptr_char), orNull(e[2].value.ptr_char),
                     e[3].value.val_int32, e[4].value.val_int32, e[5].value.ptr_char, args.data(),
                     n, "RMSdToError");
}

// ---- responses -------------------------------------------------------------------

RMRspMap_t RMRspMap[] = {
    {2520, 0, 99, "du_di.cat", 1},         {2610, 0, 99, "qv_viz.cat", 5},
    {2610, 100, 599, "qv_viz.cat", 3},     {2610, 600, 799, "qv_mc.cat", 1},
    {2610, 800, 999, "qv_rm.cat", 1},      {2615, 0, 99, "ffdc.cat", 1},
    {2632, 0, 999, "Zyb.ReroruVO.cat", 1}, {2641, 0, 99, "qv_cu.cat", 1},
    {2645, 0, 199, "qv_rmf.cat", 1},       {2645, 200, 299, "qv_rmac.cat", 1},
    {2645, 300, 399, "qv_dev.cat", 1},     {2650, 0, 99, "qvsec.cat", 1},
    {2650, 501, 649, "qvmss.cat", 1},      {2650, 650, 699, "qvidm.cat", 1},
    {2650, 951, 998, "qvhas.cat", 1},      {2650, 999, 999, "qvsec.cat", 1},
    {2651, 1, 99, "qvsec_unixmpm.cat", 1}, {2651, 100, 199, "qvcas.cat", 1},
    {2651, 501, 599, "krb5mpm.cat", 1},
};
// Gives the number of rows for the count parameter of RMMapRspToError. Both ends of a row's range
// are inclusive, and a component may own several rows: 2645-250 falls in 200 to 299 and selects
// "qv_rmac.cat".
const int RMRspMapSize = int(sizeof RMRspMap / sizeof RMRspMap[0]);
static_assert(sizeof RMRspMap / sizeof RMRspMap[0] == 19);

// Works out the catalogue from the number printed at the start of the response text. "2610-650
// ..." gives component 2610 and number 650, which selects "qv_mc.cat", set 1. The response text
// itself becomes the default message, and code, FFDC id and inserts are taken from the response.
cu_error_t* RMMapRspToError(void* response, RMRspMap_t* map, int count, int useDummy) {
    const auto* r = static_cast<const mc_errnum_t*>(response);
    if (r == nullptr) return nullptr;
    const char* text = r->mc_error_msg != nullptr ? r->mc_error_msg : "";
    const char* c = text;
    while (std::isspace(static_cast<unsigned char>(*c))) ++c;
    int component = 0, number = 0, digits = 0, numberDigits = 0;
    while (digits < 4 && std::isdigit(static_cast<unsigned char>(*c))) {
        component = component * 10 + (*c++ - '0');
        ++digits;
    }
    // After four digits one character of any kind is skipped as the separator, while a shorter
    // component needs a dash. The end of the string is not stepped over.
    if (digits == 4 || (digits > 0 && *c == '-')) {
        if (*c != '\0') ++c;
        while (numberDigits < 3 && std::isdigit(static_cast<unsigned char>(*c))) {
            number = number * 10 + (*c++ - '0');
            ++numberDigits;
        }
    }
    const char* catalogue = nullptr;
    int set = 1;
    // Both parts need at least one digit; otherwise the zero start values could match a row by
    // accident.
    if (digits > 0 && numberDigits > 0) {
        for (int i = 0; i < count && catalogue == nullptr; ++i)
            if (map[i].compId == unsigned(component) && number >= map[i].loMsgId &&
                number <= map[i].hiMsgId) {
                catalogue = map[i].pCatName;
                set = map[i].msgSet;
            }
    }
    if (catalogue == nullptr) {
        // Without a matching row the caller chooses between null and an error under the "dummy"
        // catalogue, which still carries the response text.
        if (!useDummy) return nullptr;
        catalogue = "dummy";
        set = 1;
        number = 1;
    }
    return MakeError(int(r->mc_errnum), r->mc_ffdc_id, catalogue, set, number, text, r->mc_args,
                     r->mc_arg_count, "RMMapRspToError");
}

}  // namespace telk_rmf
