/*
 * Splits a path at "/" into components and derives a directory part and a leaf name from them. A
 * trailing "/" marks the whole path as a directory and leaves the leaf empty. Each object owns its
 * component strings, so copying duplicates them and reset frees them.
 */
#include "regengine/SRPath.h"

#include <cstdlib>
#include <cstring>

#include "regengine/SRException.h"
#include "regengine/sr_codes.h"

namespace {

// Allocated with malloc, so reset must release the strings with free, and the array that holds
// them with delete[].
char* Duplicate(const char* text, size_t length) {
    auto* p = static_cast<char*>(std::malloc(length + 1));
    if (p == nullptr) throw SRException(SR_NO_MEMORY);
    std::memcpy(p, text, length);
    p[length] = '\0';
    return p;
}

}  // namespace

SRPath::SRPath(const SRString& text) : pathText_(text) { parse(); }

SRPath::SRPath(const SRPath& other) : pathText_(other.pathText_) { commonCopy(other); }

SRPath& SRPath::operator=(const SRPath& other) {
    if (this != &other) {
        reset();
        pathText_ = other.pathText_;
        commonCopy(other);
    }
    return *this;
}

SRPath::~SRPath() { reset(); }

// Overwrites components_ without freeing it, so the object must hold none; assignment calls reset
// first.
void SRPath::commonCopy(const SRPath& other) {
    namesDirectory_ = other.namesDirectory_;
    directory_ = other.directory_;
    leafName_ = other.leafName_;
    if (other.componentCount_ == 0) return;
    components_ = new char*[other.componentCount_]();
    for (unsigned i = 0; i < other.componentCount_; ++i) {
        components_[i] = Duplicate(other.components_[i], std::strlen(other.components_[i]));
        // Raised after each finished copy, so the count never covers a slot without a string if
        // Duplicate throws.
        componentCount_ = i + 1;
    }
}

void SRPath::reset() {
    for (unsigned i = 0; i < componentCount_; ++i) std::free(components_[i]);
    delete[] components_;
    components_ = nullptr;
    componentCount_ = 0;
}

// The components are kept as copies, so the path text stays whole.
void SRPath::parse() {
    reset();
    namesDirectory_ = 0;
    leafName_ = "";
    const char* text = pathText_.c_str();
    if (std::strcmp(text, "/") == 0) {
        directory_ = "/";
        namesDirectory_ = 1;
        return;
    }
    directory_ = "";
    const size_t length = std::strlen(text);
    if (length == 0) return;
    unsigned count = 0;
    // Slashes give the component count: "/a/b" has 2, "/a/b/" has 3 less the trailing one, and
    // "a/b" has 1 plus one for the missing leading slash.
    for (const char* p = text; *p; ++p) count += *p == '/';
    if (text[length - 1] == '/') {
        --count;
        namesDirectory_ = 1;
    }
    if (text[0] != '/') ++count;
    if (count == 0) return;

    directory_ = "/";
    components_ = new char*[count]();
    const char* p = text;
    for (unsigned i = 1; i <= count; ++i) {
        while (*p == '/') ++p;
        const char* end = std::strchr(p, '/');
        const size_t n = end ? size_t(end - p) : std::strlen(p);
        components_[i - 1] = Duplicate(p, n);
        componentCount_ = i;
        p += n;
        // "/a/b/c" gives directory "/a/b" and leaf "c"; "/a/b/" gives directory "/a/b" and no
        // leaf.
        if (namesDirectory_ || i < count) {
            directory_ += components_[i - 1];
            if (namesDirectory_ ? i < count : i < count - 1) directory_ += "/";
        } else {
            leafName_ = components_[i - 1];
        }
    }
}

// Skips the first n components: for "/a/b/c", 1 gives "/b/c", and 3 or more gives "/".
SRString SRPath::beyond(unsigned n) const {
    SRString out("/");
    for (unsigned i = n; i < componentCount_; ++i) {
        out += components_[i];
        if (i + 1 < componentCount_) out += "/";
    }
    return out;
}
