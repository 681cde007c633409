/*
 * A transaction's request list: the changes queued on the tables (and later
 * the tree) of one tree, carried out together when the transaction commits.
 * Queueing changes nothing; it holds only the transaction's own lock.
 */
#ifndef REGENGINE_SRTRANSACTION_H
#define REGENGINE_SRTRANSACTION_H

#include <cstdint>

#include "regengine/SRLock.h"
#include "regengine/SRReference.h"
#include "regengine/SRResource.h"
#include "regengine/SRString.h"
#include "regengine/SRTable.h"

class SRTree;

typedef std::uint16_t sr_opcode_t;

enum : sr_opcode_t {
    SR_OP_ADD_ROW = 513,
    SR_OP_ADD_COLUMNS = 514,
    SR_OP_CREATE_DIRECTORY = 515,
    SR_OP_CREATE_TABLE = 516,
    SR_OP_SET_FIELDS_BY_KEY = 517,
    SR_OP_SET_FIELDS_BY_INDEX = 518,
    SR_OP_MERGE_TABLE = 520,
    SR_OP_DELETE_ROWS = 521,
    SR_OP_DELETE_TABLE = 522,
    SR_OP_DELETE_DIRECTORY = 523,
    SR_OP_COPY = 524,
    SR_OP_SET_FIELD_BY_KEY = 529,
    SR_OP_SET_FIELD_BY_INDEX = 530,
    SR_OP_SET_COLUMN_DEFAULT = 531,
    SR_OP_DELETE_COLUMNS = 532,
    SR_OP_CHANGE_COLUMN_NAME = 533,
};

class SRTransaction {
  public:
    // The two requests of code 524 hold different things; each says which
    // it is, so the commit never reads one as the other.
    enum class CopyKind : unsigned char { None = 0, Table = 1, Resources = 2 };

    class Request {
      public:
        Request(SRResource* resource, sr_opcode_t opcode);
        virtual ~Request();
        Request(const Request&) = delete;
        Request& operator=(const Request&) = delete;

        SRResource* resource;  // not owned
        Request* next = nullptr;
        sr_opcode_t opcode;

        // The caller's pointers (valid until commit or cancel).
        char** names = nullptr;
        qv_value_t** values = nullptr;
        qv_data_type_t* types = nullptr;
        sr_column_struct_t* columns = nullptr;
        const qv_value_t* key = nullptr;
        qv_value_t* value = nullptr;
        // Copies and values.
        unsigned count = 0;
        int rowIndex = 0;
        qv_data_type_t keyType = QV_UNKNOWN;
        qv_data_type_t valueType = QV_UNKNOWN;
        SRString column;
        SRString newColumn;
        // 521: the selection as expanded when it was queued (owned, free());
        // null deletes every row.
        char* selection = nullptr;
        // 520: the table merged into.  524 of kind Table: the source table.
        SRReference<SRTable> table;
        // 524: which copy, the source tree (resources), the paths and the
        // two flags.  Tree requests keep their path in targetPath and their
        // flag (createParents, recursive) in rowIndex.
        CopyKind copyKind = CopyKind::None;
        SRReference<SRTree> sourceTree;
        SRString sourcePath;
        SRString targetPath;
        unsigned char flag1 = 0;
        unsigned char flag2 = 0;
    };

    explicit SRTransaction(SRTree* tree);
    virtual ~SRTransaction();
    SRTransaction(const SRTransaction&) = delete;
    SRTransaction& operator=(const SRTransaction&) = delete;

    int lock() { return lock_.lock(); }
    int unlock() { return lock_.unlock(); }
    // Appends at the tail and takes ownership; always 0.
    int queueRequest(Request* request);
    // Frees every queued request without carrying any out.
    void discardRequests();
    // Carries out every request under the tree's and the tables' locks:
    // 0 when all succeeded, else the first failure's code with everything
    // the transaction changed rolled back.
    int commit();
    // Discards the requests; always 0.
    int cancel();

    SRTree* tree() const { return tree_; }
    // The first queued request (for the commit and for inspection).
    const Request* firstRequest() const { return head_; }

  private:
    SRTree* tree_;
    Request* head_ = nullptr;
    Request* tail_ = nullptr;
    SRLock lock_;
};

#endif
