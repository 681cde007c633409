/*
 * Editor of the hub's ACL file: adds, replaces and removes the entry lines of
 * one stanza (one resource class) and removes whole stanzas, by copying the
 * file line by line into a new file that replaces it (aclrewrite).  After a
 * change the caller asks the hub to re-read the file (refreshrmc).
 */
#ifndef QV_VIVID_ACL_FILE_H
#define QV_VIVID_ACL_FILE_H

#include <pthread.h>

#include <cstdio>

namespace vivid {

class StanzaEntry {
  public:
    static constexpr int kTextMax = 127;
    void init(const char* identity, int type, int level, const char* comment);
    void dump() const;

    char identity[kTextMax + 1] = "";
    int type = 0;
    int level = 0;
    char comment[kTextMax + 1] = "";
};

class ACLFile {
  public:
    enum PermissionType { kClass = 0, kResource = 1, kBoth = 2 };
    enum PermissionLevel { kRead = 1, kWrite = 2, kReadWrite = 3 };
    /* The letters a line carries; "" for any other value. */
    static const char* typeText(int type);
    static const char* levelText(int level);

    static constexpr const char* kDefaultPath = "/var/qv/cfg/qvrmc.acls";
    static constexpr const char* kInstalledDefault = "/usr/sbin/telk/cfg/qvrmc.acls";
    static constexpr int kPathMax = 511;

    /* path null: the hub's file; installedDefault null: the installed one. */
    explicit ACLFile(const char* path = nullptr, const char* installedDefault = nullptr);
    virtual ~ACLFile();
    ACLFile(const ACLFile&) = delete;
    ACLFile& operator=(const ACLFile&) = delete;

    /* 0 done; 1 cannot open or create; 2 cannot lock (or busy); 3 a read or
     * write failure; 4 a header write or the swap failed; kRefusedText (5)
     * a text the file cannot hold, refused before the file is opened: a
     * stanza name that is not one word beginning with a letter, an identity
     * that is not one word (empty, a blank, "#", "//"), a control character
     * (a line end among them) in either or in a comment, a type without
     * its letter; kDuplicateStanza (6) a file that names a stanza twice,
     * which the hub refuses whole (its ACLs stay as they were), left as it
     * was.  DeleteEntries: -1 when its entries cannot be allocated. */
    static constexpr int kRefusedText = 5;
    static constexpr int kDuplicateStanza = 6;
    int AddOrUpdateEntries(const char* stanza, const StanzaEntry* entries, int count);
    int DeleteEntries(const char* stanza, const char* const* identities, int count);
    int DeleteStanza(const char* stanza);

    /* Asks the subsystem controller to have "qvrmc" re-read its files: 0,
     * or -1 when the request fails. */
    static int refreshrmc();

  private:
    enum Mode { kDeleteEntries = 0, kAddOrUpdate = 1, kDeleteStanza = 2 };
    int processFile(const char* stanza, const StanzaEntry* entries, int count, Mode mode);

    char path_[kPathMax + 1];
    char default_[kPathMax + 1];
    pthread_mutex_t mutex_;
    bool backupDone_ = false;
};

}  // namespace vivid

#endif
