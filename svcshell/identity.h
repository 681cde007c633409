// The two identities of svcshell and swmgrctl: the caller's, as the program
// was started, and the root account's whole one (its groups, group and user
// id).  Root's user id over the caller's group and groups would make every
// file a root child creates, and every daemon it starts, the caller's
// group's.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace svcshell {

class Caller {
  public:
    Caller() : uid_(getuid()), gid_(getgid()) {
        int n = getgroups(0, nullptr);
        if (n > 0) {
            groups_.resize(static_cast<size_t>(n));
            n = getgroups(n, groups_.data());
            groups_.resize(n > 0 ? static_cast<size_t>(n) : 0);
        }
    }

    uid_t uid() const { return uid_; }

    // The root account's groups, group and user id (0 without the
    // account); false when they cannot all be taken, and then the caller's
    // identity is whole again.  A program that is not set-user-id root
    // fails at the first step and changes nothing.
    bool become_root() const {
        struct passwd* root = getpwnam("root");
        const std::string name = root != nullptr ? root->pw_name : "root";
        const uid_t uid = root != nullptr ? root->pw_uid : 0;
        const gid_t gid = root != nullptr ? root->pw_gid : 0;
        if (initgroups(name.c_str(), gid) == 0 && setgid(gid) == 0 && setuid(uid) == 0) {
            return true;
        }
        restore();
        return false;
    }

    // Back to the caller's groups, group and user id, each tried even when
    // one before it fails; false when one of them cannot be set.  System
    // calls only, so that a signal handler may call it.
    bool restore() const {
        bool whole = setgroups(groups_.size(), groups_.data()) == 0;
        whole = setgid(gid_) == 0 && whole;
        return setuid(uid_) == 0 && whole;
    }

  private:
    uid_t uid_;
    gid_t gid_;
    std::vector<gid_t> groups_;
};

}  // namespace svcshell
