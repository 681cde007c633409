/*
 * The call-home request: the text handed to the call-home agent for one
 * event, and the file it goes in.  The text is built from the event's 19
 * cached attribute values alone (and what the console knows of its
 * machines), so the same event always gives the same bytes.
 */
#ifndef SERVICERM_SECALLHOME_H
#define SERVICERM_SECALLHOME_H

#include <functional>
#include <string>
#include <vector>

#include "mgrlink/rm_api.h"

inline constexpr char kCallHomeProgram[] = "/usr/tolvane/bin/calltwl";
inline constexpr char kCallHomeDir[] = "/var/vyt";
inline constexpr size_t kDescriptionCut = 54;

enum CallHomeType : int { CH_Normal = 0, CH_CheckStop = 1 };

/* What the request needs of the machine table: whether a machine is known,
 * and "MT_MS" of every occupied record in table order.  Without the table
 * (`known` empty) no machine is known and none is listed. */
struct CecView {
    std::function<bool(const char* mt, const char* ms)> known;
    std::function<std::vector<std::string>()> machines;
};

/* The request text of `values` (indexed by attribute id) for a request of
 * `type`; `checkStopEED` is the event's checkstop file (null for none).
 * Every value has its line feeds and carriage returns made blanks and a
 * "<" that would open a marker made "(", so no value forms an entry; EED
 * paths are listed (canonical) only when they lie in `eedArea`. */
std::string buildCallHomeRequest(const rm_attribute_value_t* values, int type,
                                 const char* checkStopEED, const CecView& cecs,
                                 const char* eedArea);

/* Writes `text` to a new "<dir>/TWL_<n>" (0644, exclusive, n from
 * random(), a taken name skipped), every write checked and the file
 * synced; the path, or "" when the file could not be made whole (nothing
 * is left behind then). */
std::string writeCallHomeFile(const std::string& text, const char* dir = kCallHomeDir);

#endif /* SERVICERM_SECALLHOME_H */
