// The configuration: the trace variables of the environment, then the file
// hostauthd.cfg (QV_CAS_CONFIG, else /var/qv/cfg/hostauthd.cfg when it
// exists, else the installed copy).  Lines are "KEYWORD = value"; keywords
// are compared without regard to case and by prefix, in the order of the
// table below, so that longer keywords are tried before shorter ones that
// begin alike ("tracefilename=" is TRACEFILE).
//
// Values that do not fit the daemon's settings are refused, never cut: a
// file name of 4096 characters or more, more than 32 services, a time
// value of 80 characters or more, a queue of fewer than one slot (the ring
// divides by its size) and negative thread limits, stack or trace sizes.
// Zero and inconsistent thread limits are the worker pool's to correct.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "casd_internal.h"

// The process's state (main fills it in) ...
const char* casd_progname = CASD_NAME;
pid_t casd_pid;
int casd_bootstrap;
fc_eid_t casd_fid;
cas_thread_t casd_main_thread, casd_sig_thread, casd_disp_thread, casd_rseeder_thread;
int cas__udsocket = -1;
char cas__udsfilename[CASD_PATH_MAX];
int cas__tcpsocket = -1;

// ... and the settings.
int casd_trace;
char casd_tracefile[CASD_PATH_MAX];
char casd_tracelevel[CASD_PATH_MAX];
unsigned int casd_tracesize;
int cas__rqueue_size;
int cas__thpool_max;
int cas__thpool_min;
int cas__thread_stack_size;
int cas__hba_using_ssh_keys;
char cas__hba_private_key_fname[CASD_PATH_MAX];
char cas__hba_public_key_fname[CASD_PATH_MAX];
char cas__hba_trusted_host_list_fname[CASD_PATH_MAX];
uint32_t cas__hba_key_generation_method;
int cas__hcred_ttl;
uint32_t cas__services[CASD_MAX_SERVICES];
int cas__no_of_services;
char casd_traceservices[CASD_PATH_MAX];
char cas__stanza[64];

namespace {

constexpr int kConfigError = 21;

int config_error() { return cas__error(kConfigError, CASD_M_2651_004); }

// An environment variable whose value cannot be used: 4, its name the
// insert of 2651-132.
int env_error(const char* name) {
    std::snprintf(cas__stanza, sizeof cas__stanza, "%s", name);
    return cas__error(CAS_E_ARGS, CASD_M_2651_132, name);
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool begins(const char* value, const char* word) {
    return strncasecmp(value, word, std::strlen(word)) == 0;
}

// A decimal number at the start of the text (what follows it is ignored, as
// it always was); false when there is none or it does not fit an int.
bool decimal(const char* text, long long low, long long high, long long* out) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || v < low || v > high) return false;
    *out = v;
    return true;
}

bool copy_path(char* to, const char* value) {
    if (std::strlen(value) >= CASD_PATH_MAX) return false;
    std::memcpy(to, value, std::strlen(value) + 1);
    return true;
}

void set_services(const char* value, uint32_t* codes, int count) {
    std::memcpy(cas__services, codes, sizeof(uint32_t) * static_cast<size_t>(count));
    cas__no_of_services = count;
    std::snprintf(casd_traceservices, sizeof casd_traceservices, "%s", value);
}

// SERVICES: words beginning "HBA" or "CAS", at most 32 of them.
bool parse_services(const char* value) {
    uint32_t codes[CASD_MAX_SERVICES];
    int count = 0;
    for (const char* p = value; *p != '\0';) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '\0') break;
        const char* word = p;
        while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
        if (count == CASD_MAX_SERVICES) return false;
        if (begins(word, "HBA") && p - word >= 3)
            codes[count++] = CAS_SERVICE_HBA;
        else if (begins(word, "CAS") && p - word >= 3)
            codes[count++] = CAS_SERVICE_CAS;
        else
            return false;
    }
    set_services(value, codes, count);
    return true;
}

enum Key {
    kTraceFile,
    kTraceLevels,
    kTraceSize,
    kTrace,
    kRqueueSize,
    kMaxThreads,
    kMinThreads,
    kSshKeys,
    kPrvKeyFile,
    kPubKeyFile,
    kThlFile,
    kKeygenMethod,
    kCredTtl,
    kThreadStack,
    kServices,
};

// In the order they are tried: a keyword that begins like a shorter one
// comes first.
const struct {
    const char* word;
    Key key;
} kKeywords[] = {
    {"TRACEFILE", kTraceFile},         {"TRACELEVELS", kTraceLevels},
    {"TRACESIZE", kTraceSize},         {"TRACE", kTrace},
    {"RQUEUESIZE", kRqueueSize},       {"MAXTHREADS", kMaxThreads},
    {"MINTHREADS", kMinThreads},       {"HBA_USING_SSH_KEYS", kSshKeys},
    {"HBA_PRVKEYFILE", kPrvKeyFile},   {"HBA_PUBKEYFILE", kPubKeyFile},
    {"HBA_THLFILE", kThlFile},         {"HBA_KEYGEN_METHOD", kKeygenMethod},
    {"HBA_CRED_TIMETOLIVE", kCredTtl}, {"THREADSTACK", kThreadStack},
    {"SERVICES", kServices},
};

// Which settings the environment gave; the file's keywords do not change
// those.
struct FromEnv {
    bool file = false, levels = false, size = false, trace = false;
};

// One keyword's value (NULL for an empty one).  0 applied; 21 the value is
// refused and reading stops; -1 a time value was refused and reading goes
// on (the configuration fails at its end); 23 a time value could not be
// read at all.
int apply(Key key, const char* value, const FromEnv& env) {
    long long n = 0;
    switch (key) {
        case kTraceFile:
            if (env.file) return 0;
            if (value == nullptr) {
                casd_tracefile[0] = '\0';
                return 0;
            }
            return copy_path(casd_tracefile, value) ? 0 : config_error();
        case kTraceLevels:
            if (env.levels) return 0;
            if (value == nullptr) {
                casd_tracelevel[0] = '\0';
                return 0;
            }
            return copy_path(casd_tracelevel, value) ? 0 : config_error();
        default:
            break;
    }
    if (value == nullptr) return 0;  // an empty value leaves the setting as it is
    switch (key) {
        case kTraceSize:
            if (env.size) return 0;
            if (!decimal(value, 0, UINT_MAX, &n)) return config_error();
            casd_tracesize = static_cast<unsigned int>(n);
            return 0;
        case kTrace:
            if (env.trace) return 0;
            if (strcasecmp(value, "ON") == 0)
                casd_trace = 1;
            else if (strcasecmp(value, "OFF") == 0 || begins(value, "FALSE"))
                casd_trace = 0;
            else
                return config_error();
            return 0;
        case kRqueueSize:
            if (!decimal(value, 1, INT_MAX, &n)) return config_error();
            cas__rqueue_size = static_cast<int>(n);
            return 0;
        case kMaxThreads:
        case kMinThreads:
        case kThreadStack:
            if (!decimal(value, 0, INT_MAX, &n)) return config_error();
            (key == kMaxThreads   ? cas__thpool_max
             : key == kMinThreads ? cas__thpool_min
                                  : cas__thread_stack_size) = static_cast<int>(n);
            return 0;
        case kSshKeys:
            if (begins(value, "TRUE"))
                cas__hba_using_ssh_keys = 1;
            else if (begins(value, "FALSE"))
                cas__hba_using_ssh_keys = 0;
            else
                return config_error();
            return 0;
        case kPrvKeyFile:
        case kPubKeyFile:
        case kThlFile: {
            char* to = key == kPrvKeyFile   ? cas__hba_private_key_fname
                       : key == kPubKeyFile ? cas__hba_public_key_fname
                                            : cas__hba_trusted_host_list_fname;
            if (!copy_path(to, value)) return config_error();
            // The host authentication store reads the same names from the
            // environment; without memory for them the error is noted and
            // the name stays the daemon's.
            if (key == kPrvKeyFile)
                cas__set_has_qkf_envvar(to);
            else if (key == kPubKeyFile)
                cas__set_has_pkf_envvar(to);
            else
                cas__set_has_thl_envvar(to);
            return 0;
        }
        case kKeygenMethod:
            if (begins(value, "RSA512"))
                cas__hba_key_generation_method = CASD_KEYGEN_RSA512;
            else if (begins(value, "RSA1024"))
                cas__hba_key_generation_method = CASD_KEYGEN_RSA1024;
            else
                return config_error();
            return 0;
        case kCredTtl: {
            int seconds = 0;
            const int rc = cas__convert_time_to_sec(value, std::strlen(value), &seconds);
            if (rc == CAS_E_INTERNAL) {
                return cas__error(CAS_E_INTERNAL, CASD_M_2651_118, "cas__convert_time_to_sec",
                                  CAS_E_INTERNAL, "casd__read_cfg");
            }
            if (rc != 0) {
                config_error();
                cas__hcred_ttl = 0;
                return -1;
            }
            cas__hcred_ttl = seconds;
            return 0;
        }
        case kServices:
            return parse_services(value) ? 0 : config_error();
        default:
            return 0;
    }
}

}  // namespace

void casd__reset_cfg(void) {
    casd_trace = 1;
    casd_tracefile[0] = '\0';
    casd_tracelevel[0] = '\0';
    casd_tracesize = CASD_DEFAULT_TRACE_SIZE;
    cas__rqueue_size = 128;
    cas__thpool_max = 10;
    cas__thpool_min = 1;
    cas__thread_stack_size = 0;
    cas__hba_using_ssh_keys = 0;
    std::snprintf(cas__hba_private_key_fname, CASD_PATH_MAX, "%s", CASD_DEFAULT_PRVKEY);
    std::snprintf(cas__hba_public_key_fname, CASD_PATH_MAX, "%s", CASD_DEFAULT_PUBKEY);
    std::snprintf(cas__hba_trusted_host_list_fname, CASD_PATH_MAX, "%s", CASD_DEFAULT_THL);
    cas__hba_key_generation_method = CASD_KEYGEN_RSA1024;
    cas__hcred_ttl = CASD_DEFAULT_CRED_TTL;
    cas__services[0] = CAS_SERVICE_HBA;
    cas__services[1] = CAS_SERVICE_CAS;
    cas__no_of_services = 2;
    casd_traceservices[0] = '\0';
    cas__stanza[0] = '\0';
}

const char* casd__cfg_file_name(void) {
    const char* named = std::getenv("QV_CAS_CONFIG");
    if (named != nullptr) return named;
    struct stat st;
    if (stat(CASD_CFG_FILE, &st) == 0) return CASD_CFG_FILE;
    return CASD_CFG_INSTALLED;
}

int casd__read_cfg_file(char** buffer, size_t* length) {
    CasdRoutine r("casd__read_cfg_file");
    *buffer = nullptr;
    *length = 0;
    const int fd = open(casd__cfg_file_name(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return r.leave(config_error());
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        close(fd);
        return r.leave(config_error());
    }
    const size_t size = static_cast<size_t>(st.st_size);
    char* text = static_cast<char*>(std::malloc(size + 2));
    if (text == nullptr) {
        close(fd);
        return r.leave(cas__error(CAS_E_MEMORY, CAS_M_2651_003, __FILE__, __LINE__));
    }
    size_t got = 0;
    while (got < size) {
        const ssize_t k = read(fd, text + got, size - got);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        got += static_cast<size_t>(k);
    }
    close(fd);
    if (got != size) {
        std::free(text);
        return r.leave(config_error());
    }
    // Every line, the last one too, ends in a newline.
    text[size] = '\n';
    text[size + 1] = '\0';
    *buffer = text;
    *length = size + 1;
    return r.leave(0);
}

int casd_extract_attr_value(const char* text, size_t* consumed, char** value) {
    const char* nl = std::strchr(text, '\n');
    const char* end = nl != nullptr ? nl : text + std::strlen(text);
    *consumed = static_cast<size_t>(end - text);
    *value = nullptr;
    const char* from = text;
    while (from < end && blank(*from)) ++from;
    const char* to = end;
    while (to > from && blank(to[-1])) --to;
    if (to == from) return 0;
    const size_t n = static_cast<size_t>(to - from);
    char* v = static_cast<char*>(std::malloc(n + 1));
    if (v == nullptr) return cas__error(CAS_E_MEMORY, CAS_M_2651_003, __FILE__, __LINE__);
    std::memcpy(v, from, n);
    v[n] = '\0';
    *value = v;
    return 0;
}

void cas__convert_toupper(const char* text, size_t length, char* out) {
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        out[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
}

int cas__convert_time_to_sec(const char* text, size_t length, int* seconds) {
    if (text == nullptr || seconds == nullptr) return CAS_E_INTERNAL;
    *seconds = 0;
    if (length >= CASD_TIME_VALUE_MAX) return kConfigError;
    char v[CASD_TIME_VALUE_MAX];
    cas__convert_toupper(text, length, v);
    v[length] = '\0';
    int s_count = 0, m_count = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = v[i];
        if (c == 'S') ++s_count;
        if (c == 'M') ++m_count;
        if (!((c >= '0' && c <= '9') || c == 'S' || c == 'M' || c == ' ' || c == '\t'))
            return kConfigError;
    }
    // A piece's number with automatic base: a leading 0 means octal.
    auto number = [](const char* piece) -> long long {
        errno = 0;
        const long long n = std::strtoll(piece, nullptr, 0);
        return errno == ERANGE || n > INT_MAX ? INT_MAX : n;
    };
    if (s_count == 0 && m_count == 0) {
        if (std::strchr(v, ' ') != nullptr) return kConfigError;
        *seconds = static_cast<int>(number(v));
        return 0;
    }
    if (s_count > 1 || m_count > 1) return kConfigError;
    // Pieces end at every blank, "S" and "M" (a tab does not cut): a piece
    // ended by "M" counts minutes, any other seconds.
    long long sum = 0;
    char* piece = v;
    for (size_t i = 0; i <= length; ++i) {
        const char c = v[i];
        if (c != ' ' && c != 'S' && c != 'M' && c != '\0') continue;
        v[i] = '\0';
        long long n = *piece != '\0' ? number(piece) : 0;
        if (c == 'M') n = n >= 35791394 ? INT_MAX : n * 60;
        sum += n;
        if (sum > INT_MAX) {
            sum = INT_MAX;
            break;
        }
        piece = v + i + 1;
    }
    *seconds = static_cast<int>(sum);
    return 0;
}

namespace {

int set_env(const char* name, const char* path) {
    if (setenv(name, path, 1) != 0)
        return cas__error(CAS_E_MEMORY, CAS_M_2651_003, __FILE__, __LINE__);
    return 0;
}

}  // namespace

int cas__set_has_thl_envvar(const char* path) { return set_env("QVSEC_TESTING_THL_FILE", path); }
int cas__set_has_qkf_envvar(const char* path) { return set_env("QVSEC_TESTING_PVTK_FILE", path); }
int cas__set_has_pkf_envvar(const char* path) { return set_env("QVSEC_TESTING_PUBK_FILE", path); }

int casd__read_cfg(void) {
    CasdRoutine r("casd__read_cfg");
    casd__reset_cfg();
    FromEnv env;

    for (auto [name, to, flag] : {std::tuple{"QV_TR_FILENAME", casd_tracefile, &env.file},
                                  std::tuple{"QV_TR_TRACELEVELS", casd_tracelevel, &env.levels}}) {
        const char* v = std::getenv(name);
        if (v == nullptr) continue;
        if (*v == '\0' || !copy_path(to, v)) return r.leave(env_error(name));
        *flag = true;
    }
    if (const char* v = std::getenv("QV_TR_SIZE"); v != nullptr) {
        long long n = 0;
        if (*v == '\0' || !decimal(v, 0, UINT_MAX, &n)) return r.leave(env_error("QV_TR_SIZE"));
        casd_tracesize = static_cast<unsigned int>(n);
        env.size = true;
    }
    if (const char* v = std::getenv("QV_TR_TRACE"); v != nullptr) {
        if (strcasecmp(v, "ON") == 0)
            casd_trace = 1;
        else if (strcasecmp(v, "OFF") == 0)
            casd_trace = 0;
        else
            return r.leave(env_error("QV_TR_TRACE"));
        env.trace = true;
    }

    char* text = nullptr;
    size_t length = 0;
    int rc = casd__read_cfg_file(&text, &length);
    if (rc != 0) return r.leave(rc);

    bool time_refused = false;
    const char* end = text + length;
    for (const char* p = text; p < end && rc == 0;) {
        while (p < end && (blank(*p) || *p == '\n')) ++p;
        if (p >= end) break;
        const char* eol =
            static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* next = eol + 1;
        if (*p == '#') {
            p = next;
            continue;
        }
        const size_t line_length = static_cast<size_t>(eol - p);
        const char* word = nullptr;
        Key key{};
        for (const auto& k : kKeywords) {
            const size_t n = std::strlen(k.word);
            if (line_length >= n && strncasecmp(p, k.word, n) == 0) {
                word = k.word;
                key = k.key;
                break;
            }
        }
        if (word == nullptr) {
            config_error();  // noted, skipped: an unknown keyword does not stop the daemon
            p = next;
            continue;
        }
        const char* eq = static_cast<const char*>(std::memchr(p, '=', line_length));
        if (eq == nullptr) {
            if (key == kTraceFile || key == kTrace)
                std::snprintf(cas__stanza, sizeof cas__stanza, "%s", word);
            rc = config_error();
            break;
        }
        size_t consumed = 0;
        char* value = nullptr;
        rc = casd_extract_attr_value(eq + 1, &consumed, &value);
        if (rc != 0) break;
        rc = apply(key, value, env);
        std::free(value);
        if (rc == -1) {
            time_refused = true;
            rc = 0;
        }
        p = next;
    }
    std::free(text);
    if (rc == 0 && time_refused) rc = kConfigError;  // the reader's error is already set
    if (rc != 0) return r.leave(rc);

    if (casd_tracefile[0] == '\0')
        std::snprintf(casd_tracefile, sizeof casd_tracefile, "%s", CAS_DEFAULT_TRACE_FILE);
    if (casd_tracelevel[0] == '\0')
        std::snprintf(casd_tracelevel, sizeof casd_tracelevel, "%s", CASD_DEFAULT_TRACE_LEVELS);
    if (!casd_trace)
        std::snprintf(casd_tracelevel, sizeof casd_tracelevel, "%s", CASD_TRACE_OFF_LEVELS);
    return r.leave(0);
}
