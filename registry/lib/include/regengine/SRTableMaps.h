// The four maps of one table and, for a table kept in files, its key file
// (which copy holds the committed contents) and lock file.
#ifndef REGENGINE_SRTABLEMAPS_H
#define REGENGINE_SRTABLEMAPS_H

#include "regengine/SRMap.h"
#include "regengine/SRString.h"

namespace sr_latch {
class ReadLatch;
}

class SRTableMaps {
  public:
    enum Mode {
        OpenExisting,  // never creates a file: missing copies 601, missing key 600, empty key -1
        CreateNew,     // a new table, made visible by its first commitWrite
    };

    // A transient table: four heap maps of these sizes (SRException 27).
    SRTableMaps(unsigned stateSize, unsigned columnsSize, unsigned rowsSize, unsigned variableSize);
    // A persistent table with base path `base` (ten files: base.state.0 ...
    // base.variable.1, base.key, base.lock; base.latch once a writer made it).  CreateNew on a base
    // whose key file exists opens that table instead; otherwise it removes the leftovers of an
    // unfinished creation and writes the map files under temporary names.  The caller then fills
    // the new table in one write bracket (beginWrite .. commitWrite); that commit syncs the files,
    // renames them into place with the key file last and syncs the directory.  A table whose
    // creation never committed leaves nothing under the final names of the key; its temporary files
    // are removed when this object dies. Throws SRException.
    SRTableMaps(unsigned stateSize, unsigned columnsSize, unsigned rowsSize, unsigned variableSize,
                const SRString& base, Mode mode = OpenExisting);
    SRTableMaps(const SRTableMaps&) = delete;
    SRTableMaps& operator=(const SRTableMaps&) = delete;
    virtual ~SRTableMaps();

    // Maps the committed copies and checks the state (605 when the files are
    // damaged; nothing is changed then).  While the key and the committed
    // copy's stamp are what this object last saw, the mappings it has are
    // current and no file is looked at.
    int beginRead();
    // Brings the copies the key does not name up to the committed ones
    // (only the pages this object's last commit changed, while it knows that
    // no one else wrote since; else every page that differs), marks them
    // with a new stamp and shows them for changing.  The committed copies
    // and the key are not touched.  605 as beginRead.
    int beginWrite();
    // Makes the changes durable: the changed maps are synced, then the key
    // names their copy (synced).  Sizes of 0 leave that map's files alone,
    // others truncate them.
    int commitWrite(unsigned stateSize, unsigned columnsSize, unsigned rowsSize,
                    unsigned variableSize);
    // Drops every change since beginWrite (persistent tables): the committed
    // copies are shown again.  `intact`: the bracket ended without a failure
    // (its changes were all tracked), so the copies it wrote differ from the
    // committed ones in the pages it changed only, and the next beginWrite
    // brings up those pages alone; otherwise it compares every page.
    int cancelWrite(bool intact = false);
    void markDeleted();
    // Inside a write bracket of a persistent table: whether it left every
    // map as committed but for the state's bytes [offset, offset + count)
    // (a store that put back what was there counts as a change).
    bool changedNothingBut(unsigned offset, unsigned count) const;

    // A read of the committed copies without the table's file lock (the
    // caller holds the lock inside the process): while this object knows the
    // committed copy by its stamp and holds a slot of the table's latch
    // (B.latch), no writer can change that copy.  The slot to give back to
    // endLatchedRead, or -1 (take the file lock and beginRead).
    int beginLatchedRead();
    void endLatchedRead(int slot);

    // Whether the last beginRead had to look at the files (the committed
    // copy was not the one this object knew).
    bool lookedAtFiles() const { return lookedAtFiles_ != 0; }
    // Gives both state copies of the table at `base` a stamp no one knows,
    // so that every process holding it looks at its files at its next lock
    // (and finds them gone): done before a table's files are removed.
    static void MarkRemoved(const SRString& base);

    // The state checks run by beginRead and beginWrite: 0 or 605.
    int checkState() const;

    SRMap* state() const { return state_; }
    SRMap* columns() const { return columns_; }
    SRMap* rows() const { return rows_; }
    SRMap* variable() const { return variable_; }
    bool persistent() const { return persistent_ != 0; }
    bool creating() const { return creating_ != 0; }
    unsigned char currentKey() const { return currentKey_; }
    const SRString& keyPath() const { return keyPath_; }
    const SRString& lockPath() const { return lockPath_; }

  private:
    struct Stamp {
        unsigned char bytes[16];
        bool present = false;
        bool operator==(const Stamp& o) const;
    };
    int publish();
    int syncChangedMaps();
    int readKey(unsigned char& key, bool reopen);
    Stamp stampOf(unsigned char copy) const;
    bool knownCurrent(unsigned char key) const;
    void learn(unsigned char key);
    void showAll(unsigned char copy);
    void forgetLag();
    void closeKey();
    void attachLatch(bool create);
    SRMap* map(int i) const;

    unsigned char currentKey_ = 0;
    int keyDescriptor_ = -1;  // kept open; reopened whenever a copy changed
    unsigned char keyWritable_ = 0;
    unsigned char deleted_ = 0;
    unsigned char persistent_ = 0;
    unsigned char creating_ = 0;
    unsigned char writing_ = 0;
    unsigned char writeCopy_ = 0;
    // What this object last saw or wrote: the key, the stamps of both
    // copies, and whether the copies the key does not name lag only in the
    // pages the maps remember (lagKnown_).
    unsigned char known_ = 0;
    unsigned char knownKey_ = 0;
    unsigned char lagKnown_ = 0;
    unsigned char lookedAtFiles_ = 0;
    // How the file system of the table's files takes syncs (a
    // sr_files::SyncKind; -1 until a commit first changed several maps).
    signed char syncKind_ = -1;
    Stamp knownStamps_[2];
    SRString keyPath_;
    SRString lockPath_;
    SRString latchPath_;
    sr_latch::ReadLatch* latch_ = nullptr;
    SRString base_;
    SRMap* state_ = nullptr;
    SRMap* columns_ = nullptr;
    SRMap* rows_ = nullptr;
    SRMap* variable_ = nullptr;
};

#endif
