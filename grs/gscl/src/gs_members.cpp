// GSMembershipList, GSStateValue and the free membership functions.
#include <cstring>

#include "gscl/GSMembers.h"

namespace telk_gscl {

// Gives the index of the first match, or -1 when there is none or m is null.
int gscl_find_membership(const du_di_membership_t* m, const du_di_provider_t& id) {
    if (m == nullptr) return -1;
    for (unsigned int i = 0; i < m->gs_count; ++i)
        if (m->gs_providers[i] == id) return static_cast<int>(i);
    return -1;
}

// Never returns null: a null or empty source gives a record with count 0 and no array. The caller
// owns both the record and its array.
du_di_membership_t* gscl_clone_membership(const du_di_membership_t* m) {
    auto* c = new du_di_membership_t{0, nullptr};
    if (m != nullptr && m->gs_count > 0) {
        c->gs_providers = new du_di_provider_t[m->gs_count];
        std::memcpy(c->gs_providers, m->gs_providers, sizeof(du_di_provider_t) * m->gs_count);
        c->gs_count = m->gs_count;
    }
    return c;
}

// Frees the array only. The emptied record is handed back still allocated, so a caller that got it
// from gscl_clone_membership has that left to delete.
du_di_membership_t* gscl_delete_membership(du_di_membership_t* m) {
    if (m == nullptr) return nullptr;
    delete[] m->gs_providers;
    m->gs_providers = nullptr;
    m->gs_count = 0;
    return m;
}

}  // namespace telk_gscl

namespace telk_gscl_V1 {

GSMembershipList::GSMembershipList() = default;

GSMembershipList::GSMembershipList(const du_di_membership_t* m) { copy(m); }

GSMembershipList::GSMembershipList(const GSMembershipList& o) { copy(o.mbrship); }

GSMembershipList::~GSMembershipList() {
    if (mbrship != nullptr) delete[] mbrship->gs_providers;
    delete mbrship;
}

GSMembershipList& GSMembershipList::operator=(const du_di_membership_t* m) {
    copy(m);
    return *this;
}

GSMembershipList& GSMembershipList::operator=(const GSMembershipList& o) {
    if (this != &o) copy(o.mbrship);
    return *this;
}

// Makes sure the record exists and has room for nitems. The array may move, so pointers into it do
// not survive this call. With keep_data false the old entries are dropped when it grows, which
// suits copy, as it overwrites them anyway.
void GSMembershipList::_prepare(int nitems, bool keep_data) {
    if (mbrship == nullptr) mbrship = new du_di_membership_t{0, nullptr};
    if (n_alloc >= nitems) return;
    // Rounds up to a multiple of 8 that is above nitems: 7 gives 8, while 8 gives 16, so most
    // appends need no new array.
    const int cap = nitems / 8 * 8 + 8;
    auto* a = new du_di_provider_t[static_cast<size_t>(cap)];
    if (keep_data && mbrship->gs_count > 0)
        std::memcpy(a, mbrship->gs_providers, sizeof(du_di_provider_t) * mbrship->gs_count);
    delete[] mbrship->gs_providers;
    mbrship->gs_providers = a;
    n_alloc = cap;
}

// A null source empties the list but keeps its array for reuse. The source's entries are copied,
// so the two records share no storage afterwards.
void GSMembershipList::copy(const du_di_membership_t* m) {
    if (m == nullptr) {
        _prepare(0, false);
        mbrship->gs_count = 0;
        return;
    }
    if (m == mbrship) return;
    _prepare(static_cast<int>(m->gs_count), false);
    if (m->gs_count > 0)
        std::memcpy(mbrship->gs_providers, m->gs_providers, sizeof(du_di_provider_t) * m->gs_count);
    mbrship->gs_count = m->gs_count;
}

int GSMembershipList::count() const {
    return mbrship == nullptr ? 0 : static_cast<int>(mbrship->gs_count);
}

void GSMembershipList::eraseall() {
    if (mbrship != nullptr) mbrship->gs_count = 0;
}

// Adds without looking for a duplicate; plus is the call that keeps entries unique. The count goes
// up only after _prepare has made room.
int GSMembershipList::append(const du_di_provider_t& id) {
    _prepare(count() + 1, true);
    mbrship->gs_providers[mbrship->gs_count++] = id;
    return 1;
}

int GSMembershipList::remove(int idx) {
    if (mbrship == nullptr || mbrship->gs_count == 0) return 0;
    const auto n = static_cast<int>(mbrship->gs_count);
    // Closes the gap and keeps the order: removing index 1 from A B C D moves C and D down, giving
    // A C D. The array itself does not shrink.
    for (int i = idx; i + 1 < n; ++i) mbrship->gs_providers[i] = mbrship->gs_providers[i + 1];
    --mbrship->gs_count;
    return 1;
}

int GSMembershipList::plus(const du_di_provider_t& id) {
    if (exists(id)) return 0;
    return append(id);
}

// Takes out the first match only, so an id appended twice is still listed once afterwards. The
// result is 1 if something was removed, else 0.
int GSMembershipList::minus(const du_di_provider_t& id) {
    const int at = find(id);
    return at < 0 ? 0 : remove(at);
}

int GSMembershipList::plus(const du_di_membership_t* m) {
    if (m == nullptr) return 0;
    // A copy: m may be this list's own record, which appending can move.
    GSMembershipList from(m);
    int added = 0;
    for (int i = 0; i < from.count(); ++i) {
        if (plus(from.at(i)))
            ++added;
        else
            GSdebugf(0x10000000, "GSMbrship::plus() is already included\n");
    }
    return added;
}

int GSMembershipList::minus(const du_di_membership_t* m) {
    if (m == nullptr) return 0;
    // Works from a copy because m may be this list's own record. Without it, taking A B from
    // itself would remove A, shift B to index 0 and shrink the count to 1, and the loop would stop
    // at i = 1 with B still listed.
    GSMembershipList from(m);
    int removed = 0;
    for (int i = 0; i < from.count(); ++i) removed += minus(from.at(i));
    return removed;
}

GSStateValue::GSStateValue() = default;

GSStateValue::GSStateValue(const du_di_state_value_t* v) { copy(v); }

GSStateValue::GSStateValue(const GSStateValue& o) { copy(o.getValue()); }

GSStateValue::~GSStateValue() { delete[] state_area; }

GSStateValue& GSStateValue::operator=(const du_di_state_value_t* v) {
    copy(v);
    return *this;
}

GSStateValue& GSStateValue::operator=(const GSStateValue& o) {
    if (this != &o) copy(o.getValue());
    return *this;
}

// Null and lengths of zero or less count as empty. The buffer only ever grows: values of 10, 4 and
// 12 bytes allocate 10, reuse it, then allocate 12. An empty value keeps the buffer and just sets
// the length to 0.
void GSStateValue::copy(const du_di_state_value_t* other) {
    const int len = other != nullptr && other->gs_length > 0 ? other->gs_length : 0;
    if (other == &state_value) return;
    if (state_size < len) {
        delete[] state_area;
        state_area = new char[static_cast<size_t>(len)];
        state_size = len;
    }
    if (len > 0) std::memcpy(state_area, other->gs_state, static_cast<size_t>(len));
    state_value.gs_length = len;
    // Points at this object's own buffer, never at the source's, so the source may go away after
    // the copy. It has to be set again each time since the buffer may have been replaced.
    state_value.gs_state = state_area;
}

}  // namespace telk_gscl_V1
