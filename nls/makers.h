// Each catalogue and the function that gathers its tables; the functions
// live beside the tables they reach (one file per component).
#pragma once

#include "catsource.h"

namespace nls {

void vivid(Catalogue&);
void clog(Catalogue&);
void auditRM(Catalogue&);
void zazi(Catalogue&);
void sensorRM(Catalogue&);
void fsRM(Catalogue&);
void hostRM(Catalogue&);
void reroruVO(Catalogue&);
void serviceRM(Catalogue&);
void lparCmdRM(Catalogue&);
void monitord(Catalogue&);
void rmf(Catalogue&);
void rmac(Catalogue&);
void dev(Catalogue&);
void ffdc(Catalogue&);
void trace(Catalogue&);
void ringdump(Catalogue&);
void src(Catalogue&);
void srcStatus(Catalogue&);
void qvsec(Catalogue&);
void qvcas(Catalogue&);
void qvidm(Catalogue&);
void mapcheck(Catalogue&);
void unixMpm(Catalogue&);
void qvmss(Catalogue&);
void cipherstash(Catalogue&);
void qvhas(Catalogue&);
void pairforge(Catalogue&);
void hostlistedit(Catalogue&);
void srcli(Catalogue&);
void resclient(Catalogue&);
void mgrlink(Catalogue&);
void mccli(Catalogue&);
void grpsvc(Catalogue&);
void regface(Catalogue&);
void tabversions(Catalogue&);
void msgshow(Catalogue&);
void msgmapshow(Catalogue&);
void nodetabs(Catalogue&);

// Catalogues of several tables call each in turn.
inline void both(Catalogue& c, void (*a)(Catalogue&), void (*b)(Catalogue&)) {
    a(c);
    b(c);
}

inline const Maker kMakers[] = {
    {"Zyb.VIVID.cat", vivid},
    {"Zyb.CLOG.cat", clog},
    {"Zyb.AuditRM.cat", auditRM},
    {"Zyb.ZAzi.cat", zazi},
    {"Zyb.SensorRM.cat", sensorRM},
    {"Zyb.FSrm.cat", fsRM},
    {"Zyb.HostRM.cat", hostRM},
    {"Zyb.ReroruVO.cat", reroruVO},
    {"Zyb.ServiceRM.cat", serviceRM},
    {"Zyb.LparCmdRM.cat", lparCmdRM},
    {"qv_viz.cat", [](Catalogue& c) { both(c, monitord, nodetabs); }},
    {"qv_rmf.cat", rmf},
    {"qv_rmac.cat", rmac},
    {"qv_dev.cat", dev},
    {"ffdc.cat", ffdc},
    {"qv_tr.cat", [](Catalogue& c) { both(c, trace, ringdump); }},
    {"src.cat", [](Catalogue& c) { both(c, src, srcStatus); }},
    {"qvsec.cat", qvsec},
    {"qvcas.cat", qvcas},
    {"qvidm.cat", [](Catalogue& c) { both(c, qvidm, mapcheck); }},
    {"qvsec_unixmpm.cat", unixMpm},
    {"qvmss.cat", [](Catalogue& c) { both(c, qvmss, cipherstash); }},
    {"qvhas.cat",
     [](Catalogue& c) { both(c, qvhas, [](Catalogue& d) { both(d, pairforge, hostlistedit); }); }},
    {"srcli.cat", srcli},
    {"qv_mc.cat", resclient},
    {"qv_rm.cat", mgrlink},
    {"mccli.cat", mccli},
    {"du_di.cat", grpsvc},
    {"qv_sr.cat", regface},
    {"qv_vu.cat", tabversions},
    {"msgshow.cat", msgshow},
    {"ha_com.cat", msgmapshow},
};

}  // namespace nls
