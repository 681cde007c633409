// Owned copies of what a client keeps from notifications: a group's
// membership and its state value.
#pragma once

#include "gscl/GSUtil.h"

// Provider ids are equal when their whole 32-bit words are.
inline bool operator==(const du_di_provider_t& a, const du_di_provider_t& b) {
    return a.gs_provider_id == b.gs_provider_id;
}

namespace telk_gscl {

int gscl_find_membership(const du_di_membership_t* m, const du_di_provider_t& id);
// A new record (count 0 and no array for null or empty); the caller owns
// it and its array (gscl_delete_membership, then delete).
du_di_membership_t* gscl_clone_membership(const du_di_membership_t* m);
du_di_membership_t* gscl_delete_membership(du_di_membership_t* m);

}  // namespace telk_gscl

namespace telk_gscl_V1 {

using telk_gscl::gscl_clone_membership;
using telk_gscl::gscl_delete_membership;
using telk_gscl::gscl_find_membership;

class GSMembershipList {
  public:
    GSMembershipList();
    GSMembershipList(const du_di_membership_t* m);  // NOLINT: converts like the record
    GSMembershipList(const GSMembershipList& o);
    virtual ~GSMembershipList();
    GSMembershipList& operator=(const du_di_membership_t* m);
    GSMembershipList& operator=(const GSMembershipList& o);

    int count() const;
    du_di_provider_t at(int i) const { return mbrship->gs_providers[i]; }
    du_di_provider_t operator[](int i) const { return at(i); }
    int find(const du_di_provider_t& id) const { return gscl_find_membership(mbrship, id); }
    int exists(const du_di_provider_t& id) const { return find(id) >= 0 ? 1 : 0; }
    void eraseall();
    int append(const du_di_provider_t& id);
    int remove(int idx);
    int plus(const du_di_provider_t& id);
    int minus(const du_di_provider_t& id);
    int plus(const du_di_membership_t* m);
    int minus(const du_di_membership_t* m);
    int plus(const GSMembershipList& o) { return plus(o.mbrship); }
    int minus(const GSMembershipList& o) { return minus(o.mbrship); }
    int capacity() const { return n_alloc; }
    const du_di_membership_t* record() const { return mbrship; }

  private:
    void copy(const du_di_membership_t* m);
    void _prepare(int nitems, bool keep_data);
    int n_alloc = 0;
    du_di_membership_t* mbrship = nullptr;
};

class GSStateValue {
  public:
    GSStateValue();
    GSStateValue(const du_di_state_value_t* v);  // NOLINT: converts like the value
    GSStateValue(const GSStateValue& o);
    ~GSStateValue();
    GSStateValue& operator=(const du_di_state_value_t* v);
    GSStateValue& operator=(const GSStateValue& o);
    du_di_state_value_t* getValue() { return state_value.gs_length != 0 ? &state_value : nullptr; }
    const du_di_state_value_t* getValue() const {
        return state_value.gs_length != 0 ? &state_value : nullptr;
    }
    int capacity() const { return state_size; }

  private:
    void copy(const du_di_state_value_t* other);
    du_di_state_value_t state_value{0, nullptr};
    int state_size = 0;
    char* state_area = nullptr;
};

}  // namespace telk_gscl_V1
