// The host key files and the trusted host list at start: the key pair is
// checked, created, or recovered from a creation cut between its two
// renames; the list is made to name the local host under each of its names
// and addresses with the local public key; the list's cache is set up; and
// the list's key for every local IPv4 interface's name is compared with the
// local public key (exit status 5 when the set-up fails).
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>

#include "casd_internal.h"
#include "has_internal.h"
#include "nodeutil/cu_ext.h"
#include "thlset/sec_thlset.h"

namespace {

constexpr size_t kNameCut = 4094;  // characters taken from a file name

// At most the first `at` characters are kept, and a shorter name comes back whole. The name must
// not be null, since a std::string is built from it.
std::string cut(const char* name, size_t at) { return std::string(name).substr(0, at); }
// Room is kept for the suffix: 4091 characters and the 4 of ".tmp" make at most 4095, so 4096
// bytes with the terminating NUL. Both the start-up test and the creation derive the temporary
// names here, which is how a later start finds what an earlier one left.
std::string tmpName(const char* name) { return cut(name, 4091) + ".tmp"; }
// The list's recovery marker: a list named "/a/list" has the marker "/a/list.cir". The cut at 4090
// bounds the result to 4094 characters.
std::string recovName(const char* name) { return cut(name, 4090) + ".cir"; }
// The directory part, used here for messages: "/a/b" gives "/a", "/b" gives "/" and a bare "b"
// gives ".". The root case needs its own branch because the substring before a slash at position 0
// would be empty.
std::string dirOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Positions count from 1, in the order of the routine's parameters. The value is narrowed to
// unsigned, so a 64-bit pointer would be reported by its low half.
int argError(const char* routine, int position, uintptr_t value) {
    return cas__error(CAS_E_ARGS, CASD_M_2651_119, routine, position, unsigned(value));
}

// A code 4 of a step: ERRID_ARG_INT_ER and 23.
int argToInternal(int rc, const char* caller) {
    // Other codes pass unchanged, among them 0 and the answer 1 that some steps give for "to be
    // created" or "already there". The step's arguments come from the daemon itself, so a refused
    // argument is reported as an internal error.
    if (rc != CAS_E_ARGS) return rc;
    feb_ERRID_ARG_INT_ER(&casd_fid, CASD_FEB_HERE, caller);
    return CAS_E_INTERNAL;
}

// Permission bits together with set-uid, set-gid and sticky. A failed stat gives mode_t(-1), which
// no value masked with 07777 can equal, so a comparison with an expected mode then counts as a
// difference.
mode_t modeOf(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

// One key file tested: 0 present, 21 absent, else the failure's code after
// its record.  A present file of another mode than `mode` is traced.
int testKeyFile(const char* path, mode_t mode, bool* present) {
    *present = false;
    // The return value tells only whether the test itself worked; whether the file is there is
    // told by *present alone.
    const int rc = sec__test_file(path);
    switch (rc) {
        case 0:
            *present = true;
            // A different mode is only traced and the file still counts as present, so a key whose
            // permissions were changed by hand does not stop the start.
            if (modeOf(path) != mode)
                casd_tr(CAS_TRC_INFO, {1, 2, 4, 8}, mode == 0400 ? 76 : 75,
                        "key file %s has mode %o", path, unsigned(modeOf(path)));
            return 0;
        // Taken as absent: the answer is 0 as for a present file, with *present left false. The
        // caller needs this to tell a pair not yet made from a failed test.
        case HAS_S_FILE_UNUSABLE:
            return 0;
        case CAS_E_MEMORY:
            feb_ERRID_KEYF_STAT_ER(&casd_fid, CASD_FEB_HERE, path, "sec__test_file", 6);
            return cas__error(CASD_E_CONFIG, CASD_M_2651_111, dirOf(path).c_str());
        case HAS_S_NO_ACCESS:
            feb_ERRID_KEYF_ACC_ER(&casd_fid, CASD_FEB_HERE, path);
            return cas__error(CASD_E_CONFIG, CASD_M_2651_110, dirOf(path).c_str());
        case CAS_E_INTERNAL:
            feb_ERRID_ARG_INT_ER(&casd_fid, CASD_FEB_HERE, "cas__test_hba_keyfiles");
            return CAS_E_INTERNAL;
        default:
            return rc;
    }
}

// Results of unlink are ignored, so a path that does not exist is no error. The files go in the
// order given, and callers rely on that order when a removal may itself be cut short.
void removeFiles(std::initializer_list<const char*> paths) {
    for (const char* p : paths) unlink(p);
}

// The local public token, with the records of a failure to read it.
int localPublicToken(sec_buffer_t* token) {
    // On success the caller owns the token and releases it with sec_release_host_token. A refused
    // argument becomes CAS_E_INTERNAL; the other failures keep their own code, so a caller can
    // still tell a lack of memory from the rest.
    const int rc = sec_get_localhost_token(SEC_LOCALHOST_PUBLIC, token);
    const char* pub = cas__hba_public_key_fname;
    switch (rc) {
        case 0:
            return 0;
        case CAS_E_ARGS:
            feb_ERRID_ARG_INT_ER(&casd_fid, CASD_FEB_HERE, "sec_get_localhost_token");
            return CAS_E_INTERNAL;
        case CAS_E_MEMORY:
            feb_ERRID_KEYF_STAT_ER(&casd_fid, CASD_FEB_HERE, pub, "sec_get_localhost_token", 6);
            break;
        case HAS_S_NO_ACCESS:
            feb_ERRID_KEYF_ACC_ER(&casd_fid, CASD_FEB_HERE, pub);
            break;
        case HAS_S_FILE_UNUSABLE:
            feb_ERRID_KEYF_CFG_ER(&casd_fid, CASD_FEB_HERE, pub);
            break;
        case CAS_E_INTERNAL:
            feb_ERRID_CASD_INT_ER(&casd_fid, CASD_FEB_HERE, "sec_get_localhost_token");
            break;
        case HAS_S_CODESET:
            feb_ERRID_I18N_MEM_ERR(&casd_fid, CASD_FEB_HERE, "sec_get_localhost_token");
            break;
        case HAS_S_LOCK_TIMEOUT:
            feb_ERRID_KEYF_PLCK_ER(&casd_fid, CASD_FEB_HERE, pub);
            break;
        default:
            break;
    }
    return rc;
}

// A 512-bit local key still works (peers' keys of that size must verify)
// but is weak: the start says so in a failure record.
void noteWeakKey(void) {
    sec_buffer_t token = nullptr;
    // An unreadable token is passed over in silence: this step only gives a notice and has no
    // status with which to stop the start.
    if (sec_get_localhost_token(SEC_LOCALHOST_PUBLIC, &token) != 0) return;
    int length = 0;
    sec_host_token_t parsed = nullptr;
    // The parse result is tested first, because `parsed` may be read only after a successful
    // parse.
    if (sec_parse_host_token(token, &length, &parsed) == 0 && parsed->sht_type == SEC_HOSTID_RSA512)
        cas__log_failure(&casd_fid, nullptr, __FILE__, __LINE__, CASD_VERSION,
                         "the host key in %s is a weak 512-bit RSA key", cas__hba_public_key_fname);
    sec_release_parsed_token(&parsed);
    sec_release_host_token(&token);
}

}  // namespace

// The interface list of the IA-64 emulation: nothing to wait for on a
// native system (the start-up repeats the call while it answers -1); the
// interface queries are the system's own.
int ia64compat_init(void) { return 0; }

// ---------------------------------------------------------------- key files

int cas__test_ssh_keyfiles(const char* path) {
    CasdRoutine r("cas__test_ssh_keyfiles");
    if (path == nullptr) return r.leave(argError(r.name, 1, 0));
    const int rc = sec__test_file(path);
    switch (rc) {
        case 0:
            return r.leave(0);
        case CAS_E_MEMORY:
            feb_ERRID_KEYF_STAT_ER(&casd_fid, CASD_FEB_HERE, path, "sec__test_file", 6);
            return r.leave(cas__error(CASD_E_CONFIG, CASD_M_2651_111, dirOf(path).c_str()));
        // A missing file is an error here, unlike in cas__test_hba_keyfiles: with ssh keys the
        // set-up creates nothing, so both files must already exist and be readable.
        case HAS_S_NO_ACCESS:
        case HAS_S_FILE_UNUSABLE:
            feb_ERRID_KEYF_ACC_ER(&casd_fid, CASD_FEB_HERE, path);
            return r.leave(cas__error(CASD_E_CONFIG, CASD_M_2651_110, dirOf(path).c_str()));
        case CAS_E_INTERNAL:
            feb_ERRID_CASD_INT_ER(&casd_fid, CASD_FEB_HERE, r.name);
            return r.leave(CAS_E_INTERNAL);
        default:
            return r.leave(rc);
    }
}

// Answers 0 when the pair is complete, 1 when the caller has to create one, and otherwise a
// failure code. The decision rests on the two final files first; the public temporary file is
// consulted only when the private key stands alone.
int cas__test_hba_keyfiles(const char* priv, const char* pub, const char* priv_tmp,
                           const char* pub_tmp) {
    CasdRoutine r("cas__test_hba_keyfiles");
    const char* const args[] = {priv, pub, priv_tmp, pub_tmp};
    for (int i = 0; i < 4; ++i)
        if (args[i] == nullptr) return r.leave(argError(r.name, i + 1, 0));
    bool has_priv = false, has_pub = false, has_priv_tmp = false, has_pub_tmp = false;
    // Each of the four tests can end the routine, so a temporary file that cannot be accessed
    // fails the start even when both final files are there.
    if (int rc = testKeyFile(priv, 0400, &has_priv)) return r.leave(rc);
    if (int rc = testKeyFile(pub, 0444, &has_pub)) return r.leave(rc);
    if (int rc = testKeyFile(priv_tmp, 0400, &has_priv_tmp)) return r.leave(rc);
    if (int rc = testKeyFile(pub_tmp, 0444, &has_pub_tmp)) return r.leave(rc);
    if (has_priv && has_pub) return r.leave(0);
    if (!has_priv && !has_pub) {
        // No rename took place, so the temporary files may be half written. They are dropped and a
        // fresh pair is asked for.
        removeFiles({priv_tmp, pub_tmp});
        return r.leave(1);
    }
    // The creation renames the private file first, so a cut between its renames cannot leave a
    // public key alone. The state is reported as a configuration error and nothing is deleted.
    if (!has_priv) {
        feb_ERRID_KEYF_CFG_ER(&casd_fid, CASD_FEB_HERE, priv);
        return r.leave(cas__error(CASD_E_CONFIG, CASD_M_2651_122, priv));
    }
    if (has_pub_tmp) {  // cut between the two renames
        // The pair is discarded and made anew. The private file must go first: if this removal is
        // cut after one unlink, the next start finds neither final file and creates a pair. In the
        // reverse order it would find a private key alone and end in the configuration error
        // below.
        removeFiles({priv, pub_tmp});
        return r.leave(1);
    }
    feb_ERRID_KEYF_CFG_ER(&casd_fid, CASD_FEB_HERE, pub);
    return r.leave(cas__error(CASD_E_CONFIG, CASD_M_2651_121, pub));
}

// Shared by the opening and the renaming of key files. `error` is the errno of the call and counts
// only when `result` is -1, so a stale value after a success does no harm.
int cas__open_rename_errcheck(const char* routine, const char* path, int kind, int result,
                              int error) {
    if (result != -1) return 0;
    const bool p = kind == CASD_KEY_PRIVATE;
    const std::string dir = dirOf(path);
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case EROFS:
        case ELOOP:
            (p ? feb_ERRID_KEYF_QDIR_ER : feb_ERRID_KEYF_PDIR_ER)(&casd_fid, CASD_FEB_HERE, path);
            // The message for the public file directly follows the one for the private file, here
            // and in the two cases below; the added 0 or 1 depends on that numbering.
            return cas__error(CASD_E_CONFIG, CASD_M_2651_116 + (p ? 0 : 1), dir.c_str());
        case EACCES:
            (p ? feb_ERRID_KEYF_QCREA_ER : feb_ERRID_KEYF_PCREA_ER)(&casd_fid, CASD_FEB_HERE, path);
            return cas__error(CASD_E_CONFIG, CASD_M_2651_112 + (p ? 0 : 1), dir.c_str());
        // An exhausted quota is treated as a full file system.
        case ENOSPC:
        case EDQUOT:
            (p ? feb_ERRID_KEYF_QSPC_ER : feb_ERRID_KEYF_PSPC_ER)(&casd_fid, CASD_FEB_HERE, path);
            return cas__error(CASD_E_CONFIG, CASD_M_2651_114 + (p ? 0 : 1), dir.c_str());
        default:
            feb_ERRID_CASD_INT_ER(&casd_fid, CASD_FEB_HERE, routine);
            return cas__error(CAS_E_INTERNAL, CASD_M_2651_118, "open", error, routine);
    }
}

int cas__hba_gen_keys(sec_buffer_t* private_key, sec_buffer_t* public_key) {
    CasdRoutine r("cas__hba_gen_keys");
    const uint32_t method = cas__hba_key_generation_method;
    // Only the two listed methods reach the generator. Any other setting answers CAS_E_ARGS, which
    // cas__setup_has turns into an internal error.
    if (method != CASD_KEYGEN_RSA512 && method != CASD_KEYGEN_RSA1024)
        return r.leave(cas__error(CAS_E_ARGS, CASD_M_2651_120, method));
    // Both tokens belong to the caller after a success; cas__create_init_hba_keyfiles releases
    // them once they are written.
    const int rc = sec_generate_rsa_localhost_token(method, private_key, public_key);
    switch (rc) {
        case 0:
            return r.leave(0);
        case CAS_E_ARGS:
            feb_ERRID_ARG_INT_ER(&casd_fid, CASD_FEB_HERE, r.name);
            return r.leave(CAS_E_INTERNAL);
        case CAS_E_MEMORY:
            feb_ERRID_HID_MEM_ERR(&casd_fid, CASD_FEB_HERE, r.name);
            return r.leave(rc);
        default:
            feb_ERRID_CASD_INT_ER(&casd_fid, CASD_FEB_HERE, r.name);
            return r.leave(rc);
    }
}

int cas__open_has_keyfile(const char* path, int kind, int* fd) {
    CasdRoutine r("cas__open_has_keyfile");
    if (path == nullptr) return r.leave(argError(r.name, 1, 0));
    if (fd == nullptr) return r.leave(argError(r.name, 3, 0));
    int f;
    do {
        // O_EXCL makes sure that the key goes into a file made by this call and not into one
        // already there, and a symbolic link at the path is not followed. The owner's write
        // permission is dropped later by chmod.
        f = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                 kind == CASD_KEY_PRIVATE ? 0600 : 0644);
    } while (f < 0 && errno == EINTR);
    // An existing file answers 1 and leaves *fd as it was, so a caller that started with -1 has
    // nothing to close.
    if (f < 0 && errno == EEXIST) return r.leave(1);
    *fd = f;
    return r.leave(cas__open_rename_errcheck(r.name, path, kind, f, errno));
}

int cas__record_hba_keys(int private_fd, int public_fd, sec_buffer_t private_key,
                         sec_buffer_t public_key, const char* private_path,
                         const char* public_path) {
    CasdRoutine r("cas__record_hba_keys");
    // The private key is written first. The paths serve only the messages; the data goes through
    // the descriptors, which stay open and remain the caller's. As they belong to temporary files,
    // a failed write leaves the final names untouched.
    const struct {
        int fd;
        sec_buffer_t key;
        const char* path;
        bool priv;
    } files[] = {{private_fd, private_key, private_path, true},
                 {public_fd, public_key, public_path, false}};
    for (const auto& f : files) {
        const int rc = sec__record_hostid_token(f.key, f.path, f.fd);
        if (rc == HAS_S_FILE_UNUSABLE) {
            (f.priv ? feb_ERRID_KEYF_QSPC_ER : feb_ERRID_KEYF_PSPC_ER)(&casd_fid, CASD_FEB_HERE,
                                                                       f.path);
            return r.leave(cas__error(CASD_E_CONFIG, CASD_M_2651_114 + (f.priv ? 0 : 1),
                                      dirOf(f.path).c_str()));
        }
        if (rc == CAS_E_INTERNAL) {
            feb_ERRID_CASD_INT_ER(&casd_fid, CASD_FEB_HERE, r.name);
            return r.leave(rc);
        }
    }
    return r.leave(0);
}

int cas__rename_has_keyfile(const char* priv_tmp, const char* priv, const char* pub_tmp,
                            const char* pub) {
    CasdRoutine r("cas__rename_has_keyfile");
    // The private file must be renamed first. cas__test_hba_keyfiles recognises a cut creation by
    // a private key without a public one but with the public temporary file; with the order
    // swapped, a cut would leave the public key alone, which is refused.
    int rc = rename(priv_tmp, priv);
    if (int e = cas__open_rename_errcheck(r.name, priv, CASD_KEY_PRIVATE, rc, errno))
        return r.leave(e);
    // The hook point lies in the window between the renames, where the state that the start-up
    // test recovers from exists.
    casd_hook(CASD_HOOK_KEY_RENAMES);
    rc = rename(pub_tmp, pub);
    return r.leave(cas__open_rename_errcheck(r.name, pub, CASD_KEY_PUBLIC, rc, errno));
}

int cas__create_init_hba_keyfiles(const char* priv, const char* pub) {
    CasdRoutine r("cas__create_init_hba_keyfiles");
    if (priv == nullptr) return r.leave(argError(r.name, 1, 0));
    if (pub == nullptr) return r.leave(argError(r.name, 2, 0));
    const std::string priv_tmp = tmpName(priv), pub_tmp = tmpName(pub);
    // Left-over temporary files have to go before the opening below, which uses O_EXCL and would
    // answer 1 for each of them.
    removeFiles({priv_tmp.c_str(), pub_tmp.c_str()});
    casd_tr(CAS_TRC_INFO, {1, 2, 4, 8}, 93, "creating the host key pair %s and %s", priv, pub);

    sec_buffer_t priv_key = nullptr, pub_key = nullptr;
    int rc = cas__hba_gen_keys(&priv_key, &pub_key);
    if (rc != 0) {
        casd_tr(CAS_TRC_ERRORS, {1, 2, 4, 8}, 92, "host key generation failed: %d", rc);
        return r.leave(rc);
    }
    // The -1 marks a descriptor not opened, and the two flags tell which locks are held. The
    // common clean-up below thus undoes just what was reached, whichever step failed.
    int priv_fd = -1, pub_fd = -1;
    bool priv_locked = false, pub_locked = false;
    rc = cas__open_has_keyfile(priv_tmp.c_str(), CASD_KEY_PRIVATE, &priv_fd);
    if (rc == 0) rc = cas__open_has_keyfile(pub_tmp.c_str(), CASD_KEY_PUBLIC, &pub_fd);
    rc = argToInternal(rc, r.name);
    for (auto [fd, locked, path, priv_side] :
         {std::tuple{priv_fd, &priv_locked, priv_tmp.c_str(), true},
          std::tuple{pub_fd, &pub_locked, pub_tmp.c_str(), false}}) {
        if (rc != 0) break;
        // Private file first, then public. After a failure the next round breaks out before it
        // tries its lock, and the flag of the file not reached stays false.
        rc = sec__writelock_file(fd, r.name);
        if (rc == HAS_S_LOCK_TIMEOUT)
            (priv_side ? feb_ERRID_KEYF_QLCK_ER : feb_ERRID_KEYF_PLCK_ER)(&casd_fid, CASD_FEB_HERE,
                                                                          path);
        else if (rc == CAS_E_INTERNAL)
            feb_ERRID_CASD_INT_ER(&casd_fid, CASD_FEB_HERE, r.name);
        *locked = rc == 0;
    }
    if (rc == 0)
        rc = cas__record_hba_keys(priv_fd, pub_fd, priv_key, pub_key, priv_tmp.c_str(),
                                  pub_tmp.c_str());
    // Released on success and failure alike, as soon as the keys are written or the writing was
    // skipped.
    sec_release_host_token(&priv_key);
    sec_release_host_token(&pub_key);
    if (priv_locked) sec__unlock_file(priv_fd, r.name);
    if (pub_locked) sec__unlock_file(pub_fd, r.name);
    if (priv_fd >= 0) close(priv_fd);
    if (pub_fd >= 0) close(pub_fd);
    if (rc != 0) {
        // Only the temporary files are removed here, because nothing has been renamed yet.
        removeFiles({priv_tmp.c_str(), pub_tmp.c_str()});
        return r.leave(rc);
    }
    // Done before the renames, so that the files appear under their final names already with the
    // modes 0400 and 0444 that the start-up test expects. The result is not examined; another mode
    // is traced at the next start.
    chmod(priv_tmp.c_str(), 0400);
    chmod(pub_tmp.c_str(), 0444);
    rc = cas__rename_has_keyfile(priv_tmp.c_str(), priv, pub_tmp.c_str(), pub);
    // A failed second rename leaves the new private key without its public half, so all four names
    // are cleared. The private key goes before the public temporary file, which keeps a cut at
    // this point recoverable as well.
    if (rc != 0) removeFiles({priv_tmp.c_str(), priv, pub_tmp.c_str(), pub});
    return r.leave(rc);
}

// ---------------------------------------------------------- trusted host list

int cas__test_has_thlfile_recov(const char* path) {
    CasdRoutine r("cas__test_has_thlfile_recov");
    // The path must not be null. The answer 41 means that the marker is there, and cas__setup_has
    // then fills the existing list again; 0 means that there is none.
    const std::string marker = recovName(path);
    const int rc = sec__test_file(marker.c_str());
    switch (rc) {
        case 0:
            casd_tr(CAS_TRC_INFO, {1, 2, 4, 8}, 301, "recovery marker %s present", marker.c_str());
            return r.leave(41);
        case HAS_S_FILE_UNUSABLE:
            casd_tr(CAS_TRC_INFO, {8}, 303, "no recovery marker %s", marker.c_str());
            return r.leave(0);
        case HAS_S_NO_ACCESS:
            feb_ERRID_THL_ACC_ER(&casd_fid, CASD_FEB_HERE, marker.c_str());
            return r.leave(cas__error(CASD_E_CONFIG, CASD_M_2651_123, dirOf(marker).c_str()));
        default:
            feb_ERRID_CASD_INT_ER(&casd_fid, CASD_FEB_HERE, r.name);
            return r.leave(CAS_E_INTERNAL);
    }
}

int cas__test_has_thlfile(const char* path) {
    CasdRoutine r("cas__test_has_thlfile");
    if (path == nullptr) return r.leave(argError(r.name, 1, 0));
    const int rc = sec__test_file(path);
    if (rc == HAS_S_NO_ACCESS) {
        feb_ERRID_THL_ACC_ER(&casd_fid, CASD_FEB_HERE, path);
        return r.leave(cas__error(CASD_E_CONFIG, CASD_M_2651_123, dirOf(path).c_str()));
    }
    // An absent list answers 1 before the marker is looked at, so a missing list with a marker is
    // created anew and not treated as a recovery.
    if (rc == HAS_S_FILE_UNUSABLE) return r.leave(1);
    if (rc == CAS_E_INTERNAL) {
        feb_ERRID_CASD_INT_ER(&casd_fid, CASD_FEB_HERE, r.name);
        return r.leave(rc);
    }
    if (rc != 0) return r.leave(rc);
    struct stat st {};
    // An empty list, like one of another mode below, is only traced and accepted as present.
    if (stat(path, &st) == 0 && st.st_size == 0)
        casd_tr(CAS_TRC_INFO, {1, 2, 4, 8}, 74, "trusted host list %s is empty", path);
    if (modeOf(path) != 0444)
        casd_tr(CAS_TRC_INFO, {1, 2, 4, 8}, 77, "trusted host list %s has mode %o", path,
                unsigned(modeOf(path)));
    return r.leave(cas__test_has_thlfile_recov(path));
}

int cas__open_has_thlfile(const char* path, int mode, int* handle) {
    CasdRoutine r("cas__open_has_thlfile");
    if (path == nullptr) return r.leave(argError(r.name, 1, 0));
    int f;
    do {
        // With mode 0 the list must be new. With another mode an existing list is opened as well,
        // and as O_TRUNC is not given its contents stay.
        f = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (mode == 0 ? O_EXCL : 0), 0644);
    } while (f < 0 && errno == EINTR);
    // Saved at once, since later calls may change errno before the switch reads it.
    const int err = errno;
    if (f >= 0) {
        // The call only makes the file exist with mode 0444. No descriptor is handed out, and a
        // handle the caller passes is set to -1.
        close(f);
        chmod(path, 0444);
        if (handle != nullptr) *handle = -1;
        return r.leave(0);
    }
    const std::string dir = dirOf(path);
    switch (err) {
        case EEXIST:
            // Possible only with mode 0, when the list appeared after it had been tested as
            // absent.
            return r.leave(1);
        case ENOENT:
        case ENOTDIR:
        case EROFS:
        case ELOOP:
            feb_ERRID_THL_DIR_ER(&casd_fid, CASD_FEB_HERE, path);
            // The three list messages are numbered in a row from CASD_M_2651_124: creation
            // refused, no space (+1) and directory unusable (+2).
            return r.leave(cas__error(CASD_E_CONFIG, CASD_M_2651_124 + 2, dir.c_str()));
        case EACCES:
            feb_ERRID_THL_CREAT_ER(&casd_fid, CASD_FEB_HERE, path);
            return r.leave(cas__error(CASD_E_CONFIG, CASD_M_2651_124, dir.c_str()));
        case ENOSPC:
        case EDQUOT:
            feb_ERRID_THL_SPC_ER(&casd_fid, CASD_FEB_HERE, path);
            return r.leave(cas__error(CASD_E_CONFIG, CASD_M_2651_124 + 1, dir.c_str()));
        default:
            feb_ERRID_CASD_INT_ER(&casd_fid, CASD_FEB_HERE, r.name);
            return r.leave(cas__error(CAS_E_INTERNAL, CASD_M_2651_118, "open", err, r.name));
    }
}

int cas__record_hba_thl_entry(sec_buffer_t public_token) {
    CasdRoutine r("cas__record_hba_thl_entry");
    if (public_token == nullptr) return r.leave(argError(r.name, 1, 0));
    cas_hostidlist_t ids{};
    // The entries are first collected in memory under one and the same token and then recorded in
    // a single call, so a failure halfway through the identities records none of them.
    int rc = hba__get_localhost_idlist(HBA_WHICH_NAMES | HBA_WHICH_ADDRS, &ids);
    sec_thlist_t list = nullptr;
    for (uint32_t i = 0; rc == 0 && i < ids.count; ++i) {
        const cas_hostid_t& id = ids.entries[i];
        // Only the IPv4 form of an address names the host in the list.
        if (id.value == nullptr || *id.value == '\0') continue;
        if (id.type == HBA_C_IDV_TYPE_IPADDR && std::strchr(id.value, ':') != nullptr) continue;
        rc = sec_add_host_token_to_list(id.value, public_token, &list);
    }
    // Without a usable identity the list stays null; nothing is recorded and the answer is still
    // 0.
    if (rc == 0 && list != nullptr) rc = sec_rec_thl_list(list);
    if (rc != 0) casd_tr(CAS_TRC_ERRORS, {1, 2, 4, 8}, 61, "line %d: %d", __LINE__, rc);
    sec_release_thl_list(list);
    cas__release_hostidlist(&ids, 0);
    return r.leave(rc);
}

int cas__create_init_hba_thlfile(const char* path, int mode) {
    CasdRoutine r("cas__create_init_hba_thlfile");
    if (path == nullptr) return r.leave(argError(r.name, 1, 0));
    // `mode` has the meaning it has in cas__open_has_thlfile: 0 for a list to be made, another
    // value for one to be filled again.
    int rc = cas__open_has_thlfile(path, mode, nullptr);
    if (rc != 0) {
        if (rc == CASD_E_CONFIG)
            casd_tr(CAS_TRC_ERRORS, {1, 2, 4, 8}, 264, "cannot create %s", path);
        else if (rc != 1)
            casd_tr(CAS_TRC_ERRORS, {1, 2, 4, 8}, 266, "creating %s: %d", path, rc);
        return r.leave(rc);
    }
    sec_buffer_t token = nullptr;
    rc = localPublicToken(&token);
    // Keeps apart two failures that can carry the same code. A lack of memory while the local key
    // was read leaves the new file in place; the same code from filling the list removes it. A
    // list that existed before, with a mode other than 0, is kept in either case.
    const bool token_failed = rc != 0;
    if (rc == 0) rc = argToInternal(cas__record_hba_thl_entry(token), r.name);
    sec_release_host_token(&token);
    // A list made here that could not be filled does not stay.
    if (rc != 0 && mode == 0 && !(token_failed && rc == CAS_E_MEMORY)) unlink(path);
    return r.leave(rc);
}

// --------------------------------------------------------------- host check

int cas__test_thlfile_key(const char* host_name) {
    CasdRoutine r("cas__test_thlfile_key");
    sec_buffer_t local = nullptr, listed = nullptr;
    // Only a local key that cannot be read gives a failure. A host missing from the list and a
    // host listed with another key are both reported and answer 0.
    if (int rc = localPublicToken(&local)) return r.leave(rc);
    // Whatever the reason for a failed look-up, the host counts as not listed.
    if (sec_get_host_token(host_name, &listed) != 0) {
        casd_tr(CAS_TRC_INFO, {1, 2, 4, 8}, 94, "%s is not in the trusted host list", host_name);
    } else if (listed->length != local->length ||
               std::memcmp(listed->value, local->value, size_t(local->length)) != 0) {
        feb_ERRID_THL_KEY_ER(&casd_fid, CASD_FEB_HERE, cas__hba_trusted_host_list_fname,
                             cas__hba_public_key_fname);
        // Status 0: the message is issued although the check goes on and the routine answers 0.
        cas__error(0, CASD_M_2651_131, cas__hba_public_key_fname, cas__hba_trusted_host_list_fname);
        casd_tr(CAS_TRC_ERRORS, {1, 2, 4, 8}, 95, "the list's key for %s is not the local key",
                host_name);
    }
    sec_release_host_token(&local);
    sec_release_host_token(&listed);
    return r.leave(0);
}

// Every up IPv4 interface's host name must carry the local public key in
// the list.  The interfaces come from getifaddrs (the old fixed-size query
// held 64 entries at most).
int cas__check_host(void) {
    CasdRoutine r("cas__check_host");
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) {
        // Taken before the log call, which may change errno.
        const int err = errno;
        cas__log_failure(&casd_fid, nullptr, __FILE__, __LINE__, CASD_VERSION,
                         "2651-118 getifaddrs failed (%d) in cas__check_host", err);
        return r.leave(cas__error(CAS_E_SOCKET, CASD_M_2651_118, "getifaddrs", err, r.name));
    }
    int rc = 0;
    // Stops at the first failure, which can only be that the local key was not readable; differing
    // keys do not end the loop.
    for (ifaddrs* i = all; i != nullptr && rc == 0; i = i->ifa_next) {
        // The address is null for an interface that has none. Selection is by address family
        // alone, and an interface with two IPv4 addresses appears twice, so each address is looked
        // up.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        hostent* he = nullptr;
        // The 4 is the length of an IPv4 address in bytes. An address that resolves to no name is
        // passed over without a failure, as there is no name to look up in the list.
        if (cu_gethostbyaddr_1(&in->sin_addr, 4, AF_INET, &he) != 0 || he == nullptr ||
            he->h_name == nullptr)
            continue;
        const std::string name = he->h_name;  // the entry is reused by the next look-up
        rc = cas__test_thlfile_key(name.c_str());
    }
    freeifaddrs(all);
    return r.leave(rc);
}

// ------------------------------------------------------------------ set-up

int cas__setup_has(void) {
    CasdRoutine r("cas__setup_has");
    const char* priv = cas__hba_private_key_fname;
    const char* pub = cas__hba_public_key_fname;
    const char* thl = cas__hba_trusted_host_list_fname;
    // With ssh keys the set-up ends here: both files are only tested, and neither the trusted host
    // list nor its cache is touched.
    if (cas__hba_using_ssh_keys) {
        int rc = cas__test_ssh_keyfiles(priv);
        if (rc == 0) rc = cas__test_ssh_keyfiles(pub);
        return r.leave(argToInternal(rc, r.name));
    }
    const std::string priv_tmp = tmpName(priv), pub_tmp = tmpName(pub);
    int rc = cas__test_hba_keyfiles(priv, pub, priv_tmp.c_str(), pub_tmp.c_str());
    // The answer 1 covers both a first start and a creation cut between its renames; the test has
    // already removed what was left over.
    if (rc == 1) rc = cas__create_init_hba_keyfiles(priv, pub);
    rc = argToInternal(rc, r.name);
    // Nothing below can work without a key pair: the list is filled with the local public key and
    // then compared with it.
    if (rc != 0) return r.leave(rc);
    noteWeakKey();

    // The list's step writes its own failure records and never ends the set-up.
    const int thl_rc = cas__test_has_thlfile(thl);
    // The comparison becomes the mode: an absent list (1) gives 0 and must be newly made, a
    // recovery (41) gives 1 and opens the existing one.
    if (thl_rc == 1 || thl_rc == 41)
        argToInternal(cas__create_init_hba_thlfile(thl, thl_rc == 41), r.name);
    const std::string marker = recovName(thl);
    // The marker goes only after the list step, so that a start cut while it fills the list again
    // finds the marker and repeats the work.
    if (unlink(marker.c_str()) == 0)
        casd_tr(CAS_TRC_INFO, {1, 2, 4, 8}, 305, "recovery marker removed");
    else
        casd_tr(CAS_TRC_INFO, {8}, 306, "recovery marker %s",
                errno == ENOENT ? "[none]" : marker.c_str());

    // Set up after the list was made or filled again. A failure is recorded but does not end the
    // set-up, and its code is not returned.
    rc = sec_init_thl_cache(&cas__hba_thl_cache);
    if (rc == CAS_E_MEMORY)
        feb_ERRID_THL_MEM_ER(&casd_fid, CASD_FEB_HERE);
    else if (rc == HAS_S_NO_ACCESS || rc == HAS_S_FILE_UNUSABLE)
        feb_ERRID_THL_ACC_ER(&casd_fid, CASD_FEB_HERE, thl);
    else if (rc != 0)
        feb_ERRID_CASD_INT_ER(&casd_fid, CASD_FEB_HERE, r.name);
    // The status of the whole set-up from here on is that of the interface check alone.
    return r.leave(cas__check_host());
}
