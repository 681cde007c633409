// The class "Zyb.CommunicationGroup": one resource per communication group
// of the current domain (the interfaces topology services heartbeat over
// with one set of parameters).  Groups exist only inside a domain; define,
// set and undefine are versioned updates sent to every node.
#pragma once

#include <cstdint>
#include <string>

#include "ClassAttrOps.h"
#include "DomainModel.h"
#include "rmf/RMClasses.h"
#include "rmf/RMValues.h"

class ReroruVORmcp;

namespace telk_rmf {
class RMBaseTable;
class RMVerUpd;
}  // namespace telk_rmf

enum CommGroupAttr : int {
    kCgName = 0,
    kCgResourceHandle = 1,
    kCgVariety = 2,
    kCgSensitivity = 3,
    kCgPeriod = 4,
    kCgUseBroadcast = 5,
    kCgUseSourceRouting = 6,
    kCgNIMPathName = 7,
    kCgNIMParameters = 8,
    kCgPriority = 9
};
inline constexpr int kCgResourceAttrs = 10;

extern telk_rmf::RMPersAttrDefs kCommGroupResourceAttrs[kCgResourceAttrs];
// The class's definition (object 4 of the domain's journal).
extern telk_rmf::RMClassDef kCommGroupClassDef;

// What define takes when an attribute is not given.
inline constexpr uint32_t kCgDefaultSensitivity = 4;
inline constexpr uint32_t kCgDefaultPeriod = 1;
inline constexpr uint32_t kCgDefaultBroadcast = 1;
inline constexpr uint32_t kCgDefaultSourceRouting = 1;
inline constexpr uint32_t kCgDefaultPriority = 1;

// The topology-services check of a group parameter: the exit status of
// "qvhats -V NAME:VALUE" (-1 when it cannot run).  Replaceable for tests.
using TopologyParmCheck = int (*)(const char* parameter, uint32_t value);
extern TopologyParmCheck checkTopologyParm;
int runTopologyParmCheck(const char* parameter, uint32_t value);
inline constexpr const char* kTopologyCheckCommand = "/usr/sbin/telk/bin/qvhats";

// ---------------------------------------------------------------- checks
// A name of a group the system makes for itself: "CG" and digits only.
bool isReservedCGName(const char* name);
// Error of a group name given to define: 2632-030 (invalid), 2632-101
// (reserved); none when it may be defined.
cu_error_t* checkCGName(const char* name);
// Whether a path has only blanks (or nothing): a set of it clears the
// module.
bool isBlankPath(const char* path);
// Error of a NIM path (2632-037: not an absolute path of a regular file
// owned by root and not writable by group or others; 2632-038: not
// executable by its owner); with `clearing` a blank path passes.
cu_error_t* checkNIMPath(const char* path, bool clearing);
// Error of one value of a define or set (ids 3 to 9); none when it passes.
cu_error_t* checkCGValue(const rm_attribute_value_t& value, bool isSet);

// The group a define makes: the defaults with the given attributes in
// place, changeFlags 1, no handle.  `exists` answers whether a group of
// that name exists.  The first error ends it (returned; *out none).
using CGExistsFn = bool (*)(void* context, const char* name);
cu_error_t* buildDefinedCG(rm_attribute_value_t* values, unsigned int count, CGExistsFn exists,
                           void* context, CGInfo** out);
// The checks of a set of `count` values into `errors` (one per value, none
// where it passes) and the changed record (changeFlags 4) built from `own`
// when every value passed; *out none otherwise.  Returns whether all passed.
bool buildChangedCG(const CGInfo* own, rm_attribute_value_t* values, unsigned int count,
                    cu_error_t** errors, CGInfo** out);

// ------------------------------------------------------------- records
// The group rows of `tree` (all, or those `selection` picks) in table
// order, changeFlags 0, no members.  Failures throw.
void getCGInfo(CGInfo** list, telk_rmf::RMTree* tree, const char* selection);
// Records each group by the low three bits of changeFlags: 1 added (a
// handle made), 4 changed, 2 removed.
void updateCGInfo(CGInfo* list, telk_rmf::RMVerUpd* verUpd, unsigned short classId);

// ------------------------------------------------------ group subnets
// The members that stand for the group's subnets, for the connectivity
// tests: one per distinct subnet text of the members that are not
// point-to-point (the first of each), then every point-to-point member;
// none for a group that is one point-to-point link.  *localIndex is the
// index of the first entry on node `nodeId` (-1 none).  The array (none
// when empty) is freed with freeSubnetList.  Throws "realloc".
void getSubnetsInCG(const CGInfo* group, uint64_t nodeId, NetIfInfo*** representatives, int* count,
                    int* localIndex);
void freeSubnetList(NetIfInfo** representatives);
// The addresses (owned copies, QV_CHAR_PTR) of the members on the
// representative's subnet in member order, at most `maxCount` (0 no bound);
// for a point-to-point representative its own address when it is a member.
// None when there are none.  Freed with freeIPAddrList.
void getIPAddrsInSubnet(const CGInfo* group, const NetIfInfo* representative, uint32_t maxCount,
                        qv_array_t** addresses);
// The address of the group's first member on node `nodeId`, none without.
void getLclIpAddrInCG(const CGInfo* group, uint64_t nodeId, qv_array_t** addresses);
void freeIPAddrList(qv_array_t* addresses);
// Traces the group's name and its members' addresses.
void traceCG(const CGInfo* group);

// ------------------------------------------------------------- undefine
// What undefine needs of the domain, one handle at a time.
class CGUndefineSteps {
  public:
    virtual ~CGUndefineSteps();
    // Without a domain 2632-012, without quorum 2632-072; none to go on.
    virtual cu_error_t* refusal() = 0;
    // The group's name, none for a handle without a control point.
    virtual const char* groupName(const qv_resource_handle_t* handle) = 0;
    // Whether some interface names the group.
    virtual bool isReferenced(const char* name) = 0;
    // Records the removal (the journal is borrowed at the first).
    virtual void recordRemoval(qv_resource_handle_t* handle) = 0;
    // Sends what was recorded; throws when no node applied it.
    virtual void send() = 0;
};
// The undefine of `count` handles: each handle answered once (2632-012 or
// 2632-072 without a domain or quorum, 0x10008 without a control point,
// 2632-029 when still referenced, else the send's result).
void undefineCGs(CGUndefineSteps& steps, telk_rmf::RMUndefineResourcesResponse* resp,
                 qv_resource_handle_t* handles, unsigned int count);

class CommunicationGroupRccp : public DomainDataRccp {
  public:
    CommunicationGroupRccp(const char* className, rm_object_type_t type, ReroruVORmcp* rmcp);
    ~CommunicationGroupRccp() override;

    telk_rmf::RMRcp* createRCP(qv_resource_handle_t* handle, rm_attribute_value_t* values,
                               unsigned int count) override;
    void validateResourceHandles(telk_rmf::RMValidateResourceHandlesResponse* resp,
                                 qv_resource_handle_t* handles, unsigned int count) override;
    void defineResource(telk_rmf::RMDefineResourceResponse* resp, qv_structured_data_t* options,
                        rm_attribute_value_t* values, unsigned int count) override;
    void undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                           qv_structured_data_t* options, qv_resource_handle_t* handles,
                           unsigned int count) override;
    void refreshConfig(telk_rmf::RMSimpleResponse* resp) override;

    class CommunicationGroupRcp* findRcpByName(const char* name);

  private:
    void release();

    ReroruVORmcp* itsRmcp;
};

class CommunicationGroupRcp : public ConfigChangedRcp {
  public:
    CommunicationGroupRcp(const qv_resource_handle_t* handle, CommunicationGroupRccp* rccp,
                          const char* name);
    ~CommunicationGroupRcp() override;

    void setAttributeValues(telk_rmf::RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                            unsigned int count) override;
    const char* getName() const { return itsName; }

  private:
    char* itsName;
};

extern CommunicationGroupRccp* pCommunicationGroupRccp;
// The class control point the daemon's class table makes.
telk_rmf::RMRccp* initCommunicationGroup(const char* className, ReroruVORmcp* rmcp);
