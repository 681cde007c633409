// A current domain that answers the group protocol's questions with
// defaults and does nothing: the base of the test drivers' doubles that
// only look at one of its operations.
#pragma once

#include "CurrentDomain.h"

class IdleDomain : public CurrentDomain {
  public:
    const char* getName() override { return "dom1"; }
    const char* getIdText() override { return "dom1-id"; }
    int getOpState() override { return 1; }
    uint64_t getConfigVersion() override { return 0; }
    uint32_t getTelkActiveVersionNum() override { return 0x02030100; }
    DomainJournal* getJournal() override { return nullptr; }
    void relJournal() override {}
    int hasCritRsrc() override { return 0; }
    uint32_t configCoordinationAction(const char*, uint32_t, uint32_t, const char*) override {
        return 1;
    }
    void offlineNode(int, VIZTargetVector*) override {}
    void newGroupLeader(int) override {}
    void setOpQuorumState(int) override {}
    void haltOS() override {}
    void exitAndRestart(int, int, int, const char*, int, const char*, const void*, int,
                        int) override {}
    VIZTargetVector* removalTargets(const du_di_membership_t*) override { return nullptr; }
    void applyNodeTableChanges(int) override {}
    void freeNodeChanges() override {}
    void genSecNodeFile() override {}
    void peerNodeStateChanged(int, int, int) override {}
    int hostMembershipState() override { return 0; }
    void rewriteHubNodeTables() override {}
    const char* getNodeNameByNumber(int, uint64_t*) override { return nullptr; }
};
