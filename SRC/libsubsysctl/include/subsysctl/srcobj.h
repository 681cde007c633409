/* Subsystem objects in the object database: the four classes, defaults,
 * reading, adding, changing and deleting, the request commands' option
 * parsing and the colon-format printing. */
#ifndef SUBSYSCTL_SRCOBJ_H
#define SUBSYSCTL_SRCOBJ_H

#include <stddef.h>
#include <stdint.h>

#include "subsysctl/srcctl.h"
#include "subsysobj/quib.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SRC_OBJREPOS "/etc/objrepos"
#define SRC_QUIBLOCK "/etc/objrepos/SRCquiblock"

/* contact */
#define SRCIPC 1 /* message queue */
#define SRCSIGNAL 2
#define SRCSOCKET 3
/* action */
#define RESPAWN 1
#define ONCE 2

/* The three leading ints open all four record types here. The size and offset checks at the end of
   this header pin the layout, so adding, moving or resizing a field stops the build until they
   agree. */
struct SRCsubsys {
    int32_t _id, _reserved, _scratch;
    char subsysname[30];
    char synonym[30];
    /* Room for 199 characters and the terminating null, the limit that SRC_CMDARGS_LEN reports. */
    char cmdargs[200];
    char path[200];
    int32_t uid;
    int32_t auditid;
    char standin[200];
    char standout[200];
    char standerr[200];
    int16_t action;
    int16_t multi;
    int16_t contact;
    int32_t svrkey;
    int32_t svrmtype;
    int16_t priority;
    int16_t signorm;
    int16_t sigforce;
    int16_t display;
    int16_t waittime;
    char grpname[30];
};

/* SRC_SUBSVRTYPE_EXISTS reports a sub_type already on file, SRC_SUBSVRCODE_EXISTS a pair of
   subsysname and sub_code. */
struct SRCsubsvr {
    int32_t _id, _reserved, _scratch;
    char sub_type[30];
    char subsysname[30];
    int16_t sub_code;
};

struct SRCnotify {
    int32_t _id, _reserved, _scratch;
    char notifyname[30];
    char notifymethod[256];
};

/* methargs alone takes 8192 bytes, so mind the stack before making this record a local variable. */
struct SRCextmeth {
    int32_t _id, _reserved, _scratch;
    int32_t action;
    char subsysname[30];
    char method[200];
    char methargs[8192];
    char user[30];
};

/* Declared without a bound, so sizeof cannot count the entries from here. */
extern struct QuibClass SRCsubsys_CLASS[];
extern struct QuibClass SRCsubsvr_CLASS[];
extern struct QuibClass SRCnotify_CLASS[];
extern struct QuibClass SRCextmeth_CLASS[];

/* body of a subsystem record as readclass hands it out */
#define SRC_SUBSYS_BODY (sizeof(struct SRCsubsys) - 12)

/* Lists carry no count: a live entry needs a non-null c_addr, and a missing end entry lets a walk
   run past the array. */
struct fieldview {
    void* c_addr;  /* caller's variable; null ends a list */
    void* db_addr; /* the field in the record */
    int size;
};

struct objview {
    void* obj;
    struct fieldview* view;
};

struct argview {
    int32_t size; /* non-zero for a live entry */
    void* bufaddr;
    char type;   /* 0/6 text, 3 int16, 4 int32, 'S' int16 = 1, 'L' int32 = 1, 'F' nothing */
    char flag;   /* option letter; blank disables */
    char newval; /* times given */
    char view;   /* 1: the field belongs to the change view */
    /* Bounds are 32 bits wide even for type 3, whose target is an int16, so there a max above
       32767 would admit values that do not fit. */
    int32_t min;
    int32_t max;
    int32_t xerrno;
    /* srccvtname2uid has this signature and can serve here to turn a user name into a number. */
    int (*namecvt)(const char*, int32_t*);
};

/* parsing results */
extern int16_t Doviformat, Justpid, Long, Nolong, Stopforce, Stopcancel, Contact;
extern int16_t srcflag_q, srcflag_Q, srcflag_I;

struct cvt_entry {
    int elem;
    const char* text[4];
};

/* Names that go into criteria must not be able to change them. */
int src_name_ok(const char* name);

void defssys(struct SRCsubsys* rec);
int getssys(const char* name, struct SRCsubsys* rec);
int getsubsvr(const char* type, struct SRCsubsvr* rec);
int addssys(struct SRCsubsys* rec);
/* The current name is passed apart from rec because rec may carry a new one; SRC_NAME_EXISTS
   covers a clash. */
int subsyschange(const char* name, struct SRCsubsys* rec);
int delssys(const char* name);
int checkssys(struct SRCsubsys* rec);
int required(struct SRCsubsys* rec);
int ckcontact(struct SRCsubsys* rec);
void finishupdate(const char* oldname, struct SRCsubsys* rec);
int opensubsys(void);
void closeclass(void);
/* For a subsystem the body lacks the three leading ints: 1136 - 12 = 1124 bytes, with uid at 460
   instead of 472. Do not read it through a plain struct SRCsubsys pointer. */
int readclass(int mode, const char* name, void* buf);
int readrec(struct QuibClass* cls, struct objview* view, const char* criteria, int first);
int update_obj(struct QuibClass* cls, struct objview* view, const char* criteria);
void getdbfields(struct fieldview* view);
void putdbfields(struct fieldview* view);
int bldview(struct argview* table, struct fieldview** view, void* newrec, void* dbrec);
int src_quib_init(void);
void src_quib_terminate(int terminate);

/* No buffer sizes are passed, so the caller must supply arrays big enough for the longest text
   accepted. */
int cmdargs(int argc, char** argv, char* host, char* name, pid_t* pid, short* object, char* subobj,
            char* env, char* args, const char* letters);
int parseopt(int argc, char** argv, struct argview* table, const char* letters);
int cpydata(struct argview* entry, const char* value);
int notnum(const char* text);
int srccvtname2uid(const char* user, int32_t* uid);

void src_print_names(struct QuibClass* cls);
void src_print_values(struct QuibClass* cls, const void* rec, const struct cvt_entry* cvt);
void src_print_all_subsystem(void);
void src_print_all_subsvr(void);
void src_print_all_notify(void);
int src_print_one_subsystem(const char* name);
int src_print_one_subsvr(const char* type);
int src_print_one_notify(const char* name);
void src_print_default_subsystem(void);
const struct cvt_entry* get_convert_subsys(void);

void src_auditlog(const char* event, int result, const char* text, int len);
void src_quib_auditlog(const char* event, int result, const char* objname, struct QuibClass* cls,
                       const void* newrec, const void* oldrec);

#ifdef __cplusplus
}
/* The condition's own text becomes the message, so a failed check names the field or size that
   moved. */
#define SRC_OBJ_ASSERT(c) static_assert(c, #c)
#else
#define SRC_OBJ_ASSERT(c) _Static_assert(c, #c)
#endif

SRC_OBJ_ASSERT(sizeof(struct SRCsubsys) == 1136);
SRC_OBJ_ASSERT(offsetof(struct SRCsubsys, uid) == 472);
SRC_OBJ_ASSERT(offsetof(struct SRCsubsys, action) == 1080);
/* The three int16 fields from 1080 end at 1086; two padding bytes align svrkey to 1088. */
SRC_OBJ_ASSERT(offsetof(struct SRCsubsys, svrkey) == 1088);
SRC_OBJ_ASSERT(offsetof(struct SRCsubsys, priority) == 1096);
SRC_OBJ_ASSERT(offsetof(struct SRCsubsys, grpname) == 1106);
/* 12 + 30 + 30 + 2 = 74, rounded up to 76 for int32 alignment. */
SRC_OBJ_ASSERT(sizeof(struct SRCsubsvr) == 76);
SRC_OBJ_ASSERT(offsetof(struct SRCsubsvr, sub_code) == 72);
SRC_OBJ_ASSERT(sizeof(struct SRCnotify) == 300);
/* 12 + 4 + 30 + 200 + 8192 + 30 = 8468, already a multiple of 4, so there is no padding. */
SRC_OBJ_ASSERT(sizeof(struct SRCextmeth) == 8468);
SRC_OBJ_ASSERT(offsetof(struct SRCextmeth, methargs) == 246);
SRC_OBJ_ASSERT(offsetof(struct SRCextmeth, user) == 8438);

#undef SRC_OBJ_ASSERT

#endif
