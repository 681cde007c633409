/*
 * evrespd's daemon object and resource-manager control point "Zyb.ZAZI":
 * the shell's, with the two code-set converters, the message catalogue in
 * the UTF-8 form of the message locale, and the reactions to connection
 * changes and asynchronous notices, which go to the condition class.
 */
#ifndef EVRESPD_ZAZIRMCP_H
#define EVRESPD_ZAZIRMCP_H

#include <nl_types.h>

#include <mutex>

#include "nodeutil/cu_iconv.h"
#include "rmshell/Shell.h"

namespace evrespd {

class ZAziDaemon : public rmshell::ShellDaemon {
  public:
    using rmshell::ShellDaemon::ShellDaemon;
};

class ZAziRmcp : public rmshell::ShellRmcp {
  public:
    /* The locale is set from the environment and the converters opened. */
    ZAziRmcp(const rmshell::DaemonTable& table, const rmshell::ClassFactory* factories);
    ~ZAziRmcp() override;

    void connectionChanged(rm_conn_changed_t change) override;

    /* The text of message `number` of "Zyb.ZAzi.cat" in the UTF-8 form of
     * the message locale (the catalogue opened at the first call, tried
     * again while it does not open); the compiled-in text when the catalogue
     * cannot be opened or lacks the message, the bad-id text for a number
     * outside 1 to 111.  The text belongs to the catalogue or the table: the
     * caller copies it.  Always 0. */
    int getSysUtf8Msg(int number, const char** text);

    /* Whether the catalogue is open (after a lookup). */
    bool catalogueOpen();

  protected:
    void onAsyncError(rm_async_error_level_t level, int code, cu_error_t* error) override;

  private:
    cu_iconv_t* itsToUtf8 = nullptr;   /* the locale's code set to UTF-8 */
    cu_iconv_t* itsFromUtf8 = nullptr; /* and back */
    std::mutex itsCatalogueLock;
    nl_catd itsCatalogue = reinterpret_cast<nl_catd>(-1);
};

}  // namespace evrespd

#endif
