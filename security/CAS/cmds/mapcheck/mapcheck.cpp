// mapcheck: shows how a security network identity of a mechanism maps to a
// local user under the identity mapping files, and lists the mechanisms the
// security library is configured with.  It reads the library's mechanism
// configuration and loads the mechanism's plug-in with the library's own
// code (compiled in, with the same checks of the module file), lets the
// plug-in register its translator, and walks the map-file entries.
#include <dlfcn.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mapcheck_messages.h"
#include "nodeutil/cu_error.h"
#include "sec_internal.h"
#include "seccmd.h"
#include "usermapper/usermapper.h"

namespace {

enum { LOW, MEDIUM, HIGH };

std::string g_catalogue;

// The catalogue in the caller's locale: LC_MESSAGES, else LANG, else "C".
void open_catalogue() { g_catalogue = seccmd::cataloguePath("qvidm.cat"); }

// Prints message `n`: the catalogue's text when it takes the same inserts as
// the default, else the default.
void say(FILE* to, int n, ...) {
    const char* def = n > 0 && n < MAPCHECK_MESSAGE_COUNT ? mapcheck__msg_table[n] : nullptr;
    if (!def) return;
    const char* text = cu_get_msg_1(g_catalogue.c_str(), 1, n, def);
    va_list ap;
    va_start(ap, n);
    vfprintf(to, text, ap);
    va_end(ap);
}

int usage_error(int msg, ...) {
    if (msg > 0) {
        const char* def = mapcheck__msg_table[msg];
        va_list ap;
        va_start(ap, msg);
        vfprintf(stderr, cu_get_msg_1(g_catalogue.c_str(), 1, msg, def), ap);
        va_end(ap);
    }
    say(stderr, 1);
    return 4;
}

int internal(const char* function, int rc, const char* routine) {
    say(stderr, 27, function, rc, routine);
    return 23;
}

// The mechanism table under the library's state lock: the configuration
// read, and the named mechanism reserved (nothing for a listing).
int setup_mal(sec_service_token* token, const char* mechanism, sec_mpm_entry** entry) {
    token->magic = SEC_SERVICE_MAGIC;
    sec__simple_init(&token->mutex);
    token->flags = SVC_VALID;
    int rc = sec__read_config();
    if (rc == SEC_S_MEMORY_ERR) {
        say(stderr, 26);
        return 6;
    }
    if (rc == SEC_S_CONFIG_ERR) {
        say(stderr, 25);
        return 21;
    }
    if (rc != 0) return internal("sec__read_config", rc, "mapcheck__setup_mal");
    if (!mechanism) return 0;
    int result = -1;
    for (sec_config_rec* r = SEC_STATE.records; r; r = r->next) {
        if (strncmp(r->mnemonic, mechanism, 32) != 0) continue;
        rc = sec__reserve_mpm(r, entry);
        if (rc == 0) {
            result = 0;
        } else if (rc == SEC_S_MEMORY_ERR) {
            say(stderr, 26);
            return 6;
        } else if (rc == SEC_S_CONFIG_ERR) {
            say(stderr, 25);
            return 21;
        } else {
            internal("sec__reserve_mpm", rc, "mapcheck__setup_mal");
            result = 23;
        }
    }
    if (result < 0) {
        say(stderr, 56, mechanism);
        return 4;
    }
    return result;
}

// An insert of the thread's error, or a blank.
std::string error_insert(unsigned index) {
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    std::string s = " ";
    if (e && index < e->cu_arg_cnt && e->cu_args[index].cu_arg_type == CU_ERROR_ARG_CHAR_STR &&
        e->cu_args[index].cu_arg_value.cu_arg_char_str)
        s = e->cu_args[index].cu_arg_value.cu_arg_char_str;
    cu_rel_error_1(e);
    return s;
}

int error_message() {
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    const int n = e ? e->cu_msg_num : -1;
    cu_rel_error_1(e);
    return n;
}

int load_mpm(sec_service_token* token, sec_mpm_entry* entry) {
    sec_mech_rec* record = nullptr;
    int rc = sec__check_mech_data(token, entry, &record);
    if (rc == SEC_S_MEMORY_ERR)
        say(stderr, 26);
    else if (rc != 0)
        internal("sec__check_mech_data", rc, "mapcheck__load_mpm");
    struct stat st;
    if (stat(entry->path, &st) != 0 || st.st_size == 0) {
        say(stderr, 42, entry->path);
        rc = 22;
    } else if (!(entry->state & SEC_MPM_LOADED)) {
        // The library's loader: the file must be one root or this user owns
        // that group and others cannot change, and the one loaded.
        rc = sec__load_mpm(entry);
        if (rc != 0 && error_message() == 49)
            say(stderr, 43, error_insert(2).c_str(), entry->path);
        else if (rc != 0 && error_message() == 50)
            say(stderr, 44, error_insert(2).c_str(), entry->path);
    }
    if (rc == 22) {
        say(stderr, 28, entry->mnemonic);
        return 22;
    }
    if (rc == 3) {
        say(stderr, 29, entry->mnemonic, 3u, 0u, 0u, "");
        return 3;
    }
    if (rc != 0) return internal("sec__load_mpm", rc, "mapcheck__load_mpm");
    return 0;
}

void print_entry(const sec_idm_entry_desc& e) {
    if (e.denial)
        printf("\t !%s ", e.identity);
    else
        printf("\t %s=%s ", e.identity, e.user ? e.user : "");
}

int find_idmap(const char* mechanism, const char* identity, int detail) {
    idm_mapfile_set* set = nullptr;
    int count = 0;
    sec_idm_entry_t entries = nullptr;
    int rc = idm__native_read_mapfiles(mechanism, &set, &count, &entries);
    if (rc == IDM_S_FILE_GONE) {
        say(stderr, 34);
        return 21;
    }
    if (rc != 0 && rc != 1)
        return internal("idm__native_read_mapfiles", rc, "mapcheck__find_idmap");
    sec_idm_translate_t translate = nullptr;
    sec_idm_cleanup_t cleanup = nullptr;
    int result = 38;
    bool done = false;
    if (_sec_idm_get_translator(mechanism, &translate, &cleanup) != 0) {
        result = internal("_sec_idm_get_translator", 4, "mapcheck__find_idmap");
        done = true;
    } else if (!translate || !cleanup) {
        say(stderr, 45);
        done = true;
    }
    for (int i = 0; !done && i < count; ++i) {
        const sec_idm_entry_desc& e = entries[i];
        sec_idm_rule_desc rule{};
        sec_idm_identity_desc id{};
        const int tr = translate(&entries[i], identity, &rule, &id);
        if (tr == 0) {
            sec_buffer_desc mapped{0, nullptr};
            const int ar = idm__native_apply_rule(&rule, &id, &mapped);
            cleanup(&rule, &id);
            const char* name = static_cast<const char*>(mapped.value);
            if (ar == 0) {
                if (detail != LOW) print_entry(e);
                if (name && *name)
                    say(stdout, detail == LOW ? 49 : 4, identity, name);
                else if (e.denial)
                    say(stdout, detail == LOW ? 50 : 48, identity);
                result = 0;
                done = true;
            } else if (ar == IDM_S_NO_MATCH) {
                if (detail == HIGH) {
                    print_entry(e);
                    say(stdout, 5);
                }
            } else if (ar == SEC_S_ARGS_ERR) {
                say(stderr, 33);
                result = 23;
                done = true;
            } else if (ar == SEC_S_MEMORY_ERR) {
                say(stderr, 26);
                result = 6;
                done = true;
            } else {
                say(stderr, 31, ar);
                result = 23;
                done = true;
            }
            free(mapped.value);
            continue;
        }
        cleanup(&rule, &id);
        if (tr == 32 || tr == IDM_S_NO_MATCH) {
            if (detail == HIGH) {
                print_entry(e);
                say(stdout, tr == 32 ? 3 : 5);
            }
        } else if (tr == IDM_S_ENTRY_UNUSABLE) {
            if (detail != LOW) {
                print_entry(e);
                say(stdout, 46);
            }
        } else {
            done = true;
            if (tr == SEC_S_ARGS_ERR) {
                say(stderr, 30);
                result = 23;
            } else if (tr == SEC_S_MEMORY_ERR) {
                say(stderr, 26);
                result = 6;
            } else if (tr == 31) {
                printf("\t %s ", identity);
                say(stdout, 47);
                result = 31;
            } else {
                say(stderr, 31, tr);
                result = 23;
            }
        }
    }
    // Every entry skipped or not matching, or none for the mechanism.
    if (!done) say(stdout, 6, identity);
    idm__native_release_entry_list(count, entries);
    idm__native_release_cachef(set);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    open_catalogue();
    if (argc < 2) return usage_error(35);
    int detail = -1, listing = 0;
    const char* mechanism = nullptr;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, ":d:him:")) != -1) {
        switch (c) {
            case 'd':
                if (optarg[0] == '-') return usage_error(39);
                if (detail >= 0) return usage_error(37);
                if (optarg[0] == 'l')
                    detail = LOW;
                else if (optarg[0] == 'm')
                    detail = MEDIUM;
                else if (optarg[0] == 'h')
                    detail = HIGH;
                else
                    return usage_error(36, optarg[0]);
                break;
            case 'h':
                say(stdout, 1);
                return 0;
            case 'i':
                ++listing;
                break;
            case 'm':
                if (optarg[0] == '-') return usage_error(35);
                if (mechanism) return usage_error(38);
                mechanism = optarg;
                break;
            case ':':
                return usage_error(39);
            default:
                say(stderr, 40);
                return 4;
        }
    }
    if (listing && mechanism) return usage_error(41);
    sec__cts_init();
    sec_service_token token{};
    sec_mpm_entry* entry = nullptr;
    if (listing) {
        pthread_mutex_lock(&SEC_STATE.mutex);
        const int rc = setup_mal(&token, nullptr, &entry);
        if (rc == 0) {
            say(stdout, 2);
            for (sec_config_rec* r = SEC_STATE.records; r; r = r->next)
                printf("\t %s\n", r->mnemonic);
        }
        pthread_mutex_unlock(&SEC_STATE.mutex);
        return rc;
    }
    if (!mechanism) return usage_error(35);
    if (argc - optind > 1) return usage_error(58);
    if (argc - optind < 1 || !argv[optind][0]) return usage_error(57);
    const char* identity = argv[optind];
    if (detail < 0) detail = LOW;
    pthread_mutex_lock(&SEC_STATE.mutex);
    int rc = setup_mal(&token, mechanism, &entry);
    pthread_mutex_unlock(&SEC_STATE.mutex);
    if (rc == 0) rc = load_mpm(&token, entry);
    if (rc == 0) rc = find_idmap(entry->mnemonic, identity, detail);
    while (sec_mech_rec* r = token.records) {
        token.records = r->next;
        free(r);
    }
    return rc;
}
