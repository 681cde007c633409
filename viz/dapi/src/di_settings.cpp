// The distinguished-daemon marker and the heartbeat tuning file.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dil_int.h"
#include "nodeutil/cu_error.h"

using namespace dil;

namespace {

// The unit names go into the error records through DIL_HERE; setting and unsetting the marker
// share one.
constexpr const char* kUnitDD = "viz/dapi/di_set_unset_dd";
constexpr const char* kUnitTune = "viz/dapi/di_tune_heartbeat";
constexpr const char* kMarker = "/var/qv/cfg/qvrmc.isdd";
constexpr const char* kTuneFile = "/var/qv/cfg/mc.tunehb";

constexpr uint16_t kCodeSetDD = 4;
constexpr uint16_t kCodeUnsetDD = 5;
constexpr uint16_t kCodeTune = 8;

// The tuning file's names, in the order they are written.
constexpr const char* kNames[] = {
    "GROUPSIZE=", "FREQUENCY=", "SENSITIVITY=", "IP_RETRIES=", "MS_RCVBUF="};
// Positions in kNames, which also index Values. Whoever inserts or reorders a name there has to
// adjust these two, or tune puts the new settings under the wrong names.
constexpr int kFrequency = 1, kSensitivity = 2;

// A public routine's end: a daemon that is not running is no failure.
int notify(uint16_t code, const char* text) {
    // Both 0 and -1 end as success with the thread's error object cleared; other codes go back to
    // the caller as they came.
    const int rc = send_request_to_daemon(code, 0, text);
    if (rc == -1 || rc == 0) {
        cu_set_no_error_1();
        return 0;
    }
    return rc;
}

// Parallel arrays indexed like kNames. The separate flag tells a missing line from one that says
// 0, so tune writes back just the lines it found.
struct Values {
    bool set[5] = {};
    unsigned long value[5] = {};
};

// Reads the values of the tuning file; 0, or errno with the failing step.
int read_values(Values& v, const char** step) {
    FILE* in = std::fopen(kTuneFile, "re");
    if (in == nullptr) {
        // A missing file leaves every value unset and is no failure; tune then writes a file of
        // two lines.
        if (errno == ENOENT) return 0;
        *step = "fopen(r)";
        return errno;
    }
    char line[128];
    int err = 0;
    while (err == 0 && std::fgets(line, sizeof line, in) != nullptr) {
        for (int i = 0; i < 5; ++i) {
            const size_t n = std::strlen(kNames[i]);
            if (std::strncmp(line, kNames[i], n) != 0) continue;
            // strtoul would take leading blanks and a sign, so the first character has to be a
            // digit. For "GROUPSIZE=+8" end stays null and the line is refused with EINVAL.
            const char* p = line + n;
            char* end = nullptr;
            errno = 0;
            const unsigned long x = std::isdigit((unsigned char)*p) ? std::strtoul(p, &end, 10) : 0;
            if (end == nullptr || errno != 0 || x > 0x7FFFFFFFul ||
                (*end != ' ' && *end != '\t' && *end != '\n' && *end != '\0')) {
                *step = "fgets(value)";
                err = EINVAL;
            } else if (v.set[i]) {
                *step = "fgets(duplicate)";
                err = EINVAL;
            } else {
                v.set[i] = true;
                v.value[i] = x;
            }
            // A line belongs to one name at most. Lines that match no name are passed over, so
            // they are missing from the file tune writes.
            break;
        }
    }
    if (err == 0 && std::ferror(in)) {
        *step = "fgets";
        err = EIO;
    }
    std::fclose(in);
    return err;
}

// Reads the old file first so that the settings not given here survive, then writes a temporary
// file and renames it over the old one. The daemon is told last, when the new file is in place.
int tune(int frequency, int sensitivity) {
    const char* step = nullptr;
    Values v;
    int err = read_values(v, &step);
    if (err != 0) return fail_syscall(DIL_HERE(kUnitTune), step, err);
    v.set[kFrequency] = v.set[kSensitivity] = true;
    v.value[kFrequency] = (unsigned long)frequency;
    v.value[kSensitivity] = (unsigned long)sensitivity;
    std::string text;
    for (int i = 0; i < 5; ++i) {
        if (!v.set[i]) continue;
        const long shown = i == kFrequency     ? frequency
                           : i == kSensitivity ? sensitivity
                                               : (long)v.value[i];
        text += kNames[i] + std::to_string(shown) + "\n";
    }
    // The temporary file lies in the same directory, because rename works only within one file
    // system.
    const std::string temp = std::string(kTuneFile) + "." + std::to_string((long)getpid());
    const int fd = create_private(temp);
    if (fd < 0) return fail_syscall(DIL_HERE(kUnitTune), "fopen(w)", errno);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            err = w < 0 ? errno : EIO;
            break;
        }
        done += (size_t)w;
    }
    // close can report a write error that came late; an earlier error is kept in preference to it.
    if (close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        unlink(temp.c_str());
        return fail_syscall(DIL_HERE(kUnitTune), "fprintf", err);
    }
    if (rename(temp.c_str(), kTuneFile) != 0) {
        err = errno;
        unlink(temp.c_str());
        return fail_syscall(DIL_HERE(kUnitTune), "rename", err);
    }
    char arg[32];
    std::snprintf(arg, sizeof arg, "%d:%d", frequency, sensitivity);
    return notify(kCodeTune, arg);
}

}  // namespace

extern "C" {

int di_set_dd_1(void) {
    const int fd = open(kMarker, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail_syscall(DIL_HERE(kUnitDD), "open", errno);
    // A marker left by someone else keeps its mode unless we set it.
    const int rc = fchmod(fd, 0600);
    // close may overwrite errno, so the result of fchmod is saved first.
    const int err = errno;
    close(fd);
    if (rc != 0) return fail_syscall(DIL_HERE(kUnitDD), "fchmod", err);
    return notify(kCodeSetDD, nullptr);
}

int di_unset_dd_1(void) {
    // A marker already gone counts as unset, and the daemon is told in that case too.
    if (unlink(kMarker) != 0 && errno != ENOENT)
        return fail_syscall(DIL_HERE(kUnitDD), "unlink", errno);
    return notify(kCodeUnsetDD, nullptr);
}

int di_tune_heartbeat_1(int frequency, int sensitivity) { return tune(frequency, sensitivity); }

}  // extern "C"
