// The message locales of Zyb.ServiceEvent: the console's own, read from
// the system's settings, or the one a console pushed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "GktRccp.h"
#include "ServiceEventRccp.h"
#include "ServiceRM.h"
#include "srmcommon/srm_trace.h"

namespace {

const char kI18nFile[] = "/etc/sysconfig/i18n";
const unsigned int kLocaleListSize = 10;

}  // namespace

// Any name starting with C matches, such as "C.UTF-8", and so does "en_US" with any suffix. An
// empty name does not match.
bool localeUntranslated(const char* name) {
    return name[0] == 'C' || strncmp(name, "en_US", 5) == 0 || strncmp(name, "En_US", 5) == 0;
}

// The caller's buffer must hold at least 20 bytes: up to 19 characters and the terminator. It is
// left empty on every failure.
void __GetLANGFrom_i18n(char* buffer) {
    buffer[0] = '\0';
    const int fd = open(kI18nFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        __VError("Exit __GetLANGFrom_i18n: Can't open %s", kI18nFile);
        return;
    }
    // One byte more than is read, for the terminator strstr needs.
    char text[257];
    ssize_t n;
    do n = read(fd, text, 256);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) {
        __VWarning("Exit __GetLANGFrom_i18n: empty file");
        return;
    }
    text[n] = '\0';
    const char* lang = strstr(text, "LANG=");
    if (lang == nullptr) return;
    // LANG="value": the opening quote is skipped, the value ends at the
    // closing one (or its line).
    const char* value = lang + 5;
    if (*value == '"') ++value;
    // For LANG="de_DE.UTF-8" this stops at the closing quote, giving 11; without quotes the
    // newline ends the value.
    size_t len = strcspn(value, "\"\n");
    if (len > 19) len = 19;
    memcpy(buffer, value, len);
    buffer[len] = '\0';
}

void ServiceEventRccp::initSERccpPriv() {
    {
        // Held for this block only: addLocale below takes the same mutex, which is not recursive.
        std::lock_guard<std::mutex> hold(localeMutex);
        lcListSize = kLocaleListSize;
        maxLcUsed = 0;
        lcList.assign(kLocaleListSize, LCList{nullptr, ""});
    }
    char lang[20];
    __GetLANGFrom_i18n(lang);
    addLocale(lang);
}

void ServiceEventRccp::cleanupSERccpPriv() {
    std::lock_guard<std::mutex> hold(localeMutex);
    lcList.clear();
    lcListSize = maxLcUsed = 0;
}

void ServiceEventRccp::addLocale(const char* name) {
    if (name == nullptr) return;
    __VTrace("Enter addLocale <%s>", name);
    if (localeUntranslated(name)) {
        __VTrace("Exit addLocale - ignore");
        return;
    }
    if (strlen(name) > sizeof(LCList::name) - 1) {
        __VTrace("Exit addLocale - <%s> is longer than a locale name can be", name);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(localeMutex);
        // An empty table means cleanup has run. An empty name compares zero characters, so it
        // counts as equal and leaves the table alone.
        if (lcList.empty() || strncmp(lcList[0].name, name, strlen(name)) == 0) return;
        __VDebug("Update locale");
        // The length check above ensures this never truncates. The new name replaces slot 0, the
        // one getLocale reads.
        snprintf(lcList[0].name, sizeof lcList[0].name, "%s", name);
        maxLcUsed = 1;
    }
    // Outside the table's lock: the push talks to every node.
    auto* gkt = dynamic_cast<GktRccp*>(getRmcp()->findRccpByName(kGktClass));
    if (gkt != nullptr) gkt->sendPymLocale(name);
}

// Returns a copy made under the lock, so a later addLocale cannot change the caller's string.
std::string ServiceEventRccp::getLocale() {
    std::lock_guard<std::mutex> hold(localeMutex);
    return lcList.empty() ? std::string() : std::string(lcList[0].name);
}
