/*
 * Error lists, composite errors, error maps, the structured-data form of an
 * error and the mapping of a VIZ response's error to an error object.
 */
#ifndef RMF_RMERRORLIST_H
#define RMF_RMERRORLIST_H

#include "nodeutil/cu_error.h"
#include "nodeutil/qv_value.h"

namespace telk_rmf {

struct RMErrorListEntry {
    union {
        int number;
        char* pName;
    } nodeIdentity;
    unsigned int identityType; /* 0 none, 1 node number, 2 name */
    cu_error_t* pError;
};

class RMErrorList {
  public:
    explicit RMErrorList(unsigned int capacity = 0);
    RMErrorList(const RMErrorList&) = delete;
    RMErrorList& operator=(const RMErrorList&) = delete;
    virtual ~RMErrorList();

    /* Each adds a duplicate of `error`; the caller keeps its own. */
    void addError(cu_error_t* error);
    void addError(int node, cu_error_t* error);
    void addError(char* name, cu_error_t* error);
    void copyErrors(RMErrorList* other);
    void moveErrors(RMErrorList* other);
    /* Null when the list is empty; the list is unchanged. */
    cu_error_t* getCompositeError(cu_error_t* leading, unsigned int code, const char* ffdcId,
                                  char* locale);
    unsigned int getNumErrors();
    void emptyList();
    /* Removes the first entry; its error is then the caller's. */
    cu_error_t* getError();

  private:
    void append(unsigned int identityType, int node, const char* name, cu_error_t* error);
    void* pItsDataInt;
};

/* Concatenations; see each form for who owns the errors. */
void RMConcatErrors(cu_error_t** out, unsigned int code, const char* ffdcId, char* locale,
                    unsigned int count, RMErrorListEntry* entries);
void RMConcatErrors(cu_error_t** out, unsigned int code, const char* ffdcId, char* locale,
                    unsigned int kind, unsigned int count, ...);
void RMConcatErrors(cu_error_t** out, unsigned int code, const char* ffdcId, char* locale,
                    unsigned int count, cu_error_t** errors);

/* The integer second insert of an error whose first insert is `name`. */
int RMGetReturnCode(cu_error_t* error, char* name);

/* An insert test of type 4 means "no test". */
inline constexpr int kRmArgNoTest = 4;

struct RMErrorMap {
    int context;
    int inErrorCode;
    int inMsgId;
    int argType1;
    int argOpts1;
    const void* argVal1;
    int argType2;
    int argOpts2;
    const void* argVal2;
    int outErrorCode;
    int outMsgId;
    const char* pOutMsgCat;
    int outMsgSet;
    const char* pOutDefMsg;
};

extern RMErrorMap RMErrorMapTable[];
extern const unsigned int RMErrorMapCount;

bool RMCmpErrorArg(cu_error_arg_t* arg, cu_error_arg_type_t type, unsigned int opts,
                   const void* value);
void RMMapError(int context, cu_error_t** error, RMErrorMap* map, unsigned int count);

/* Structured-data form: `lead` free elements, the error, `trail` free ones,
 * in one heap block freed at once. */
qv_structured_data_t* RMErrorToSd(cu_error_t* error, int lead, int trail);
cu_error_t* RMSdToError(qv_structured_data_t* sd, int index);

struct RMRspMap_t {
    unsigned int compId;
    unsigned short loMsgId;
    unsigned short hiMsgId;
    const char* pCatName;
    int msgSet;
};
extern RMRspMap_t RMRspMap[];
extern const int RMRspMapSize;

/* `response` points at a VIZ client response's error (mc_errnum_t). */
cu_error_t* RMMapRspToError(void* response, RMRspMap_t* map, int count, int useDummy);

}  // namespace telk_rmf

#endif /* RMF_RMERRORLIST_H */
