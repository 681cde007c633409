/* A registry user written in C and linked only against libregface: runs the
 * calling order of a registry user on a tree mounted at "/Server".
 *   face_order ROOT run      builds tables, selects, deletes, copies, moves
 *   face_order ROOT verify   a second process sees what "run" left
 * Exit status 0 when every step gave what it should. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "regengine/sr_face.h"

/* Raised by EXPECT and turned into the exit status by run and verify. */
static int failures;

/* Evaluates the call once, which matters because most of the calls change the tree. A mismatch is
   printed and counted but does not stop the sequence. The do/while makes the macro one statement,
   usable after an if without braces. */
#define EXPECT(call, want)                                                                  \
    do {                                                                                    \
        int got_ = (call);                                                                  \
        if (got_ != (want)) {                                                               \
            fprintf(stderr, "%s:%d: %s gave %d, not %d\n", __FILE__, __LINE__, #call, got_, \
                    (int)(want));                                                           \
            ++failures;                                                                     \
        }                                                                                   \
    } while (0)

static unsigned rows_of(sr_opaque_handle_t table) {
    sr_table_metadata_t* md = NULL;
    unsigned n;
    /* 9999 stands for "no metadata" and differs from every row count this program expects, so a
       failure shows up in the caller's EXPECT. */
    if (sr_get_table_metadata(table, 0, &md) != 0) return 9999;
    n = md->number_of_rows;
    sr_free_table_metadata(md);
    return n;
}

/* The memset leaves the members not named below at zero. The names are string literals, so the
   pointers stay good after this function returns. */
static void columns(sr_column_struct_t c[3]) {
    memset(c, 0, 3 * sizeof c[0]);
    c[0].name = "Name";
    c[0].type = QV_CHAR_PTR;
    c[0].qualifier = SR_PRIMARY_KEY;
    c[0].default_value.ptr_char = "";
    c[1].name = "Id";
    c[1].type = QV_UINT32;
    c[1].qualifier = SR_STANDARD;
    c[2].name = "ResourceHandle";
    c[2].type = QV_RSRC_HANDLE_PTR;
    c[2].qualifier = SR_STANDARD;
}

/* The three arrays run in parallel: types[i] tells which member of the value behind p[i] is set. A
   mismatch would make the engine read the wrong member. */
static void add(sr_opaque_handle_t t, const char* name, unsigned id, qv_resource_handle_t* h) {
    char* names[3] = {"Name", "Id", "ResourceHandle"};
    qv_value_t v[3];
    qv_value_t* p[3] = {&v[0], &v[1], &v[2]};
    qv_data_type_t types[3] = {QV_CHAR_PTR, QV_UINT32, QV_RSRC_HANDLE_PTR};
    v[0].ptr_char = (char*)name;
    v[1].val_uint32 = id;
    v[2].ptr_rsrc_handle = h;
    EXPECT(sr_add_row(t, names, p, types, 3), 0);
}

/* Gives handles that differ by n: handle(2) has id1 2 and id4 0x80000002. Clearing the structure
   first keeps stack garbage out of the other members. */
static qv_resource_handle_t handle(unsigned n) {
    qv_resource_handle_t h;
    memset(&h, 0, sizeof h);
    h.header = 0x00020001u;
    h.id.id1 = n;
    h.id.id4 = 0x80000000u + n;
    return h;
}

static sr_opaque_handle_t mount(const char* root) {
    sr_opaque_handle_t tree = 0;
    EXPECT(sr_open_tree(&tree, 0, NULL, NULL), 0);
    /* "Server" has no slash, so it is mounted under the current directory of the new tree and is
       then reached as "/Server". */
    EXPECT(sr_mount_local_tree(tree, "Server", (char*)root, 1), 0);
    return tree;
}

static int run(const char* root) {
    sr_column_struct_t c[3];
    sr_opaque_handle_t tree = mount(root), t = 0, r = 0, all = 0;
    qv_resource_handle_t h1 = handle(1), h2 = handle(2), h3 = handle(3);
    sr_entry_metadata_t* list = NULL;
    int length = -1;
    char* cwd = NULL;
    columns(c);

    /* The parent directory does not exist yet. The call must fail with 200 and create nothing on
       the way, which the empty listing after it confirms. */
    EXPECT(sr_create_table(tree, "/Server/Zyb/Foo/Resources", c, 3, &t), 200);
    EXPECT(sr_get_directory_list(tree, "/Server", 0, &list, &length), 0);
    EXPECT(length, 0);
    EXPECT(sr_free_directory_list(list, length), 0);
    EXPECT(sr_create_directory(tree, "/Server/Zyb/Foo", SR_PERSISTENT, 1), 0);
    /* Asking for missing parents does not make an existing directory acceptable: the repeat gives
       203. */
    EXPECT(sr_create_directory(tree, "/Server/Zyb/Foo", SR_PERSISTENT, 1), 203);
    EXPECT(sr_create_table(tree, "/Server/Zyb/Foo/Resources", c, 3, &t), 0);
    /* t was left at 0 by the failed create above, so 0 here means the second attempt failed too,
       and nothing after this point could work. */
    if (t == 0) return 1;
    /* "abc" and "abd" share Id 7, and "abc2" begins with "abc". A selection for "abc" with Id 7
       gives one row only if both terms count and names are compared whole. */
    add(t, "abc", 7, &h1);
    add(t, "abd", 7, &h2);
    add(t, "abc2", 8, &h3);

    EXPECT(sr_select(t, NULL, 1, &r, "Name == $S && Id == $UI", "abc", 7u), 0);
    EXPECT(rows_of(r), 1);
    EXPECT(sr_close_table(r), 0);
    /* A null selection takes all rows and reads no further arguments. */
    EXPECT(sr_select(t, NULL, 1, &all, NULL), 0);
    EXPECT(rows_of(all), 3);
    EXPECT(sr_close_table(all), 0);
    /* Removes "abd". The two rows left, "abc" and "abc2", are what verify later counts in the
       table and in its copies. */
    EXPECT(sr_delete_rows(t, "ResourceHandle == $RH", &h2), 0);
    EXPECT(rows_of(t), 2);

    EXPECT(sr_change_current_directory(tree, "/Server/Zyb/Foo"), 0);
    EXPECT(sr_get_current_directory(tree, &cwd), 0);
    EXPECT(cwd != NULL && strcmp(cwd, "/Server/Zyb/Foo") == 0, 1);
    /* A relative path: the directory becomes /Server/Zyb/Foo/d because of the change of directory
       above. */
    EXPECT(sr_create_directory(tree, "d", SR_PERSISTENT, 0), 0);
    {
        sr_opaque_handle_t u = 0;
        EXPECT(sr_create_table(tree, "d/u", c, 3, &u), 0);
        add(u, "u1", 1, &h1);
        EXPECT(sr_close_table(u), 0);
    }
    EXPECT(sr_change_current_directory(tree, "/"), 0);

    /* t, d, then the container d and u. */
    EXPECT(sr_get_directory_list(tree, "/Server/Zyb/Foo", 1, &list, &length), 0);
    EXPECT(length, 4);
    /* The entries are read only when all four exist. Their names are relative to the mounted tree,
       "/Zyb/Foo/d" without "/Server", and d comes twice: as an entry of Foo and as the container
       of u. */
    if (length == 4) {
        EXPECT(strcmp(list[0].name, "/Zyb/Foo/Resources") == 0 && list[0].type == SR_TABLE, 1);
        EXPECT(strcmp(list[1].name, "/Zyb/Foo/d") == 0 && list[1].type == SR_DIRECTORY, 1);
        EXPECT(strcmp(list[2].name, "/Zyb/Foo/d") == 0 && list[2].type == SR_DIRECTORY_CONTAINER,
               1);
        EXPECT(strcmp(list[3].name, "/Zyb/Foo/d/u") == 0 && list[3].type == SR_TABLE, 1);
    }
    EXPECT(sr_free_directory_list(list, length), 0);

    EXPECT(sr_copy_entry(tree, "/Server/Zyb/Foo", "/Server/Zyb/Copy", 0), 0);
    /* Into an existing directory: /Server/Zyb/Foo itself is in the way. */
    EXPECT(sr_copy_entry(tree, "/Server/Zyb/Foo", "/Server/Zyb", 0), 214);
    EXPECT(sr_copy_entry(tree, "/Server/Zyb/Foo", "/Server/Zyb/Foo", 0), 214);
    /* Takes the fresh copy away again, so verify must find /Server/Moved and must not find
       /Server/Zyb/Copy. */
    EXPECT(sr_move_entry(tree, "/Server/Zyb/Copy", "/Server/Moved", 0), 0);
    EXPECT(sr_copy_table(t, "/Server/Zyb/Foo/Again", 0), 0);
    /* With replaceExisting 0 the table made by the line above stays, and the repeat gives 204. */
    EXPECT(sr_copy_table(t, "/Server/Zyb/Foo/Again", 0), 204);

    EXPECT(sr_close_table(t), 0);
    /* A second close must be refused as a bad handle, 400 for a table and 36 for the tree below. */
    EXPECT(sr_close_table(t), 400);
    EXPECT(sr_unmount_directory(tree, "/Server"), 0);
    EXPECT(sr_close_tree(tree), 0);
    EXPECT(sr_close_tree(tree), 36);
    return failures != 0;
}

/* Runs in a process of its own, so everything it finds comes from the files under root. It expects
   the state in which run ended. */
static int verify(const char* root) {
    sr_opaque_handle_t tree = mount(root), t = 0;
    qv_value_t key, out;
    qv_value_t* outs[1] = {&out};
    char* idName[1] = {"Id"};
    EXPECT(sr_open_table(tree, "/Server/Zyb/Foo/Resources", 1, &t), 0);
    EXPECT(rows_of(t), 2);
    key.ptr_char = "abc2";
    /* Looks the row up by its primary key; the answer goes through outs into `out`, where Id must
       be the 8 given to "abc2". */
    EXPECT(sr_get_fields_by_key(t, key, QV_CHAR_PTR, idName, outs, 1), 0);
    EXPECT(out.val_uint32, 8);
    EXPECT(sr_close_table(t), 0);
    EXPECT(sr_open_table(tree, "/Server/Moved/Resources", 1, &t), 0);
    EXPECT(rows_of(t), 2);
    EXPECT(sr_close_table(t), 0);
    EXPECT(sr_open_table(tree, "/Server/Moved/d/u", 1, &t), 0);
    EXPECT(rows_of(t), 1);
    EXPECT(sr_close_table(t), 0);
    EXPECT(sr_open_table(tree, "/Server/Zyb/Foo/Again", 1, &t), 0);
    EXPECT(rows_of(t), 2);
    EXPECT(sr_close_table(t), 0);
    EXPECT(sr_open_table(tree, "/Server/Zyb/Copy/Resources", 1, &t), 400);
    /* Opening a directory as a table gives the same 400 as a path that names nothing. */
    EXPECT(sr_open_table(tree, "/Server/Zyb/Foo", 1, &t), 400);
    EXPECT(sr_unmount_directory(tree, "Server"), 0);
    EXPECT(sr_close_tree(tree), 0);
    return failures != 0;
}

int main(int argc, char** argv) {
    /* 2 marks a wrong command line, apart from 1 for a failed step. */
    if (argc != 3) return 2;
    if (strcmp(argv[2], "run") == 0) return run(argv[1]);
    if (strcmp(argv[2], "verify") == 0) return verify(argv[1]);
    return 2;
}
