// Version objects over real trees in the sandbox: the objects and version
// file they make, a failed construction that leaves nothing behind, framework
// records through the local update cycle, and a buffer taken on one cluster
// tree applied and committed on another with the own hooks firing, and the
// lock guards, which release only a lock they were given.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "cdb_fixture.h"
#include "qvtest/testsupport.h"
#include "rmf/RMClasses.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"
#include "rmf_test_cdb.h"

using namespace telk_rmf;

namespace {

const int32_t kZero = 0;
// The class table's key is its first attribute (none is marked).
RMPersAttrDefs ClassAttrs[] = {{"Variety", QV_UINT32, nullptr, &kZero, 1, 0, 2},
                               {"Cost", QV_UINT32, nullptr, &kZero, 1, 0, 2}};
RMPersAttrDefs ResAttrs[] = {
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0, 2},
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x1000, 2},
    {"Value", QV_INT32, nullptr, &kZero, 1, 0, 2},
};

RMClassDef SampleDef(bool withClassTable) {
    RMClassDef d{};
    d.pClassName = "Zyb.Sample";
    if (withClassTable) {
        d.pPersClassAttrs = ClassAttrs;
        d.persClassAttrCount = 2;
    }
    d.pPersResAttrs = ResAttrs;
    d.persResAttrCount = 3;
    return d;
}

RMColumn PlainColumns[] = {
    {const_cast<char*>("Key"), QV_CHAR_PTR, SR_PRIMARY_KEY, nullptr, 0, nullptr},
    {const_cast<char*>("Count"), QV_INT32, SR_STANDARD, nullptr, 0, nullptr},
};
RMTableDef Plain{const_cast<char*>("/Plain"), PlainColumns, 2};

// Logs the own hooks it is given.
class Logged : public RMVerUpd {
  public:
    using RMVerUpd::RMVerUpd;
    void addRowApplied(char* path, char**, qv_value_t**, qv_data_type_t*, unsigned int count,
                       qv_structured_data_t*) override {
        log.push_back(std::string("addApplied ") + path + " " + std::to_string(count));
    }
    void addRowCommitted(char* path, char**, qv_value_t**, qv_data_type_t*, unsigned int,
                         qv_structured_data_t*) override {
        log.push_back(std::string("addCommitted ") + path);
    }
    void repFileCommitted(char* path, void*, unsigned int length, qv_structured_data_t*) override {
        log.push_back(std::string("fileCommitted ") + path + " " + std::to_string(length));
    }
    std::vector<std::string> log;
};

class VerUpd : public ::testing::Test {
  protected:
    void SetUp() override {
        std::setlocale(LC_ALL, "C.UTF-8");
        ASSERT_EQ(0, qvtest::shell("rm -rf /var/qv/IW /var/qv/Beta && "
                                   "mkdir -p /var/qv/IW/cfg /var/qv/IW/lck/mc /var/qv/IW/soc/mc "
                                   "/var/qv/IW/registry/local_tree "
                                   "/var/qv/Beta/registry/local_tree && "
                                   "chmod 0755 /var/qv/IW/lck/mc")
                         .status);
        ASSERT_TRUE(mgrlink_test::write_cdb(kDescription, "/var/qv/IW/cfg/mc.cdb"));
        rmcp = new RMRmcp("TestRM", 1, nullptr, 0, 1);
    }
    void TearDown() override { delete rmcp; }

    int rows(RMVerUpd& vu, const char* path) {
        RMTree* t = vu.getTree();
        t->mountTree();
        RMBaseTable* tab = t->openServerTable(path, 1);
        RMTableMetadata* m = tab->getMetadata(0);
        const int n = m->number_of_rows;
        tab->freeMetadata(m);
        t->closeTable(tab);
        t->unmountTree();
        return n;
    }
    // The cycle, with the library's message when it fails.
    static void cycle(RMVerUpd& vu) {
        try {
            vu.doUpdates(nullptr);
        } catch (telk_base::CErrorException& e) {
            cu_error_t* err = e.getError();
            std::string text = err && err->cu_msg_default ? err->cu_msg_default : "no text";
            for (unsigned i = 0; err && i < err->cu_arg_cnt; ++i)
                text += " | " + (err->cu_args[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR
                                     ? std::string(err->cu_args[i].cu_arg_value.cu_arg_char_str)
                                     : std::to_string(err->cu_args[i].cu_arg_value.cu_arg_int));
            FAIL() << text;
        }
    }
    // Records the row ("one", 5) of the plain table (object 2).
    static void addPlainRow(RMVerUpd& vu) {
        char* names[] = {const_cast<char*>("Key"), const_cast<char*>("Count")};
        qv_value_t k, c;
        k.ptr_char = const_cast<char*>("one");
        c.val_int32 = 5;
        qv_value_t* values[] = {&k, &c};
        qv_data_type_t types[] = {QV_CHAR_PTR, QV_INT32};
        vu.addRow(2, names, values, types, 2, nullptr);
    }
    // A copy of the recorded updates' buffer (empty when there is none).
    static std::vector<unsigned char> updates(RMVerUpd& vu) {
        void* buffer = nullptr;
        unsigned length = 0;
        vu.getUpdates(&buffer, &length);
        if (buffer == nullptr) return {};
        return {static_cast<unsigned char*>(buffer), static_cast<unsigned char*>(buffer) + length};
    }
    RMRmcp* rmcp = nullptr;
};

TEST_F(VerUpd, ObjectsVersionFileAndQueries) {
    RMClassDef full = SampleDef(true), resOnly = SampleDef(false);
    {
        RMVuObject objs[] = {{kRmVuFile, 1, const_cast<char*>("/var/qv/%s/data.cfg")},
                             {kRmVuTable, 2, &Plain},
                             {kRmVuClass, 3, &full}};
        RMVerUpd vu(objs, 3, rmcp, "IW", nullptr);
        unsigned n = 0;
        vu.getNumObjects(&n);
        EXPECT_EQ(4u, n) << "file, table, class table and resource table";
        struct stat st {};
        ASSERT_EQ(0, stat("/var/qv/IW/data.cfg", &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        EXPECT_EQ(0, st.st_size);
        EXPECT_EQ(0, access("/var/qv/IW/registry/TestRM.vu", F_OK));
        EXPECT_EQ(1, vu.isCurrentCluster());
        EXPECT_EQ(1u, vu.getObjectId(kRmVuFile, "/var/qv/IW/data.cfg"));
        EXPECT_EQ(2u, vu.getObjectId(kRmVuTable, "/Plain"));
        EXPECT_EQ(3u, vu.getObjectId(kRmVuClass, "Zyb.Sample"));
        EXPECT_EQ(0u, vu.getObjectId(kRmVuTable, "Zyb.Sample"));
        EXPECT_EQ(1, vu.isObjectPresent(kRmVuClass, "Zyb.Sample"));
        EXPECT_EQ(0, vu.isObjectPresent(kRmVuClass, "Zyb.Other"));
        EXPECT_EQ(&full, vu.getClassDef("Zyb.Sample"));
        EXPECT_EQ(nullptr, vu.getClassDef("Zyb.Other"));
        unsigned type = 0, id = 0;
        void* data = nullptr;
        ASSERT_EQ(0, vu.getObjectDesc(0, &type, &id, &data));
        EXPECT_STREQ("/var/qv/IW/data.cfg", static_cast<char*>(data));
        EXPECT_EQ(-1, vu.getObjectDesc(3, &type, &id, &data));
        EXPECT_EQ(1, rows(vu, "/Zyb/Sample/Class")) << "the class table's one row";
        EXPECT_EQ(0, rows(vu, "/Zyb/Sample/Resources"));
        unsigned long long v = 1;
        vu.getObjectVersion(3 | kRmVuClassTableBit, &v);
        EXPECT_EQ(0u, v);
    }
    // No persistent class attributes: no class table; a suffix in the name.
    RMVuObject objs[] = {{kRmVuClass, 3, &resOnly}};
    RMVerUpd vu(objs, 1, rmcp, "IW", "_x");
    unsigned n = 0;
    vu.getNumObjects(&n);
    EXPECT_EQ(1u, n);
    EXPECT_EQ(0, access("/var/qv/IW/registry/TestRM_x.vu", F_OK));
}

TEST_F(VerUpd, TheControlPointFindsAndDeletesItsVersionObjects) {
    RMClassDef def = SampleDef(false);
    RMVuObject objs[] = {{kRmVuClass, 3, &def}};
    new RMVerUpd(objs, 1, rmcp, "Beta", nullptr);
    RMVerUpd* iw = new RMVerUpd(objs, 1, rmcp, "IW", nullptr);
    EXPECT_EQ(iw, rmcp->findVerObjByClass("Zyb.Sample", "IW"));
    EXPECT_NE(nullptr, rmcp->findVerObjByClass("Zyb.Sample", "Beta"));
    EXPECT_NE(iw, rmcp->findVerObjByClass("Zyb.Sample", "Beta"));
    EXPECT_EQ(nullptr, rmcp->findVerObjByClass("Zyb.Other", "IW"));
    EXPECT_EQ(nullptr, rmcp->findVerObjByClass("Zyb.Sample", "Gamma"));
    delete iw;  // leaves the list
    EXPECT_EQ(nullptr, rmcp->findVerObjByClass("Zyb.Sample", "IW"));
    rmcp->delAllVerObj();  // the one on Beta (LeakSanitizer would see it kept)
    EXPECT_EQ(nullptr, rmcp->findVerObjByClass("Zyb.Sample", "Beta"));
    new RMVerUpd(objs, 1, rmcp, "IW", nullptr);  // deleted with the control point
}

TEST_F(VerUpd, AClassControlPointFromItsDefinition) {
    RMClassDef def = SampleDef(true);
    auto* rccp = new RMRccp(&def, rmcp, 0);
    RMVerUpd* vu = rccp->getVerUpd();
    ASSERT_NE(nullptr, vu);
    EXPECT_EQ(vu, rmcp->findVerObjByClass("Zyb.Sample", "IW"));
    EXPECT_EQ(1, rccp->getObjectId());
    EXPECT_EQ(2, rccp->getResourceClassId());
    ASSERT_NE(nullptr, rccp->getClassTable());
    ASSERT_NE(nullptr, rccp->getResourceTable());
    EXPECT_EQ(1, rows(*vu, "/Zyb/Sample/Class"));
    struct {
        unsigned which;
        unsigned short id;
    } ids[] = {{0, 0xFFFF}, {3, 1}, {4, 0}, {2, 0xFFFF}, {9, 0xFFFF}};
    for (auto& c : ids) EXPECT_EQ(c.id, rccp->getAttrId(c.which)) << c.which;

    // A second control point of the class shares the version object; flag 2
    // makes none, flag 4 opens no table.
    auto* again = new RMRccp(&def, rmcp, 4);
    EXPECT_EQ(vu, again->getVerUpd());
    EXPECT_EQ(nullptr, again->getResourceTable());
    delete again;
    RMRccp bare(&def, rmcp, 2 | 4);
    EXPECT_EQ(nullptr, bare.getVerUpd());
    EXPECT_EQ(0, bare.getObjectId());

    // A class the library does not know: nothing is left in the list.
    RMClassDef unknown = SampleDef(false);
    unknown.pClassName = "Zyb.Unknown";
    EXPECT_THROW(RMRccp(&unknown, rmcp, 0), RMInvalidObject);
    EXPECT_EQ(nullptr, rmcp->findVerObjByClass("Zyb.Unknown", "IW"));
    EXPECT_THROW(RMRccp(static_cast<RMClassDef*>(nullptr), rmcp, 0), RMClassDefMissing);
    delete rccp;  // the version object stays with the control point
    EXPECT_EQ(vu, rmcp->findVerObjByClass("Zyb.Sample", "IW"));
}

// A class name is a directory as a string of any length up to 255 bytes
// (no fixed path buffer); a longer one, or one without an inner ".", is
// refused.
TEST_F(VerUpd, ClassNamesUpTo255BytesBecomeTheirDirectories) {
    const std::string rest(196, 'l'), name = "Zyb." + rest,
                                      tooLong = "Zyb." + std::string(252, 'l');
    delete rmcp;
    ASSERT_TRUE(mgrlink_test::write_cdb(std::string(kDescription) + "class 6 " + name +
                                            "\nclass 7 " + tooLong + "\nmap 6 1 1 3\nmap 7 1 1 3\n",
                                        "/var/qv/IW/cfg/mc.cdb"));
    rmcp = new RMRmcp("TestRM", 1, nullptr, 0, 1);
    RMClassDef def = SampleDef(true);
    def.pClassName = name.c_str();
    auto* rccp = new RMRccp(&def, rmcp, 0);
    ASSERT_NE(nullptr, rccp->getResourceTable());
    EXPECT_EQ(1, rows(*rccp->getVerUpd(), ("/Zyb/" + rest + "/Class").c_str()));
    delete rccp;
    def.pClassName = tooLong.c_str();
    EXPECT_THROW(RMRccp(&def, rmcp, 0), RMClassDefMissing);
    // Without an inner ".", a name names no directory.
    for (const char* bad : {"Zyb", ".Sample", "Zyb.", ""}) {
        SCOPED_TRACE(bad);
        def.pClassName = bad;
        EXPECT_THROW(RMRccp(&def, rmcp, 0), RMClassDefMissing);
    }
}

TEST_F(VerUpd, AFailedConstructionLeavesNothingBehind) {
    RMClassDef noDot = SampleDef(false);
    noDot.pClassName = "ZybSample";
    RMClassDef unknown = SampleDef(false);
    unknown.pClassName = "Zyb.Unknown";
    struct Case {
        const char* what;
        RMVuObject bad;
        bool throwsClassDef;
    } cases[] = {
        {"bad type", {7, 9, nullptr}, false},
        {"class name without a dot", {kRmVuClass, 9, &noDot}, true},
        {"class the library does not know", {kRmVuClass, 9, &unknown}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RMVuObject objs[] = {{kRmVuFile, 1, const_cast<char*>("/var/qv/%s/made.cfg")},
                             {kRmVuTable, 2, &Plain},
                             c.bad};
        bool threw = false;
        try {
            RMVerUpd vu(objs, 3, rmcp, "IW", nullptr);
        } catch (RMClassDefMissing&) {
            threw = c.throwsClassDef;
        } catch (RMInvalidObject&) {
            threw = !c.throwsClassDef;
        }
        EXPECT_TRUE(threw);
        EXPECT_NE(0, access("/var/qv/IW/made.cfg", F_OK)) << "the file it made is removed";
        RMTree* t = rmcp->openClusterTree("IW");
        t->mountTree();
        EXPECT_THROW(t->closeTable(t->openServerTable("/Plain", 1)), RMNoTable);
        t->unmountTree();
        rmcp->closeClusterTree(t);
    }
    RMVuObject one[] = {{kRmVuTable, 2, &Plain}};
    EXPECT_THROW(RMVerUpd(one, 1, nullptr, "IW", nullptr), RMRmcpMissing);
    EXPECT_THROW(RMVerUpd(one, 1, rmcp, nullptr, nullptr), RMClusterNameMissing);
    EXPECT_THROW(RMVerUpd(one, 0, rmcp, "IW", nullptr), RMObjectListMissing);
    EXPECT_THROW(RMVerUpd(nullptr, 1, rmcp, "IW", nullptr), RMObjectListMissing);
}

TEST_F(VerUpd, FrameworkRecordsThroughTheLocalCycle) {
    RMClassDef def = SampleDef(true);
    RMVuObject objs[] = {{kRmVuClass, 3, &def}};
    Logged vu(objs, 1, rmcp, "IW", nullptr);

    // Nothing recorded: the cycle fails and nothing stays recorded.
    EXPECT_ANY_THROW(vu.doUpdates(nullptr));

    qv_resource_handle_t h{};
    RMRmcp::makeResourceHandles(2, 1, 0, 1, &h);
    rm_attribute_value_t add[3] = {};
    add[0].rm_attribute_id = 0;
    add[0].rm_data_type = QV_CHAR_PTR;
    add[0].rm_value.ptr_char = const_cast<char*>("a \"quoted\" $S name");
    add[1].rm_attribute_id = 1;
    add[1].rm_data_type = QV_RSRC_HANDLE_PTR;
    add[1].rm_value.ptr_rsrc_handle = &h;
    add[2].rm_attribute_id = 2;
    add[2].rm_data_type = QV_UNKNOWN;  // left out
    vu.addResource(3, &h, add, 3, nullptr);
    cycle(vu);
    EXPECT_EQ(1, rows(vu, "/Zyb/Sample/Resources"));
    unsigned long long committed = 0;
    vu.getCommittedVersion(&committed);
    EXPECT_EQ(1u, committed >> 32) << std::hex << committed;
    EXPECT_TRUE(vu.log.empty()) << "framework records never reach the own hooks";

    rm_attribute_value_t chg{};
    chg.rm_attribute_id = 2;
    chg.rm_data_type = QV_INT32;
    chg.rm_value.val_int32 = 42;
    vu.chgResource(3, &h, &chg, 1, nullptr);
    cycle(vu);
    RMTree* t = vu.getTree();
    t->mountTree();
    RMBaseTable* tab = t->openServerTable("/Zyb/Sample/Resources", 1);
    qv_value_t key, got;
    key.ptr_rsrc_handle = &h;
    tab->getFieldByKey(key, QV_RSRC_HANDLE_PTR, const_cast<char*>("Value"), &got);
    EXPECT_EQ(42, got.val_int32);
    tab->getFieldByKey(key, QV_RSRC_HANDLE_PTR, const_cast<char*>("Name"), &got);
    EXPECT_STREQ("a \"quoted\" $S name", got.ptr_char);
    free(got.ptr_char);  // the caller's copy
    t->closeTable(tab);
    t->unmountTree();

    rm_attribute_value_t cls{};
    cls.rm_attribute_id = 1;
    cls.rm_data_type = QV_UINT32;
    cls.rm_value.val_uint32 = 7;
    vu.chgClass(3, &cls, 1, nullptr);
    cycle(vu);

    vu.delResource(3, nullptr, nullptr);  // nothing happens
    vu.delResource(3, &h, nullptr);
    cycle(vu);
    EXPECT_EQ(0, rows(vu, "/Zyb/Sample/Resources"));
    unsigned long long classVersion = 0;
    vu.getObjectVersion(3 | kRmVuClassTableBit, &classVersion);
    EXPECT_NE(0u, classVersion);

    // An attribute id outside the definitions is refused and records nothing.
    chg.rm_attribute_id = 9;
    EXPECT_THROW(vu.chgResource(3, &h, &chg, 1, nullptr), RMOperError);
    EXPECT_ANY_THROW(vu.doUpdates(nullptr));
}

TEST_F(VerUpd, ABufferOfOneClusterAppliedAndCommittedOnAnother) {
    ASSERT_EQ(0, qvtest::shell("printf hello > /tmp/src.cfg").status);
    RMVuObject objs[] = {{kRmVuTable, 2, &Plain},
                         {kRmVuFile, 1, const_cast<char*>("/var/qv/%s/data.cfg")}};
    Logged a(objs, 2, rmcp, "IW", nullptr);
    Logged b(objs, 2, rmcp, "Beta", nullptr);
    EXPECT_EQ(0, b.isCurrentCluster());

    addPlainRow(a);
    a.replaceFile(1, const_cast<char*>("/tmp/src.cfg"), nullptr);
    std::vector<unsigned char> copy = updates(a);
    ASSERT_FALSE(copy.empty());

    b.getTree()->mountTree();
    b.applyUpdates(copy.data());
    EXPECT_EQ(std::vector<std::string>{"addApplied /Server/Plain 2"}, b.log);
    b.commitUpdates(nullptr);
    b.getTree()->unmountTree();
    EXPECT_EQ((std::vector<std::string>{"addApplied /Server/Plain 2", "addCommitted /Server/Plain",
                                        "fileCommitted /var/qv/Beta/data.cfg 5"}),
              b.log);
    EXPECT_EQ(1, rows(b, "/Plain"));
    EXPECT_EQ(0, rows(a, "/Plain")) << "A only recorded";
    unsigned long long va = 0, vb = 0;
    a.getCommittedVersion(&va);
    b.getCommittedVersion(&vb);
    EXPECT_EQ(0u, va);
    EXPECT_EQ(1u, vb >> 32);

    // A malformed buffer is refused by the library's error and changes nothing.
    std::vector<unsigned char> bad = copy;
    bad[8] ^= 0xFF;
    b.getTree()->mountTree();
    EXPECT_THROW(b.applyUpdates(bad.data()), telk_base::CErrorException);
    b.getTree()->unmountTree();
    EXPECT_EQ(1, rows(b, "/Plain"));
    unsigned long long vb2 = 0;
    b.getCommittedVersion(&vb2);
    EXPECT_EQ(vb, vb2);
    a.clearUpdates();
}

// A commit's hook that reads under the framework's guards, as a resource
// manager's hook reading its tables does: the commit holds the versions lock
// for writing, so the read guard is refused, and must not release it.
class ReadingHook : public Logged {
  public:
    using Logged::Logged;
    void addRowCommitted(char* path, char** n, qv_value_t** v, qv_data_type_t* t, unsigned int c,
                         qv_structured_data_t* sd) override {
        Logged::addRowCommitted(path, n, v, t, c, sd);
        {
            RMVerUpdRdLockForVU rd(this);
            readRefused = rd.result();
            readHeld = rd.held();
        }
        // Still the commit's: a second write lock of this thread is refused.
        // Taken, it is kept, so the commit's own release does not meet an
        // unlocked lock.
        probeAfterRead = lockwrForVU();
    }
    int readRefused = -1, probeAfterRead = -1;
    bool readHeld = true;
};

// A guard of kind G on the object: what its take gave, and whether it held.
template <class G>
void tryGuard(RMVerUpd* obj, int* result, bool* held) {
    G g(obj);
    *result = g.result();
    *held = g.held();
}

TEST_F(VerUpd, AGuardRefusedItsLockReleasesNothing) {
    RMVuObject objs[] = {{kRmVuTable, 2, &Plain}};
    ReadingHook vu(objs, 1, rmcp, "IW", nullptr);

    // The thread holds each lock for writing; a guard of either kind on it
    // is refused and leaves it held.
    struct Case {
        const char* name;
        int (RMVerUpd::*take)();
        int (RMVerUpd::*release)();
        void (*guard)(RMVerUpd*, int*, bool*);
    };
    const Case cases[] = {
        {"read guard", &RMVerUpd::lockwr, &RMVerUpd::unlockrw, &tryGuard<RMVerUpdRdLock>},
        {"write guard", &RMVerUpd::lockwr, &RMVerUpd::unlockrw, &tryGuard<RMVerUpdWrLock>},
        {"versions read guard", &RMVerUpd::lockwrForVU, &RMVerUpd::unlockrwForVU,
         &tryGuard<RMVerUpdRdLockForVU>},
        {"versions write guard", &RMVerUpd::lockwrForVU, &RMVerUpd::unlockrwForVU,
         &tryGuard<RMVerUpdWrLockForVU>},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, (vu.*c.take)());
        int rc = 0;
        bool held = true;
        c.guard(&vu, &rc, &held);
        EXPECT_EQ(EDEADLK, rc);
        EXPECT_FALSE(held);
        const int probe = (vu.*c.take)();
        EXPECT_EQ(EDEADLK, probe) << "the guard released the lock the thread holds";
        // Held once either way: the outer take's, or the probe's own.
        ASSERT_EQ(0, (vu.*c.release)());
        // Free again: a guard takes it, holds it, and gives it back.
        c.guard(&vu, &rc, &held);
        EXPECT_EQ(0, rc);
        EXPECT_TRUE(held);
        ASSERT_EQ(0, (vu.*c.take)());
        ASSERT_EQ(0, (vu.*c.release)());
    }
    {
        RMVerUpdWrLock none(nullptr);
        EXPECT_FALSE(none.held());
        EXPECT_EQ(0, none.result());
    }

    // The commit's hook reads under the guards: the commit keeps its lock.
    addPlainRow(vu);
    std::vector<unsigned char> copy = updates(vu);
    vu.clearUpdates();
    ReadingHook peer(objs, 1, rmcp, "Beta", nullptr);
    peer.getTree()->mountTree();
    peer.applyUpdates(copy.data());
    peer.commitUpdates(nullptr);
    peer.getTree()->unmountTree();
    ASSERT_EQ(
        (std::vector<std::string>{"addApplied /Server/Plain 2", "addCommitted /Server/Plain"}),
        peer.log);
    EXPECT_EQ(EDEADLK, peer.readRefused);
    EXPECT_FALSE(peer.readHeld);
    EXPECT_EQ(EDEADLK, peer.probeAfterRead) << "the hook's read guard released the commit's lock";
    // The commit released its lock once: free for the next writer.
    ASSERT_EQ(0, peer.lockwrForVU());
    ASSERT_EQ(0, peer.unlockrwForVU());
    EXPECT_EQ(1, rows(peer, "/Plain"));
}

}  // namespace
