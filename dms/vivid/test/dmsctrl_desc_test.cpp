// The class description the hub reads (viz/mcconfig/classdefs/Zyb.VIVID.desc)
// against the daemon's attribute tables: the same attributes in the same
// order, types and properties, so that the ids the hub sends are the
// daemon's.
#include <gtest/gtest.h>

#include "DmsCtrl.h"
#include "ManagedNode.h"
#include "NodeAuthenticate.h"
#include "NodeGroup.h"
#include "PreManagedNode.h"
#include "classdesc.h"

namespace {

using classdesc::Agree;

TEST(VividDescription, AgreesWithTheDaemonsAttributeTables) {
    const auto classes = classdesc::ReadDescription(std::string(QV_SOURCE_DIR) +
                                                    "/viz/mcconfig/classdefs/Zyb.VIVID.desc");
    ASSERT_EQ(5u, classes.size());
    const auto& d = classes.at("Zyb.DmsCtrl");
    Agree(d.pattr, vivid::kDmsCtrlClassAttrs, "Zyb.DmsCtrl class");
    Agree(d.rpattr, vivid::kDmsCtrlAttrs, "Zyb.DmsCtrl resource");
    Agree(d.dattr, vivid::kDmsCtrlClassDyn, "Zyb.DmsCtrl dynamic class");
    Agree(d.rdattr, vivid::kDmsCtrlDyn, "Zyb.DmsCtrl dynamic resource");
    const auto& m = classes.at("Zyb.ManagedNode");
    Agree(m.pattr, vivid::kManagedNodeClassAttrs, "Zyb.ManagedNode class");
    Agree(m.rpattr, vivid::kManagedNodeAttrs, "Zyb.ManagedNode resource");
    Agree(m.dattr, vivid::kManagedNodeClassDyn, "Zyb.ManagedNode dynamic class");
    Agree(m.rdattr, vivid::kManagedNodeDyn, "Zyb.ManagedNode dynamic resource");
    const auto& p = classes.at("Zyb.PreManagedNode");
    Agree(p.pattr, vivid::kPreManagedNodeClassAttrs, "Zyb.PreManagedNode class");
    Agree(p.rpattr, vivid::kPreManagedNodeAttrs, "Zyb.PreManagedNode resource");
    Agree(p.dattr, vivid::kPreManagedNodeClassDyn, "Zyb.PreManagedNode dynamic class");
    Agree(p.rdattr, vivid::kPreManagedNodeDyn, "Zyb.PreManagedNode dynamic resource");
    const auto& g = classes.at("Zyb.NodeGroup");
    Agree(g.pattr, vivid::kNodeGroupClassAttrs, "Zyb.NodeGroup class");
    Agree(g.rpattr, vivid::kNodeGroupAttrs, "Zyb.NodeGroup resource");
    Agree(g.dattr, vivid::kNodeGroupClassDyn, "Zyb.NodeGroup dynamic class");
    Agree(g.rdattr, vivid::kNodeGroupDyn, "Zyb.NodeGroup dynamic resource");
    const auto& a = classes.at("Zyb.NodeAuthenticate");
    Agree(a.pattr, vivid::kNodeAuthenticateClassAttrs, "Zyb.NodeAuthenticate class");
    Agree(a.dattr, vivid::kNodeAuthenticateClassDyn, "Zyb.NodeAuthenticate dynamic class");
    EXPECT_TRUE(a.rpattr.empty());
}

}  // namespace
