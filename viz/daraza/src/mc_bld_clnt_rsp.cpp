/*
 * Client responses: the response blocks handed to callers, the builders
 * that turn protocol responses into client structures, their inverse free
 * helpers and mc_free_response_1.
 *
 * The kept protocol messages are never written: every record with a native
 * pointer is built in memory of its own (the messages' 32-bit offset words
 * cannot hold a pointer), values included.  A pointer inside a client
 * response is freed exactly when it lies outside the message it came from.
 * Every offset a message gives is checked against the message, and texts
 * must end before it does.
 */
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "imc_cmd.h"
#include "nodeutil/cu_ext.h"
#include "qv/clear_alloc.h"
#include "resclient/mc_api.h"
#include "wireconv/qv_pmsg.h"

namespace {

/* The elements of every live block: mc_free_response_1 reads nothing of a
 * pointer it did not hand out (a foreign pointer or a second free). */
using LiveSet = std::unordered_set<const void*>;
// This mutex guards both live_elements and live_spares. It is held for the set and spare-list work
// only; releasing a block's messages and memory happens after it is dropped.
std::mutex live_mutex;
// Null until the first live_add. As a plain pointer it has no destructor, so responses can still
// be looked up and freed while static objects are being torn down at exit.
LiveSet* live_elements;
/* The nodes of removed elements, taken again by the next blocks: a caller
 * asking one query after another makes and frees a block each time. */
constexpr size_t kSpareNodes = 16;
std::vector<LiveSet::node_type>* live_spares;

// Enters an element address as live. False means memory ran out and the address was not entered,
// so the caller must not hand the block out.
bool live_add(const void* e) {
    std::lock_guard<std::mutex> lock(live_mutex);
    try {
        if (!live_elements) live_elements = new LiveSet;
        if (live_spares && !live_spares->empty()) {
            LiveSet::node_type node = std::move(live_spares->back());
            live_spares->pop_back();
            // A node taken out by extract() belongs to no container, so its key may be rewritten
            // and the node inserted again without a new allocation. The insert may still grow the
            // bucket table, which is why this path is inside the try as well.
            node.value() = e;
            live_elements->insert(std::move(node));
        } else {
            live_elements->insert(e);
        }
    } catch (...) {
        return false;
    }
    return true;
}

/* The block whose element e is, if it was handed out; ok(block) false
 * keeps it live.  Under the lock: a block is looked up and taken out once. */
template <class Ok>
imc_clnt_rsp_blk_t* live_take(const void* e, Ok&& ok) {
    std::lock_guard<std::mutex> lock(live_mutex);
    if (!live_elements || !e) return nullptr;
    // Only the address is compared here; e is not dereferenced until it is known to be live.
    // extract() unlinks the node without freeing it, so the node can go back into the set or on to
    // the spares.
    LiveSet::node_type node = live_elements->extract(e);
    if (node.empty()) return nullptr;
    imc_clnt_rsp_blk_t* b;
    // The word directly in front of the elements holds the block's address, put there by
    // imc_create_clnt_rsp_init.
    std::memcpy(&b, static_cast<const char*>(e) - sizeof b, sizeof b);
    if (!ok(b)) {
        live_elements->insert(std::move(node));
        return nullptr;
    }
    // The block is already out of the set at this point, so running out of memory while keeping
    // the spare node must not change the result. At most 16 nodes are kept; with 16 waiting, a
    // further one is freed when its handle goes out of scope.
    try {
        if (!live_spares) {
            live_spares = new std::vector<LiveSet::node_type>;
            live_spares->reserve(kSpareNodes);
        }
        if (live_spares->size() < kSpareNodes) live_spares->push_back(std::move(node));
    } catch (...) {
        /* The node is freed with its handle. */
    }
    return b;
}

bool live_remove(const void* e) {
    return live_take(e, [](imc_clnt_rsp_blk_t*) { return true; }) != nullptr;
}

constexpr size_t kBackWord = sizeof(void*);

// This is the ownership test of the free helpers: inside the message means borrowed, outside means
// a block of its own. The end is exclusive: for a message at address 1000 with length 100, 1099 is
// inside and 1100 is not. With a null msg nothing counts as inside.
bool in_msg(const uint8_t* msg, uint32_t len, const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return msg && b >= msg && b < msg + len;
}

/* The value-data area of a response: 0, or 601 when it lies outside. */
int data_area(const uint8_t* msg, uint32_t len, const uint8_t** base, uint32_t* size) {
    // The words at 20 and 24 are read without looking at len, so callers must pass a message of at
    // least 28 bytes.
    const uint32_t off = imc_rd32(msg + 20), n = imc_rd32(msg + 24);
    *base = nullptr;
    *size = 0;
    // An offset of -1 stands for no data area and is accepted only together with a size of 0.
    if (off == 0xFFFFFFFFu) return n == 0 ? 0 : imc_set_error(IMC_SRC, IMC_ESEVERE);
    // The sum is taken in 64 bits. In 32 bits an offset of 0xFFFFFFF0 with a size of 0x20 would
    // wrap to 0x10 and pass. An area ending exactly at len is accepted.
    if (uint64_t(off) + n > len) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    *base = msg + off;
    *size = n;
    return 0;
}

}  // namespace

/* ---- blocks ------------------------------------------------------------------------------ */

namespace {

bool block_of(const imc_clnt_rsp_blk_t* b, const void* element) {
    return b && b->crb_magic[0] == IMC_CRB_MAGIC_LO && b->crb_magic[1] == IMC_CRB_MAGIC_HI &&
           b->crb_elements == element;
}

}  // namespace

// Finds the block without taking it out of the live set. The lock is dropped before the back word
// is read, so the caller must see to it that nobody frees the response meanwhile.
imc_clnt_rsp_blk_t* imc_clnt_rsp_blk_of(const void* element) {
    if (!element) return nullptr;
    {
        std::lock_guard<std::mutex> lock(live_mutex);
        if (!live_elements || live_elements->count(element) == 0) return nullptr;
    }
    imc_clnt_rsp_blk_t* b;
    std::memcpy(&b, static_cast<const char*>(element) - kBackWord, sizeof b);
    return block_of(b, element) ? b : nullptr;
}

// The list is circular with its head inside the block, so reaching the head again is the end. Pass
// null to get the first message; prev must still be linked when its successor is asked for.
imc_pmsg_rsp_t* imc_clnt_rsp_next_msg(imc_clnt_rsp_blk_t* b, imc_pmsg_rsp_t* prev) {
    imc_link_t* l = prev ? prev->prl_prime_link.next : b->crb_rsp_list.next;
    if (l == &b->crb_rsp_list) return nullptr;
    return IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link);
}

int imc_create_clnt_rsp_init(imc_clnt_rsp_blk_t** out, uint32_t size, uint32_t count) {
    *out = nullptr;
    // The size must be a multiple of the pointer alignment because the elements start at a
    // multiple of it and hold pointers.
    if (size == 0 || count < 1 || size % alignof(void*) != 0)
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    const size_t prefix = sizeof(imc_clnt_rsp_blk_t) + kBackWord;
    // The lead is the number of whole element sizes that cover the block header and the back word.
    // With a prefix of 72 bytes and a size of 40, lead is (72 + 39) / 40 = 2, so the elements
    // start at 80 and the back word lies just before them.
    const uint64_t lead = (prefix + size - 1) / size;
    const uint64_t total = (lead + count) * uint64_t(size);
    if (total > (uint64_t(1) << 40)) return imc_set_error(IMC_SRC, IMC_ENOMEM_UNUSABLE);
    // The memory comes cleared, so an element that was never built, or only partly, has null
    // pointers that the free helpers pass over.
    auto* mem = static_cast<char*>(qv::clear_alloc(1, size_t(total)));
    if (!mem) return imc_set_error(IMC_SRC, IMC_ENOMEM_UNUSABLE);
    auto* b = reinterpret_cast<imc_clnt_rsp_blk_t*>(mem);
    char* elements = mem + lead * size;
    b->crb_magic[0] = IMC_CRB_MAGIC_LO;
    b->crb_magic[1] = IMC_CRB_MAGIC_HI;
    imc_list_init(&b->crb_rsp_list);
    b->crb_rsp_cnt = count;
    b->crb_elements = elements;
    std::memcpy(elements - kBackWord, &b, sizeof b);
    // Registered last, when header and back word are complete, because from here on a lookup by
    // element address will read both.
    if (!live_add(elements)) {
        std::free(mem);
        return imc_set_error(IMC_SRC, IMC_ENOMEM_UNUSABLE);
    }
    *out = b;
    return 0;
}

// On success the block owns rsp and frees it with itself. On failure rsp is untouched, still on
// whatever lists it was on, and still the caller's.
int imc_create_clnt_rsp(imc_clnt_rsp_blk_t** out, uint32_t size, imc_pmsg_rsp_t* rsp) {
    if (int rc = imc_create_clnt_rsp_init(out, size, 1)) return rc;
    // The message has to leave both lists it may be on before it is appended; otherwise the old
    // neighbours would keep pointing at it after the block has freed it.
    if (imc_link_on_list(&rsp->prl_prime_link)) imc_list_remove(&rsp->prl_prime_link);
    if (imc_link_on_list(&rsp->prl_secnd_link)) imc_list_remove(&rsp->prl_secnd_link);
    imc_list_append(&(*out)->crb_rsp_list, &rsp->prl_prime_link);
    return 0;
}

int imc_create_clnt_rsp_list(imc_clnt_rsp_blk_t** out, uint32_t size, uint32_t count,
                             imc_link_t* list) {
    if (int rc = imc_create_clnt_rsp_init(out, size, count)) return rc;
    imc_link_t* head = &(*out)->crb_rsp_list;
    // Moves the whole chain over by relinking its two ends, then resets the source so that it no
    // longer reaches the messages. Without the test for an empty list, the new head would be
    // linked to the source's own head as if that were a message. The count is not compared with
    // the list here; the walks and free_block do that.
    if (!imc_list_empty(list)) {
        head->next = list->next;
        head->prev = list->prev;
        head->next->prev = head;
        head->prev->next = head;
        imc_list_init(list);
    }
    return 0;
}

void imc_free_clnt_rsp_msgs(imc_clnt_rsp_blk_t* b) {
    while (!imc_list_empty(&b->crb_rsp_list)) {
        imc_link_t* l = b->crb_rsp_list.next;
        // Unlinked before it is freed, since the link is part of the message. The list ends up
        // empty, so a second call finds nothing to do.
        imc_list_remove(l);
        imc_free_pmsg_rsp(IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link));
    }
}

namespace {

/* Steps 2 to 6 of mc_free_response_1 on a block found by its element.  A
 * block that never left the library (its build failed) goes even when its
 * free routine refuses it: that routine stops at the message the builder
 * stopped at, so what is left is the messages and the block. */
int free_block(imc_clnt_rsp_blk_t* b, bool force = false, bool taken = false) {
    /* Cleared first: a block whose release fails is refused from now on. */
    if (!taken) live_remove(b->crb_elements);
    b->crb_magic[0] = b->crb_magic[1] = 0;
    // Counted before the free routine runs, because a routine built on imc_free_clnt_rsp_each
    // empties the list and the count would then come out as 0.
    uint32_t n = 0;
    for (imc_pmsg_rsp_t* r = imc_clnt_rsp_next_msg(b, nullptr); r; r = imc_clnt_rsp_next_msg(b, r))
        ++n;
    if (n != b->crb_rsp_cnt && !force) return imc_set_error(IMC_SRC, IMC_EBADRSP);
    if (b->crb_free_rtn) {
        if (int rc = b->crb_free_rtn(b); rc != 0 && !force) return rc;
    }
    // Frees the messages the free routine left behind, or all of them when the block has no such
    // routine.
    imc_free_clnt_rsp_msgs(b);
    std::memset(b, 0, sizeof *b);
    std::free(b);
    return 0;
}

}  // namespace

void imc_free_clnt_rsp(imc_clnt_rsp_blk_t* b) {
    if (!b) return;
    // free_block may set an error of its own, so the current one is fetched first and put back
    // afterwards. A caller that failed and now drops its half-built block therefore still reports
    // the original failure.
    cu_error_t* saved = nullptr;
    cu_get_error_1(&saved);
    /* A failure has been traced by the error routines: the caller's error stays. */
    free_block(b, true);
    if (saved) {
        cu_pset_error_1(saved);
        cu_rel_error_1(saved);
    }
}

int imc_free_internal_response(void* rsp) {
    // Unlike mc_free_response_1, this looks the block up and removes it in two separate steps, and
    // it reports an unknown pointer as IMC_ESEVERE instead of IMC_EBADRSP.
    imc_clnt_rsp_blk_t* b = imc_clnt_rsp_blk_of(rsp);
    if (!b) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    if (int rc = free_block(b)) return rc;
    return imc_set_no_error(IMC_SRC);
}

extern "C" IMC_API int mc_free_response_1(void* rsp) {
    if (imc_tl(IMC_TC_API, 4))
        imc_trace_data(42, 1, &rsp, int(sizeof rsp));
    else if (imc_tl(IMC_TC_API, 1))
        imc_trace_id(41);
    // Lookup and removal happen in one live_take under the lock, so when two threads free the same
    // response only one gets the block and the other gets IMC_EBADRSP. The block is then passed on
    // as taken, which keeps free_block from removing it again.
    int rc = 0;
    imc_clnt_rsp_blk_t* b =
        live_take(rsp, [rsp](const imc_clnt_rsp_blk_t* blk) { return block_of(blk, rsp); });
    if (!b)
        rc = imc_set_error(IMC_SRC, IMC_EBADRSP);
    else if ((rc = free_block(b, false, true)) == 0)
        imc_set_no_error(IMC_SRC);
    if (imc_tl(IMC_TC_API, 4))
        imc_trace_data(44, 1, &rc, 4);
    else if (imc_tl(IMC_TC_API, 1))
        imc_trace_id(43);
    return rc;
}

/* ---- builders ------------------------------------------------------------------------------ */

int imc_bld_clnt_rsp_string(cu_iconv_t* conv, const uint8_t* msg, uint32_t len, uint32_t off,
                            char** out) {
    *out = nullptr;
    // An offset of -1 means there is no text: the call succeeds and *out stays null. Callers that
    // need a text must test for null themselves.
    if (off == 0xFFFFFFFFu) return 0;
    if (off >= len) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    const auto* nul = static_cast<const uint8_t*>(std::memchr(msg + off, 0, len - off));
    if (!nul) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    const char* text = reinterpret_cast<const char*>(msg + off);
    const size_t n = size_t(nul - (msg + off));
    // Here *out points into the message. The result is thus valid only as long as the message is
    // kept, and must be released through imc_free_clnt_rsp_string, which tells the two cases
    // apart.
    if (n == 0 || !conv || imc_text_kept(conv, text, n)) {
        *out = const_cast<char*>(text);
        return 0;
    }
    /* Most texts come through unchanged and stay in the message: a short
     * one is converted into the stack first, so that only a changed one
     * takes a block of its own. */
    char local[256];
    if (n < sizeof local) {
        size_t in_len = n, out_len = sizeof local;
        char* into = local;
        const int rc = cu_iconv_str_1(conv, CU_ICONV_MODE_RECEIVED, text, &in_len, &into, &out_len);
        if (rc == 0 && in_len == n) {
            // The converted length includes the NUL. For "abc", n is 3 and an unchanged text gives
            // an out_len of 4 with the same first three bytes.
            if (out_len == n + 1 && std::memcmp(local, text, n) == 0) {
                *out = const_cast<char*>(text);
                return 0;
            }
            auto* copy = static_cast<char*>(std::malloc(out_len));
            if (!copy) return imc_set_error(IMC_SRC, IMC_ENOMEM_UNUSABLE);
            std::memcpy(copy, local, out_len);
            *out = copy;
            return 0;
        }
        /* Too long for the stack, or failed: the allocating form decides. */
    }
    // With a null output pointer the converter allocates the result itself; that block goes to the
    // caller or is freed here.
    size_t in_len = n, out_len = 0;
    char* conv_text = nullptr;
    const int rc =
        cu_iconv_str_1(conv, CU_ICONV_MODE_RECEIVED, text, &in_len, &conv_text, &out_len);
    if (rc != 0) {
        std::free(conv_text);
        return imc_set_error(
            IMC_SRC, rc == CU_ICONV_NO_MEMORY ? int(IMC_ENOMEM_UNUSABLE) : int(IMC_ESEVERE));
    }
    /* Text that came through unchanged stays in the message. */
    if (out_len == n && std::memcmp(conv_text, text, n) == 0) {
        std::free(conv_text);
        *out = const_cast<char*>(text);
        return 0;
    }
    *out = conv_text;
    return 0;
}

// Frees only a text outside the message and clears the pointer, so calling it again does nothing.
// msg must be the message the text was built from.
void imc_free_clnt_rsp_string(const uint8_t* msg, uint32_t len, char** s) {
    if (*s && !in_msg(msg, len, *s)) std::free(*s);
    *s = nullptr;
}

int imc_bld_clnt_rsp_error_args(cu_iconv_t* conv, const uint8_t* msg, uint32_t len, uint32_t off,
                                uint32_t count, cu_error_arg_t** out, uint32_t* out_count) {
    *out = nullptr;
    *out_count = 0;
    if (count == 0) return 0;
    // Each argument record takes 16 bytes: the type in the first word and the value from byte 8
    // on. Three records at offset 100 need a message of at least 148 bytes.
    if (off == 0xFFFFFFFFu || uint64_t(off) + 16ull * count > len)
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    auto* args = static_cast<cu_error_arg_t*>(qv::clear_alloc(count, sizeof(cu_error_arg_t)));
    if (!args) return imc_set_error(IMC_SRC, IMC_ENOMEM_UNUSABLE);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* rec = msg + off + 16 * i;
        const uint32_t type = imc_rd32(rec);
        cu_error_arg_t& a = args[i];
        a.cu_arg_type = cu_error_arg_type_t(type);
        int rc = 0;
        switch (type) {
            case CU_ERROR_ARG_INT:
                a.cu_arg_value.cu_arg_int = int32_t(imc_rd32(rec + 8));
                break;
            case CU_ERROR_ARG_LONG:
                // 32 bits on the wire (the console's long), sign-extended.
                a.cu_arg_value.cu_arg_long = long(int32_t(imc_rd32(rec + 8)));
                break;
            // The 32-bit word is widened without sign here, whereas the integer cases above extend
            // the sign.
            case CU_ERROR_ARG_VOID_PTR:
                a.cu_arg_value.cu_arg_void_ptr =
                    reinterpret_cast<void*>(uintptr_t(imc_rd32(rec + 8)));
                break;
            case CU_ERROR_ARG_LONG_LONG:
                // Copied bytewise because a record in the message need not be aligned for an
                // 8-byte value.
                std::memcpy(&a.cu_arg_value.cu_arg_long_long, rec + 8, 8);
                break;
            case CU_ERROR_ARG_DOUBLE:
                std::memcpy(&a.cu_arg_value.cu_arg_double, rec + 8, 8);
                break;
            case CU_ERROR_ARG_CHAR_STR:
                rc = imc_bld_clnt_rsp_string(conv, msg, len, imc_rd32(rec + 8),
                                             &a.cu_arg_value.cu_arg_char_str);
                // A missing text is a valid result of the string builder but not a valid argument,
                // so an offset of -1 is turned into an error.
                if (rc == 0 && !a.cu_arg_value.cu_arg_char_str)
                    rc = imc_set_error(IMC_SRC, IMC_ESEVERE);
                break;
            default:
                rc = imc_set_error(IMC_SRC, IMC_ESEVERE);
        }
        if (rc != 0) {
            a.cu_arg_type = CU_ERROR_ARG_INT;
            // Releases entries 0 to i - 1 and the array. The failing entry needs no release, as
            // the string builder leaves null behind when it fails.
            imc_free_clnt_rsp_error_args(msg, len, &args, i);
            return rc;
        }
    }
    *out = args;
    *out_count = count;
    return 0;
}

// Only string arguments can own memory; the others are plain values. The array itself is never
// part of the message and is freed each time.
void imc_free_clnt_rsp_error_args(const uint8_t* msg, uint32_t len, cu_error_arg_t** args,
                                  uint32_t count) {
    if (!*args) return;
    for (uint32_t i = 0; i < count; ++i)
        if ((*args)[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR)
            imc_free_clnt_rsp_string(msg, len, &(*args)[i].cu_arg_value.cu_arg_char_str);
    std::free(*args);
    *args = nullptr;
}

// Reads five words at eb: error number, then the offsets of the FFDC id, the message text and the
// arguments, then the argument count. A number of 0 leaves the rest of *e cleared and the other
// words unread. eb must have 20 readable bytes; this is not checked here.
int imc_bld_clnt_rsp_error(cu_iconv_t* conv, const uint8_t* msg, uint32_t len, const uint8_t* eb,
                           mc_errnum_t* e) {
    std::memset(e, 0, sizeof *e);
    e->mc_errnum = imc_rd32(eb);
    if (e->mc_errnum == 0) return 0;
    const uint32_t ffdc = imc_rd32(eb + 4);
    if (ffdc != 0xFFFFFFFFu) {
        // The id is used as it stands, without conversion, so its ending NUL has to be checked
        // here. It always points into the message and is never freed.
        if (ffdc >= len || !std::memchr(msg + ffdc, 0, len - ffdc))
            return imc_set_error(IMC_SRC, IMC_ESEVERE);
        e->mc_ffdc_id = const_cast<char*>(reinterpret_cast<const char*>(msg + ffdc));
    }
    char* text = nullptr;
    if (int rc = imc_bld_clnt_rsp_string(conv, msg, len, imc_rd32(eb + 8), &text)) {
        e->mc_ffdc_id = nullptr;
        return rc;
    }
    cu_error_arg_t* args = nullptr;
    uint32_t n = 0;
    if (int rc = imc_bld_clnt_rsp_error_args(conv, msg, len, imc_rd32(eb + 12), imc_rd32(eb + 16),
                                             &args, &n)) {
        imc_free_clnt_rsp_string(msg, len, &text);
        e->mc_ffdc_id = nullptr;
        return rc;
    }
    // The arguments are stored in *e before formatting, so that imc_free_clnt_rsp_error can
    // release them if formatting fails.
    e->mc_args = args;
    e->mc_arg_count = n;
    // Afterwards mc_error_msg is either in the message or made by cu_fmt_errmsg_1, which is what
    // its release by cu_rel_errmsg_1 relies on. An unchanged text with no arguments stays in the
    // message; a converted text is formatted even with 0 arguments, to replace the malloc block.
    if (text && (n > 0 || !in_msg(msg, len, text))) {
        char* formatted = nullptr;
        const int rc = cu_fmt_errmsg_1(text, args, n, &formatted);
        imc_free_clnt_rsp_string(msg, len, &text);
        if (rc != 0) {
            imc_free_clnt_rsp_error(msg, len, e);
            return imc_set_error(IMC_SRC, IMC_ENOMEM_UNUSABLE);
        }
        text = formatted;
    }
    e->mc_error_msg = text;
    return 0;
}

void imc_free_clnt_rsp_error(const uint8_t* msg, uint32_t len, mc_errnum_t* e) {
    if (e->mc_error_msg && !in_msg(msg, len, e->mc_error_msg)) cu_rel_errmsg_1(e->mc_error_msg);
    imc_free_clnt_rsp_error_args(msg, len, &e->mc_args, e->mc_arg_count);
    e->mc_error_msg = nullptr;
    e->mc_ffdc_id = nullptr;
    e->mc_arg_count = 0;
}

// The same value codes map to different errors by direction: anything but lack of memory is
// IMC_ESEVERE while building, and IMC_EBADRSP in the counterpart for freeing.
int imc_build_client_value_error(int code) {
    return imc_set_error(
        IMC_SRC, code == QV_PMSG_RC_NO_MEMORY ? int(IMC_ENOMEM_UNUSABLE) : int(IMC_ESEVERE));
}

int imc_free_client_value_error(int code) {
    return imc_set_error(
        IMC_SRC, code == QV_PMSG_RC_NO_MEMORY ? int(IMC_ENOMEM_UNUSABLE) : int(IMC_EBADRSP));
}

namespace {

/* Whether a text (n bytes before its NUL) converts to itself, as the packed
 * value builder would convert it; false also when that is not known here. */
bool text_unchanged(cu_iconv_t* conv, const char* text, size_t n) {
    if (n == 0 || !conv || imc_text_kept(conv, text, n)) return true;
    char local[256];
    // False means only that the answer is not known without a larger buffer; the caller then
    // leaves the text to the packed builder, which converts it anyway.
    if (n >= sizeof local) return false;
    size_t in_len = n, out_len = sizeof local;
    char* into = local;
    return cu_iconv_str_1(conv, CU_ICONV_MODE_RECEIVED, text, &in_len, &into, &out_len) == 0 &&
           in_len == n && out_len == n + 1 && std::memcmp(local, text, n) == 0;
}

/* A text value whose slot the packed builder would take and whose text
 * converts to itself: the text in the message, as names stay there;
 * null to leave the value to the builder. */
char* text_value_in_msg(cu_iconv_t* conv, const uint8_t* slot, const uint8_t* base, uint32_t size) {
    // The slot holds an offset into the data area, not into the message, and a length that must
    // cover the NUL. The text "abc" needs a length of at least 4; with 3, memchr finds no NUL and
    // the builder decides.
    const uint32_t off = imc_rd32(slot), l = imc_rd32(slot + 4);
    if (off == QV_PMSG_NULL_OFFSET || l == 0 || uint64_t(off) + l > size) return nullptr;
    const auto* text = reinterpret_cast<const char*>(base + off);
    const auto* nul = static_cast<const char*>(std::memchr(text, 0, l));
    if (!nul || !text_unchanged(conv, text, size_t(nul - text))) return nullptr;
    return const_cast<char*>(text);
}

}  // namespace

int imc_bld_clnt_rsp_value(cu_iconv_t* conv, const uint8_t* msg, uint32_t len, uint32_t dtype,
                           const uint8_t* slot, qv_value_t* value) {
    // Nothing is written for this type, so the value must have been cleared by the caller.
    if (dtype == QV_UNKNOWN) return 0;
    const uint8_t* base = nullptr;
    uint32_t size = 0;
    if (int rc = data_area(msg, len, &base, &size)) return rc;
    /* Freed only when outside the message (imc_free_clnt_rsp_value). */
    if (dtype == QV_CHAR_PTR) {
        if (char* text = text_value_in_msg(conv, slot, base, size)) {
            std::memset(value, 0, sizeof *value);
            value->ptr_char = text;
            return 0;
        }
    }
    qv_pmsg_value_t s;
    std::memcpy(&s, slot, sizeof s);
    const int rc = qv_pmsg_build_conv_packed_client_value_1(conv, 0, qv_data_type_t(dtype), value,
                                                            &s, base, size);
    if (rc != 0) {
        // A failed build may have left part of a value behind; clearing it keeps the free helper
        // from following a stray pointer.
        std::memset(value, 0, sizeof *value);
        return imc_build_client_value_error(rc);
    }
    return 0;
}

int imc_free_clnt_rsp_value(const uint8_t* msg, uint32_t len, uint32_t dtype, qv_value_t* value) {
    // The range is tested first because dtype indexes the table. A pointer value is a single
    // packed block, so one free releases it with everything inside it.
    if (dtype < QV_DATA_TYPE_COUNT && (cu_dtc_table_1[dtype] & CU_DTC_POINTER)) {
        void* p = value->ptr_char;
        if (p && !in_msg(msg, len, p)) std::free(p);
    }
    std::memset(value, 0, sizeof *value);
    return 0;
}

int imc_bld_clnt_rsp_attrs(cu_iconv_t* conv, const uint8_t* msg, uint32_t len, const uint8_t* first,
                           uint32_t count, mc_attribute_t** out, uint32_t* out_count) {
    *out = nullptr;
    *out_count = 0;
    if (count == 0) return 0;
    // Each record takes 24 bytes: name offset at 0, id at 4, type at 8, value slot at 16. Two
    // records starting 100 bytes into the message need a length of at least 148.
    if (first < msg || uint64_t(first - msg) + 24ull * count > len)
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    auto* a = static_cast<mc_attribute_t*>(qv::clear_alloc(count, sizeof(mc_attribute_t)));
    if (!a) return imc_set_error(IMC_SRC, IMC_ENOMEM_UNUSABLE);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* rec = first + 24 * i;
        a[i].mc_at_id = imc_rd32(rec + 4);
        const uint32_t dtype = imc_rd32(rec + 8);
        int rc = imc_bld_clnt_rsp_string(conv, msg, len, imc_rd32(rec), &a[i].mc_at_name);
        if (rc == 0)
            rc = imc_bld_clnt_rsp_value(conv, msg, len, dtype, rec + 16, &a[i].mc_at_value);
        // The type is recorded only when the value was built. After a failure it is QV_UNKNOWN, so
        // the free routine does not take the value for a pointer it owns.
        a[i].mc_at_dtype = qv_data_type_t(rc == 0 ? dtype : uint32_t(QV_UNKNOWN));
        if (rc != 0) {
            // The count is i + 1 because the failing entry may already have its name; the builders
            // that fail on an entry's only text pass i.
            imc_free_clnt_rsp_attrs(msg, len, &a, i + 1);
            return rc;
        }
    }
    *out = a;
    *out_count = count;
    return 0;
}

int imc_free_clnt_rsp_attrs(const uint8_t* msg, uint32_t len, mc_attribute_t** attrs,
                            uint32_t count) {
    if (!*attrs) return 0;
    for (uint32_t i = 0; i < count; ++i) {
        imc_free_clnt_rsp_string(msg, len, &(*attrs)[i].mc_at_name);
        imc_free_clnt_rsp_value(msg, len, (*attrs)[i].mc_at_dtype, &(*attrs)[i].mc_at_value);
    }
    std::free(*attrs);
    *attrs = nullptr;
    return 0;
}

int imc_bld_clnt_rsp_rsrc_mgrs(cu_iconv_t* conv, const uint8_t* msg, uint32_t len,
                               const uint8_t* first, uint32_t count, mc_rsrc_mgr_t** out,
                               uint32_t* out_count) {
    *out = nullptr;
    *out_count = 0;
    if (count == 0) return 0;
    if (first < msg || uint64_t(first - msg) + 12ull * count > len)
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    auto* m = static_cast<mc_rsrc_mgr_t*>(qv::clear_alloc(count, sizeof(mc_rsrc_mgr_t)));
    if (!m) return imc_set_error(IMC_SRC, IMC_ENOMEM_UNUSABLE);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* rec = first + 12 * i;
        m[i].mc_first_key = imc_rd32(rec + 4);
        m[i].mc_last_key = imc_rd32(rec + 8);
        // The two keys are plain numbers, so the name is the one thing an entry can own, and it is
        // null when this fails.
        if (int rc = imc_bld_clnt_rsp_string(conv, msg, len, imc_rd32(rec), &m[i].mc_mgr_name)) {
            imc_free_clnt_rsp_rsrc_mgrs(msg, len, &m, i);
            return rc;
        }
    }
    *out = m;
    *out_count = count;
    return 0;
}

void imc_free_clnt_rsp_rsrc_mgrs(const uint8_t* msg, uint32_t len, mc_rsrc_mgr_t** mgrs,
                                 uint32_t count) {
    if (!*mgrs) return;
    for (uint32_t i = 0; i < count; ++i)
        imc_free_clnt_rsp_string(msg, len, &(*mgrs)[i].mc_mgr_name);
    std::free(*mgrs);
    *mgrs = nullptr;
}

int imc_bld_clnt_rsp_variety_list(const uint8_t* msg, uint32_t len, uint32_t off, uint32_t count,
                                  mc_variety_t** out, uint32_t* out_count) {
    *out = nullptr;
    *out_count = 0;
    if (count == 0) return 0;
    if (off == 0xFFFFFFFFu || uint64_t(off) + 8ull * count > len)
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    // Not cleared, unlike the other arrays, since the loop fills both fields of each entry and
    // cannot fail midway.
    auto* v = static_cast<mc_variety_t*>(std::malloc(sizeof(mc_variety_t) * count));
    if (!v) return imc_set_error(IMC_SRC, IMC_ENOMEM_UNUSABLE);
    for (uint32_t i = 0; i < count; ++i) {
        v[i].mc_first_variety = imc_rd32(msg + off + 8 * i);
        v[i].mc_last_variety = imc_rd32(msg + off + 8 * i + 4);
    }
    *out = v;
    *out_count = count;
    return 0;
}

void imc_free_clnt_rsp_variety_list(const uint8_t* msg, uint32_t len, mc_variety_t** list,
                                    uint32_t) {
    if (*list && !in_msg(msg, len, *list)) std::free(*list);
    *list = nullptr;
}

/* ---- the walks of builders and free routines ------------------------------------------------ */

int imc_bld_clnt_rsp_each(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b, uint32_t size, uint32_t min_len,
                          imc_free_clnt_rsp_rtn_t* free_rtn, imc_bld_elem_rtn_t* bld,
                          imc_trace_elem_rtn_t* trace) {
    // Set before the first element is built, so that a block abandoned halfway is still released
    // through its own free routine.
    b->crb_free_rtn = free_rtn;
    uint32_t n = 0;
    for (imc_pmsg_rsp_t* r = imc_clnt_rsp_next_msg(b, nullptr); r;
         r = imc_clnt_rsp_next_msg(b, r), ++n) {
        // The count test keeps a surplus message from being built past the last element, and
        // min_len vouches for the fixed part that bld reads without further checks.
        if (n >= b->crb_rsp_cnt || !r->prl_msg || r->prl_len < min_len)
            return imc_set_error(IMC_SRC, IMC_ESEVERE);
        void* element = imc_clnt_rsp_elem(b, size, n);
        if (int rc = bld(conv, r->prl_msg, r->prl_len, element)) return rc;
        imc_trace_built_element(r->prl_msg, element);
        if (trace && imc_tl(IMC_TC_RESPONSES, 1)) trace(element);
    }
    // Catches the opposite case: 3 messages for a count of 4 end the loop with n at 3 and the last
    // element unbuilt.
    if (n != b->crb_rsp_cnt) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    return 0;
}

int imc_free_clnt_rsp_each(imc_clnt_rsp_blk_t* b, uint32_t size, uint32_t min_len,
                           imc_free_elem_rtn_t* free_elem) {
    /* Everything that can be released is, even past a bad message; the
     * inconsistency is reported after. */
    bool bad = false;
    uint32_t n = 0;
    for (imc_pmsg_rsp_t* r = imc_clnt_rsp_next_msg(b, nullptr); r;
         r = imc_clnt_rsp_next_msg(b, r), ++n) {
        if (n >= b->crb_rsp_cnt || !r->prl_msg || r->prl_len < min_len) {
            // The loop still advances n after a bad message, so the later messages stay paired
            // with their own elements.
            bad = true;
            continue;
        }
        free_elem(r->prl_msg, r->prl_len, imc_clnt_rsp_elem(b, size, n));
    }
    // The messages go only after the last element, because the free helpers compare each pointer
    // with the range of its message to decide whether to free it.
    imc_free_clnt_rsp_msgs(b);
    if (bad || n != b->crb_rsp_cnt) return imc_set_error(IMC_SRC, IMC_EBADRSP);
    return 0;
}
