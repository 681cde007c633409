// The tables other files declare: each is compiled or linked in once,
// from its component (CMakeLists.txt).
#include "LparCmdTexts.h"
#include "auditrecs_texts.h"
#include "cas/cas_internal.h"
#include "cfd_messages.h"
#include "clog_texts.h"
#include "fc_msgtab.h"
#include "idm_internal.h"
#include "makers.h"
#include "mapcheck_messages.h"
#include "mcd_messages.h"
#include "mpm_internal.h"
#include "mss_internal.h"
#include "rmac/RMACErrors.h"
#include "rmf/RMErrors.h"
#include "rmshell/Catalogues.h"
#include "sec_internal.h"
#include "telk_base/CException.h"
#include "vivid/vivid_messages.h"

// The service manager's header brings its daemon's classes; its table is
// declared where it is defined (rm/ServiceRM/ServiceRM.h).
extern const char* const cu_mesgtbl_ServiceRM_set[16];

namespace nls {

void vivid(Catalogue& c) { c.indexed(1, vivid::cu_mesgtbl_VIVID_set); }
void clog(Catalogue& c) { c.indexed(clogtext::kSet, clogtext::kTexts); }
// Set 1 is logkeepd's, set 4 the audit-record commands'.
void auditRM(Catalogue& c) {
    c.indexed(1, cu_mesgtbl_AuditRM_set);
    c.indexed(auditrecs::kSet, auditrecs::kTexts);
}
void zazi(Catalogue& c) { c.indexed(1, cu_mesgtbl_ZAzi_set); }
void sensorRM(Catalogue& c) { c.indexed(1, cu_mesgtbl_SensorRM_set); }
void fsRM(Catalogue& c) { c.indexed(1, cu_mesgtbl_FSrm_set); }
void hostRM(Catalogue& c) { c.indexed(1, cu_mesgtbl_HostRM_set); }
void reroruVO(Catalogue& c) { c.indexed(1, cu_mesgtbl_ReroruVO_set); }
void serviceRM(Catalogue& c) { c.indexed(1, cu_mesgtbl_ServiceRM_set); }
void lparCmdRM(Catalogue& c) { c.indexed(1, lparcmd::kMessages); }
// The hub's set of "qv_viz.cat".
void monitord(Catalogue& c) {
    for (int n = 1; n <= kLastMsg; ++n) c.add(kMsgSet, n, monitord_default_msg(n));
}
void rmf(Catalogue& c) { c.indexed(1, cu_mesgtbl_qv_rmf_set); }
void rmac(Catalogue& c) { c.indexed(1, cu_mesgtbl_qv_rmac_set); }
void dev(Catalogue& c) { c.indexed(1, cu_mesgtbl_qv_dev_set); }
void ffdc(Catalogue& c) {
    unsigned count = 0;
    const fc_msg_entry* e = fc_msg_table(&count);
    for (unsigned i = 0; i < count; ++i) c.add(e[i].set, e[i].number, e[i].text);
}
void qvsec(Catalogue& c) { c.indexed(1, sec__msg_table); }
void qvcas(Catalogue& c) { c.indexed(1, cu_mesgtbl_qvcas_msg); }
void qvidm(Catalogue& c) { c.indexed(1, idm__msg_table); }
void mapcheck(Catalogue& c) { c.indexed(1, mapcheck__msg_table); }
void unixMpm(Catalogue& c) { c.indexed(1, mpm__msg_table); }
void qvmss(Catalogue& c) { c.indexed(1, cu_mesgtbl_qvmss_msg); }

}  // namespace nls
