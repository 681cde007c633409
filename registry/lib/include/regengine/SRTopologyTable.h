/*
 * The topology table of a tree: one row per directory and table, keyed by
 * the entry's absolute path, so that everything below a directory lies in
 * one run of rows right after the directory's own.  It has no lock of its
 * own: callers hold the tree's lock around every call and iterator.
 */
#ifndef REGENGINE_SRTOPOLOGYTABLE_H
#define REGENGINE_SRTOPOLOGYTABLE_H

#include "nodeutil/qv_value.h"
#include "regengine/SRString.h"
#include "regengine/sr_table_dat.h"
#include "regengine/sr_types.h"

class SRTopologyTable : public SRTableDat {
  public:
    static const char* const ColumnNames[5];
    static const unsigned ColumnIndices[5];

    class Entry {
      public:
        enum : unsigned { TypeSet = 0x02, AclsSet = 0x04, PersistentPathSet = 0x08, IdSet = 0x10 };

        Entry();
        Entry(const char* path, sr_entry_t type, unsigned acls, const char* persistentPath);
        Entry(const char* path, sr_entry_t type, unsigned acls, const char* persistentPath,
              qv_resource_handle_t id);
        // A null `id` draws a new handle (its id words from cu_gen_rsrc_ids_1;
        // SRException -1 when none can be made).
        Entry(const char* path, sr_entry_t type, unsigned acls, const char* persistentPath,
              qv_resource_handle_t* id);
        Entry(const Entry& other);
        Entry& operator=(const Entry& other);
        virtual ~Entry();

        void setPath(const char* text);
        void setType(sr_entry_t t);
        void setAcls(unsigned a);
        void setPersistentPath(const char* text);
        void setId(const qv_resource_handle_t* handle);
        void setAll() { setMask = ~0u; }
        void unsetAll() { setMask = 0; }
        void unsetType() { setMask &= ~unsigned(TypeSet); }
        void unsetAcls() { setMask &= ~unsigned(AclsSet); }
        void unsetPersistentPath() { setMask &= ~unsigned(PersistentPathSet); }
        void unsetId() { setMask &= ~unsigned(IdSet); }

        char* path;
        sr_entry_t type;
        unsigned acls;
        char* persistentPath;
        qv_resource_handle_t id;
        unsigned setMask;

      private:
        friend class Iterator;
        // Without touching setMask.
        void assignPersistentPath(const char* text);
    };

    // Walks the run of rows from the row of one path: every row whose path
    // begins with it.  The getters read the current row; their texts stay
    // valid until the iterator moves.
    class Iterator {
      public:
        Iterator(SRTopologyTable* table, const SRString& path);
        virtual ~Iterator();
        bool first(const SRString& key);
        bool operator++(int);

        const char* getPath() const { return rowPath_.c_str(); }
        sr_entry_t getType() const { return rowType_; }
        unsigned getAcls() const { return rowAcls_; }
        const char* getPersistentPath() const { return rowPersistentPath_.c_str(); }
        void getId(qv_resource_handle_t& out) const { out = rowId_; }
        void getEntry(Entry& out) const;
        Entry* getEntry() const;
        unsigned index() const { return index_; }

      private:
        bool load();

        SRTopologyTable* table_;
        SRString path_;
        unsigned index_ = 0;
        unsigned rows_;
        SRString rowPath_;
        sr_entry_t rowType_ = SR_UNKNOWN_ENTRY;
        unsigned rowAcls_ = 0;
        SRString rowPersistentPath_;
        qv_resource_handle_t rowId_{};
    };

    // Opens the table whose files have the base `name`.
    SRTopologyTable(const SRString& name, cu_iconv_t* in, cu_iconv_t* out);
    // Creates a new table (counter 0) and defines its five columns; a
    // column that cannot be added throws SRException with its code.
    SRTopologyTable(const SRString& name, sr_storage_t storage, cu_iconv_t* in, cu_iconv_t* out);
    ~SRTopologyTable() override;

    int defineColumns();
    int checkpoint(unsigned amount, unsigned char absolute) override;
    int synchronize() override;
    int recover() override;

    int addEntry(Entry& entry);
    bool locateEntry(const char* path, Entry& out);
    int deleteEntry(const char* path, unsigned recursive, unsigned char keepDescendants,
                    unsigned char mustBeDirectory);
    int deleteEntry(Entry& entry);
    int renameEntry(const char* oldPath, const char* newPath);
    int listDirectory(const char* path, sr_directory_list_t* out, sr_storage_t storage,
                      unsigned recursive);
    void listDirectoryResults(const char* path, sr_entry_metadata_t* list, unsigned& count,
                              sr_storage_t storage, unsigned recursive);

    static SRString PersistentNameFromResourceId(const qv_resource_handle_t* id);
    static void FreeVariableLengthFieldValues(qv_value_t* values);
};

// Points pointers[0..4] at values[0..4]: the form addRow takes.
void setupFieldsArray(qv_value_t** pointers, qv_value_t* values);

#endif
