/*
 * A singly linked list of owned strings, shared by the managed-node daemon
 * and the CIM bridge.  An empty list is a null pointer.
 */
#ifndef QV_STRENT_H
#define QV_STRENT_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct strent {
    char* str;
    struct strent* next;
} strent;

typedef strent* strlst;

/* A new entry holding a copy of text; null for a null text or no memory. */
strent* createstrent(const char* text);
/* Appends entry after the last entry; a null list stays null. */
void addstrtolst(strlst list, strent* entry);
/* -1 for a null list or no memory; 0 when text is already there; 1 when it
 * was appended. */
int addstrifuniqtolist(const char* text, strlst list);
/* 1 when some entry equals text, else 0. */
int checkstrinlist(const char* text, strlst list);
/* The pieces between separators, in order; empty pieces between two
 * separators stay, the one after a final separator does not.  Null for a
 * null or empty text (or no memory). */
strlst parsestr(const char* text, char separator);
void freestrlst(strlst list);

#ifdef __cplusplus
}
#endif

#endif
