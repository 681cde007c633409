// evrespd's control point: converters, the catalogue in the message locale's
// UTF-8 form, connection changes and asynchronous notices.
#include "ZAziRmcp.h"

#include <langinfo.h>
#include <locale.h>

#include "Condition.h"
#include "ZAzi.h"
#include "nodeutil/cu_ext.h"

namespace evrespd {

namespace {

// An asynchronous notice with this bit says that the cluster configuration
// (the node's domain modes) changed.
constexpr int kClusterConfigBit = 0x1000;

ConditionRccp* Conditions(telk_rmf::RMRmcp* rmcp) {
    return dynamic_cast<ConditionRccp*>(rmcp->findRccpByName("Zyb.Condition"));
}

}  // namespace

ZAziRmcp::ZAziRmcp(const rmshell::DaemonTable& table, const rmshell::ClassFactory* factories)
    : rmshell::ShellRmcp(table, factories) {
    setlocale(LC_ALL, "");
    const char* codeset = nl_langinfo(CODESET);
    const int toRc = cu_iconv_open_1(codeset, 0, &itsToUtf8);
    const int fromRc = cu_iconv_open_1(codeset, CU_ICONV_FROM_UTF8, &itsFromUtf8);
    if (toRc != 0) itsToUtf8 = nullptr;
    if (fromRc != 0) itsFromUtf8 = nullptr;
    rmshell::traceLine(kTrStart, "code set %s: converters to UTF-8 %d, from UTF-8 %d", codeset,
                       toRc, fromRc);
}

ZAziRmcp::~ZAziRmcp() {
    // The condition class's threads (session recoveries, the retry, the
    // dispatchers) work on its conditions: they end before the cleanup
    // deletes the resources, which it does before their classes.
    if (ConditionRccp* conditions = Conditions(this)) conditions->stopMonitoring();
    // Every control point goes before the converters and the catalogue that
    // the event records use.
    cleanup();
    if (itsToUtf8 != nullptr) cu_iconv_close_1(itsToUtf8);
    if (itsFromUtf8 != nullptr) cu_iconv_close_1(itsFromUtf8);
    if (itsCatalogue != reinterpret_cast<nl_catd>(-1)) catclose(itsCatalogue);
}

void ZAziRmcp::connectionChanged(rm_conn_changed_t change) {
    ConditionRccp* conditions = Conditions(this);
    rmshell::traceLine(kTrNotice, "connection with the hub changed to %d%s", int(change),
                       conditions != nullptr ? "" : " (no condition class)");
    if (conditions != nullptr) conditions->processConnectionChange(change);
}

void ZAziRmcp::onAsyncError(rm_async_error_level_t level, int code, cu_error_t*) {
    if (!(code & kClusterConfigBit)) return;
    ConditionRccp* conditions = Conditions(this);
    rmshell::traceLine(kTrNotice, "cluster configuration notice 0x%x (level %d)%s", unsigned(code),
                       int(level), conditions != nullptr ? "" : " (no condition class)");
    if (conditions != nullptr) conditions->processClusterCfg();
}

int ZAziRmcp::getSysUtf8Msg(int number, const char** text) {
    const char* fallback = rmshell::zaziText(number);
    nl_catd catalogue;
    {
        // One thread opens it; the lookups that follow need no lock.
        std::lock_guard<std::mutex> hold(itsCatalogueLock);
        if (itsCatalogue == reinterpret_cast<nl_catd>(-1)) {
            char* utf8 = nullptr;
            const char* locale = setlocale(LC_MESSAGES, nullptr);
            if (cu_get_utf8_locale_1(locale != nullptr ? locale : "C", &utf8) == 0 &&
                utf8 != nullptr) {
                itsCatalogue = cu_catopen_1(utf8, rmshell::kZAziCatalogue, 1);
                rmshell::traceLine(
                    kTrCatalogue, "%s in %s: %s", rmshell::kZAziCatalogue, utf8,
                    itsCatalogue != reinterpret_cast<nl_catd>(-1) ? "open" : "not found");
            }
            cu_rel_utf8_locale_1(utf8);
        }
        catalogue = itsCatalogue;
    }
    // Without a catalogue the compiled-in text serves, so that the event
    // records' words are never empty on an install without ".cat" files.
    *text = catalogue != reinterpret_cast<nl_catd>(-1) ? catgets(catalogue, kSet, number, fallback)
                                                       : fallback;
    return 0;
}

bool ZAziRmcp::catalogueOpen() {
    std::lock_guard<std::mutex> hold(itsCatalogueLock);
    return itsCatalogue != reinterpret_cast<nl_catd>(-1);
}

}  // namespace evrespd
