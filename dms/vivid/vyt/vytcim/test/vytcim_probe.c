/*
 * Drives the CIM bridge as its native callers do, in C: the VM made in this
 * process, the lists printed one name a line ("LIST name ..." or "LIST
 * null"), the key call's result, then a list from a second thread.
 *   vytcim_probe STEP...   steps: init cec cec-count partition active setkey thread fini,
 *                          and thread-STEP: that step on a second thread
 */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "vytcim/vytcim.h"
#include "vytcim_state.h"

static void print_list(const char* what, strlst list) {
    printf("%s", what);
    if (list == NULL) printf(" null");
    for (strent* e = list; e != NULL; e = e->next) printf(" [%s]", e->str);
    printf("\n");
    freestrlst(list);
}

static void* other_thread(void* step) {
    const char* s = step;
    if (strcmp(s, "active") == 0) print_list("thread-active", getActivePartitionList());
    if (strcmp(s, "cec") == 0) print_list("thread-cec", getCECList());
    if (strcmp(s, "partition") == 0) print_list("thread-partition", getPartitionList());
    if (strcmp(s, "setkey") == 0) printf("thread-setkey %d\n", setKeyOnCEC("A", "secret-key", 10));
    if (strcmp(s, "fini") == 0) {
        vytcim_fini();
        printf("thread-fini %s\n", javaJVM == NULL ? "cleared" : "left");
    }
    return NULL;
}

/* A long list by its length and its ends: "LIST N [first] [last]". */
static void print_count(const char* what, strlst list) {
    int n = 0;
    const strent* last = NULL;
    for (const strent* e = list; e != NULL; e = e->next, ++n) last = e;
    printf("%s %d [%s] [%s]\n", what, n, list ? list->str : "", last ? last->str : "");
    freestrlst(list);
}

/* STEP on a second thread. */
static void on_thread(const char* step) {
    pthread_t t;
    pthread_create(&t, NULL, other_thread, (void*)step);
    pthread_join(t, NULL);
}

int main(int argc, char** argv) {
    openTraceFile();
    printf("init %d\n", vytcim_init());
    for (int i = 1; i < argc; ++i) {
        const char* s = argv[i];
        if (strcmp(s, "init") == 0) printf("init %d\n", vytcim_init());
        if (strcmp(s, "cec") == 0) print_list("cec", getCECList());
        if (strcmp(s, "cec-count") == 0) print_count("cec-count", getCECList());
        if (strcmp(s, "partition") == 0) print_list("partition", getPartitionList());
        if (strcmp(s, "active") == 0) print_list("active", getActivePartitionList());
        if (strcmp(s, "setkey") == 0) printf("setkey %d\n", setKeyOnCEC("A", "secret-key", 10));
        if (strcmp(s, "thread") == 0) on_thread("active");
        if (strncmp(s, "thread-", 7) == 0) on_thread(s + 7);
        if (strcmp(s, "fini") == 0) {
            vytcim_fini();
            printf("fini %s\n", javaJVM == NULL && javaEnv == NULL ? "cleared" : "left");
        }
        fflush(stdout);
    }
    printf("still running\n");
    return 0;
}
