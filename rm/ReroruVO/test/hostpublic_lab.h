// "Zyb.HostPublic" on the lab's nodes until the host resource manager
// serves it: rmstub as the manager "Zyb.HostRM" from the lab-only class
// description classes/HostPublic.desc, one resource whose "PublicKeyBinary"
// is the node's public host token (read on the node with hba_client, that is
// sec_get_localhost_token, once the node's "qvcas" has made its keys).
#pragma once

#include <sstream>
#include <string>

#include "peerdom_lab.h"

namespace pdlab {

// The class's id when the product's class id map has none for it (none of
// the product's classes has this one).
inline constexpr int kHostPublicClassId = 99;
inline const std::string kHostPublicDir = "/var/qv/hostpublic";

// Sandbox-wide, after install_telk: the class file among the class files,
// its id in the class id map, the manager's definition; and hostauthd at its
// installed path, which names its exclusive-run key.
inline void install_hostpublic() {
    fs::copy_file(bin("hostauthd"), kTelk + "/bin/hostauthd", fs::copy_options::overwrite_existing);
    const std::string ids = kTelk + "/cfg/qv_class_ids";
    if (!has("\n" + slurp(ids), "\nZyb.HostPublic "))
        std::ofstream(ids, std::ios::app) << "Zyb.HostPublic " << kHostPublicClassId << "\n";
    const auto r =
        qvtest::run({bin("cdbfixture"), "--cdef",
                     kSource + "/rm/ReroruVO/test/classes/HostPublic.desc", kTelk + "/cfg/rmdefs"});
    ASSERT_EQ(0, r.status) << r.err;
    const std::string d = kHostPublicDir;
    std::ofstream(kTelk + "/cfg/rmdefs/Zyb.HostRM.mdef")
        << "ResourceManager\n\tClassKey=1\n\tStopCommand=/bin/true\n\tStartTime=6000\n"
        << "\tStartCommand=\"" << bin("rmstub") << " Zyb.HostRM 1 --table " << d
        << "/table --calls " << d << "/calls --ready " << d << "/ready --until " << d
        << "/until\"\n";
}

// Node k's public host token in hex, once its "qvcas" made it ("" when it
// did not in time).
inline std::string node_public_key(qvlab::Lab& lab, int k) {
    qvtest::RunResult r;
    qvtest::eventually([&] {
        r = lab.run(k, {bin("hba_client"), "pubkey"});
        return r.status == 0 && !r.out.empty();
    });
    return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "";
}

// Node k serves its key: "qvcas" started (it makes the node's keys), the
// manager's table written, the hub's class database of the node's no-domain
// id made again with the class (before the node's hub starts).
inline void serve_hostpublic(qvlab::Lab& lab, int k) {
    if (!is_active(lab, k, "qvcas")) {
        if (!fs::exists(lab.path(k, "/var/qv/cfg/hostauthd.cfg"))) {
            const auto c = lab.run(k, {bin("hba_client"), "config", "300"});
            ASSERT_EQ(0, c.status) << c.out << c.err;
        }
        const auto r = lab.run(k, subsysstart("qvcas"));
        ASSERT_EQ(0, r.status) << r.out << r.err;
    }
    const std::string key = node_public_key(lab, k);
    ASSERT_FALSE(key.empty()) << node_file(lab, k, "/var/qv/qvcas.out");
    fs::create_directories(lab.path(k, kHostPublicDir));
    // The id the map gives the class (the product's own, or the lab's).
    std::string id = std::to_string(kHostPublicClassId);
    {
        std::istringstream in(slurp(kTelk + "/cfg/qv_class_ids"));
        for (std::string name, value; in >> name;) {
            std::getline(in, value);
            if (name == "Zyb.HostPublic") id = std::to_string(std::stoi(value));
        }
    }
    qvlab::put(lab, k, kHostPublicDir + "/table",
               "class " + id + "\nresource " + id + " 1 0=binary:" + key + "\n");
    build_cdb(lab, k, iw_id(lab, k));
}

}  // namespace pdlab
