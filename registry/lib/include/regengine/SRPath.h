// A registry path split into its components.
#ifndef REGENGINE_SRPATH_H
#define REGENGINE_SRPATH_H

#include "regengine/SRString.h"

// "/a/b/c": three components, directory "/a/b", leaf "c"; "/a/b/" names the
// directory "/a/b" (namesDirectory set, empty leaf).  Texts with two slashes
// in a row are refused by the tree's syntax check before they get here.
class SRPath {
  public:
    explicit SRPath(const SRString& text);
    SRPath(const SRPath& other);
    SRPath& operator=(const SRPath& other);
    virtual ~SRPath();

    void parse();
    void reset();

    // "/" followed by components n+1 .. count joined with "/"; "/" when n is
    // not below the count.
    SRString beyond(unsigned n) const;

    unsigned componentCount() const { return componentCount_; }
    bool namesDirectory() const { return namesDirectory_ != 0; }
    const char* component(unsigned i) const { return components_[i]; }
    const SRString& directory() const { return directory_; }
    const SRString& leafName() const { return leafName_; }

  private:
    void commonCopy(const SRPath& other);

    unsigned componentCount_ = 0;
    int namesDirectory_ = 0;
    SRString pathText_;
    char** components_ = nullptr;
    SRString directory_;
    SRString leafName_;
};

#endif
