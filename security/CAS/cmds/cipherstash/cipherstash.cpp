// cipherstash: lists, adds and deletes the versions of a typed key file.
// Listings print key values in the clear, secret keys included.
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cipherstash_messages.h"
#include "msgguard/msgguard_has.h"

namespace {

using cipherstash::kMessages;

constexpr int kUsage = 4;
constexpr size_t kMaxKeyBytes = 512;

template <typename... A>
void say(FILE* to, int n, A... a) {
    seccmd::say(kMessages, to, n, a...);
}

struct KeyType {
    const char* name;
    uint32_t code;
    const char* digest;
    const char* cipher;
};
const KeyType kTypes[] = {
    {"des_cbc", 0x00010101, "CBC", "DES"},
    {"des_md5", 0x00010202, "MD5", "DES"},
    {"3des_md5", 0x00020203, "MD5", "3DES"},
    {"aes256_md5", 0x00030204, "MD5", "AES 256-bit"},
    {"rsa512_sha", 0x00040305, "SHA", "RSA 512-bit"},
    {"rsa1024_sha", 0x00050306, "SHA", "RSA 1024-bit"},
};

const KeyType* typeByName(const std::string& text) {
    std::string n;
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return nullptr;
        n += char(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const KeyType& t : kTypes)
        if (n == t.name) return &t;
    return nullptr;
}
const KeyType* typeByCode(uint32_t code) {
    for (const KeyType& t : kTypes)
        if (t.code == code) return &t;
    return nullptr;
}

// A version: decimal digits only, within an int.
bool version(const std::string& text, int* v) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    *v = std::atoi(text.c_str());
    return true;
}

void clear(sec_key_desc& k) {
    if (k.value != nullptr && k.length > 0) explicit_bzero(k.value, size_t(k.length));
    sec_release_typed_key(&k);
}

void printType(uint32_t code) {
    if (const KeyType* t = typeByCode(code)) {
        say(stdout, 2, t->name);
        say(stdout, 3, t->digest, t->cipher);
    } else {
        say(stdout, 4);
    }
}

void printKey(sec_key_desc& k) {
    printType(k.type);
    say(stdout, 5, int(k.version));
    say(stdout, 6, int(k.length));
    say(stdout, 12);
    const auto* b = static_cast<const unsigned char*>(k.value);
    for (int i = 0; i < k.length; ++i) std::printf("%02x", b[i]);
    std::printf("\n");
}

// The messages of the results every key file routine shares; false for
// any other result.
bool fileFailed(int rc, const std::string& file) {
    switch (rc) {
        case 21:
            say(stderr, 66, file.c_str());
            return true;
        case 30:
            say(stderr, 65);
            return true;
        case 36:
            say(stderr, 67, file.c_str());
            return true;
        default:
            return false;
    }
}

// A change that the key file's file system had no room for: message 64
// with the file's directory.  The store gives such a failure the codes of a
// corrupt file (21) or of one it cannot make (37), so only it can tell.
bool noRoom(int rc, const std::string& file) {
    if ((rc != 21 && rc != 37) || !sec_typedkf_no_space()) return false;
    say(stderr, 64, seccmd::directoryOf(file).c_str());
    return true;
}

// The messages of the read and list routines' results.
int readFailed(int rc, const char* routine, const char* caller, const std::string& file) {
    switch (rc) {
        case 6:
            say(stderr, 73);
            break;
        case 37:
            say(stderr, 68, file.c_str());
            break;
        default:
            if (!fileFailed(rc, file)) say(stderr, 63, routine, rc, caller);
            break;
    }
    return rc;
}

int list(const std::string& file, const std::string* versionText) {
    if (versionText != nullptr) {
        int v = 0;
        if (!version(*versionText, &v)) {
            say(stderr, 60);
            return kUsage;
        }
        sec_key_desc k{};
        const int rc = sec_read_typed_key(file.c_str(), v, &k);
        if (rc == 9) {
            say(stderr, 74, file.c_str(), v);
            return rc;
        }
        if (rc != 0) return readFailed(rc, "sec_read_typed_key", "cipherstash_display_file", file);
        printKey(k);
        clear(k);
        return 0;
    }
    int size = 0;
    sec_key_t first = nullptr;
    int rc = sec_read_typed_keyfile(file.c_str(), nullptr, &size, &first);
    std::vector<sec_key_desc> keys;
    if (rc == 0 && size > 0) {
        keys.resize(size_t(size));
        rc = sec_read_typed_keyfile(file.c_str(), keys.data(), &size, &first);
    }
    if (rc != 0) return readFailed(rc, "sec_read_typed_keyfile", "cipherstash_display_file", file);
    say(stdout, 7);
    say(stdout, 9, file.c_str());
    if (size > 0) printType(keys[0].type);
    say(stdout, 10, size);
    say(stdout, 11, size > 0 ? int(keys[0].version) : -1);
    for (int i = 0; i < size; ++i) {
        say(stdout, 8);
        printKey(keys[size_t(i)]);
        clear(keys[size_t(i)]);
    }
    say(stdout, 7);
    return 0;
}

// One line of standard input: hexadecimal digits, two per byte.  Never
// cut to fit: a longer line is refused whole.
int readKey(std::vector<unsigned char>& bytes) {
    std::string line;
    int c;
    bool tooLong = false;
    while ((c = std::getchar()) != EOF && c != '\n') {
        if (line.size() < 2 * kMaxKeyBytes)
            line += char(c);
        else
            tooLong = true;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (tooLong) {
        explicit_bzero(line.data(), line.size());
        say(stderr, 62);
        return kUsage;
    }
    bool ok = !line.empty() && line.size() % 2 == 0;
    for (char d : line) ok = ok && std::isxdigit(static_cast<unsigned char>(d));
    if (!ok) {
        explicit_bzero(line.data(), line.size());
        say(stderr, 61);
        return kUsage;
    }
    for (size_t i = 0; i < line.size(); i += 2)
        bytes.push_back(
            static_cast<unsigned char>(std::strtoul(line.substr(i, 2).c_str(), nullptr, 16)));
    explicit_bzero(line.data(), line.size());
    return 0;
}

int add(const std::string& file, const std::string& typeText, const std::string* versionText) {
    const KeyType* t = typeByName(typeText);
    if (t == nullptr) {
        say(stderr, 59);
        return kUsage;
    }
    int v = -1;
    if (versionText != nullptr && !version(*versionText, &v)) {
        say(stderr, 60);
        return kUsage;
    }
    std::vector<unsigned char> bytes;
    if (int rc = readKey(bytes)) return rc;
    sec_key_desc k{};
    k.type = t->code;
    k.version = v;
    k.length = int32_t(bytes.size());
    k.value = bytes.data();
    const int rc = sec_write_typed_key(file.c_str(), &k);
    explicit_bzero(bytes.data(), bytes.size());
    if (noRoom(rc, file)) return rc;
    switch (rc) {
        case 0:
            break;
        case 9:
            say(stderr, 70, file.c_str(), v);
            break;
        case 27:
            say(stderr, 71, file.c_str(), typeText.c_str());
            break;
        case 37:
            // A missing directory or a file that is none: not told as no room.
            say(stderr, 68, file.c_str());
            break;
        default:
            if (!fileFailed(rc, file))
                say(stderr, 63, "sec_write_typed_key", rc, "cipherstash_add_key");
            break;
    }
    return rc;
}

int remove(const std::string& file, const std::string* typeText, const std::string& versionText) {
    int v = 0;
    if (!version(versionText, &v)) {
        say(stderr, 60);
        return kUsage;
    }
    const KeyType* t = nullptr;
    if (typeText != nullptr && (t = typeByName(*typeText)) == nullptr) {
        say(stderr, 59);
        return kUsage;
    }
    sec_key_desc active{};
    int rc = sec_read_typed_key(file.c_str(), -1, &active);
    if (rc == 9 || rc == 23) {
        say(stderr, 63, "sec_read_typed_key", rc, "cipherstash_del_key");
        return 23;
    }
    if (rc != 0) return readFailed(rc, "sec_read_typed_key", "cipherstash_del_key", file);
    const uint32_t code = active.type;
    const int activeVersion = active.version;
    clear(active);
    if (t != nullptr && t->code != code) {
        say(stderr, 71, file.c_str(), typeText->c_str());
        return kUsage;
    }
    if (v == activeVersion) {
        say(stderr, 72, file.c_str(), v);
        return 9;
    }
    rc = sec_delete_typed_key(file.c_str(), 1, code, v);
    if (noRoom(rc, file)) return rc;
    switch (rc) {
        case 0:
            break;
        case 6:
            say(stderr, 69, "sec_delete_typed_key", rc, "cipherstash_del_key");
            break;
        case 9:
            say(stderr, 74, file.c_str(), v);
            break;
        case 21:
        case 30:
        case 36:
        case 37:
            readFailed(rc, "sec_delete_typed_key", "cipherstash_del_key", file);
            break;
        default:
            say(stderr, 63, "sec_delete_typed_key", rc, "cipherstash_del_key");
            return 23;
    }
    return rc;
}

int run(int argc, char** argv) {
    if (argc < 2) {
        say(stderr, 55);
        say(stderr, 1);
        return kUsage;
    }
    seccmd::Options o;
    bool repeated = false;
    seccmd::parse(argc, argv, "adf:hklt:v:", o, [&](seccmd::Event e, const char* name) {
        switch (e) {
            case seccmd::Event::kHelp:
                say(stderr, 1);
                return true;
            case seccmd::Event::kInvalid:
                say(stderr, 57);
                return true;
            case seccmd::Event::kRepeated:
                break;
        }
        say(stderr, 56, name);
        repeated = true;
        return false;
    });
    if (repeated) return kUsage;
    for (char c : {'f', 't', 'v'})
        if (o[c] && !seccmd::fits(o.of(c))) {
            say(stderr, 57);
            return kUsage;
        }
    const bool a = o['a'], d = o['d'], k = o['k'], l = o['l'];
    const bool haveF = o['f'], haveT = o['t'], haveV = o['v'];
    const std::string &file = o.of('f'), &type = o.of('t'), &ver = o.of('v');
    if (a && d) {
        say(stderr, 58, "-a", "-d");
        return kUsage;
    }
    if ((a && (!haveF || !haveT || !k)) || (d && (!haveF || !haveV)) || (l && !haveF)) {
        say(stderr, 55);
        return kUsage;
    }
    if (a) {
        if (int rc = add(file, type, haveV ? &ver : nullptr)) return rc;
    }
    if (d) {
        if (int rc = remove(file, haveT ? &type : nullptr, ver)) return rc;
    }
    if (l) return list(file, !a && !d && haveV ? &ver : nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int rc = run(argc, argv);
    if (rc == kUsage && argc >= 2) say(stderr, 1);
    return rc;
}
