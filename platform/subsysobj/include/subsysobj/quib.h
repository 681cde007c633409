/* Subsystem object database: the calls the subsystem controller makes on its
 * outside object store.  Classes are described by a descriptor that the
 * caller owns; the store keeps the objects of each class. */
#ifndef QUIB_H
#define QUIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUIB_CLASS_BEGIN 0x000DCFAC
#define QUIB_CLASS_END ((int32_t)0xFFF23054)

/* Element type codes. */
#define QUIB_CHAR 0   /* fixed text */
#define QUIB_SHORT 3  /* int16 */
#define QUIB_LONG 4   /* int32 */
#define QUIB_METHOD 6 /* method text (a command line) */

struct QuibElem {
    const char* elemname;
    int type;
    int offset;
    int size;
    /* link data: not used by the subsystem classes, zero */
    const char* linkclass;
    const char* linkcol;
    int linktype;
    void* holder;
    int ordinal; /* -1 */
    int reserved;
};

struct QuibClass {
    int32_t begin_magic; /* QUIB_CLASS_BEGIN */
    const char* classname;
    int structsize;
    int nelem;
    struct QuibElem* elem;
    /* owned by the database; zero in the program */
    void* clxnp;
    int open;
    void* hdr;
    void* data;
    int fd;
    void* current;
    char* crit;
    int ncrit;
    char critstring[256];
    int reserved;
    int32_t end_magic; /* QUIB_CLASS_END */
};

/* Every stored object begins with these three fields. */
struct QuibObjHead {
    int32_t _id;
    int32_t _reserved;
    int32_t _scratch;
};

/* Error result of the calls that return an object pointer. */
#define QUIB_ERR_PTR ((void*)-1)

/* quiberrno values */
#define QUIB_E_NOINIT 5801   /* database not initialised */
#define QUIB_E_BADCLASS 5802 /* bad class descriptor */
#define QUIB_E_IO 5803       /* repository file cannot be read or written */
#define QUIB_E_CORRUPT 5804  /* repository file is damaged */
#define QUIB_E_BADCRIT 5805  /* criteria cannot be parsed */
#define QUIB_E_NOMEM 5806    /* no memory */
#define QUIB_E_NOOBJ 5807    /* the object to change is not stored */
#define QUIB_E_LOCK 5808     /* lock cannot be taken */
#define QUIB_E_NOCRIT 5809   /* get_next without get_first */
#define QUIB_E_METHOD 5810   /* method cannot be run */

extern int quiberrno;

int quib_initialize(void);
char* quib_set_path(const char* path);
int quib_lock(const char* path, int timeout);
int quib_unlock(int lockid);
int quib_terminate(void);
int quib_open_class(struct QuibClass* cls);
int quib_close_class(struct QuibClass* cls);
void* quib_get_first(struct QuibClass* cls, const char* criteria, void* obj);
void* quib_get_next(struct QuibClass* cls, void* obj);
void* quib_get_obj(struct QuibClass* cls, const char* criteria, void* obj, int first);
int quib_add_obj(struct QuibClass* cls, void* obj);
int quib_change_obj(struct QuibClass* cls, void* obj);
int quib_rm_obj(struct QuibClass* cls, const char* criteria);
int quib_err_msg(int code, char** text);
int quib_run_method(const char* command, const char* args, char** out, char** err);
int set_subsysobj_trace_file(const char* path);

#ifdef __cplusplus
}
#endif

#endif
