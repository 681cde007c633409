// Library state, the cipher family and signature tables, loading of cipher
// modules, and the typed-key routines: check, list, release, marshal and
// unmarshal.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mss_internal.h"
#include "nodeutil/cu_error.h"
#include "qv/coding.h"
#include "ringlog/ringlog.h"
#include "vesmora/kryl.h"

mss__state_s mss__state;

extern "C" {
// Level bytes of the "_SEM" categories; the cipher modules read them too.
__attribute__((visibility("default"))) unsigned char mss__trace_detail_levels[5] = {0, 0, 0, 0, 0};
}

namespace {

pthread_once_t mss__init_once_block = PTHREAD_ONCE_INIT;
pthread_once_t mss__trace_register_once = PTHREAD_ONCE_INIT;

tr_category_description_t mss__trace_categories[5] = {{0, "Errors", 0, 0},
                                                      {1, "Info", 0, 0},
                                                      {2, "API", 0, 0},
                                                      {3, "Perf", 0, 0},
                                                      {4, "Cipher", 0, 0}};

void unlockMutex(void* m) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m)); }

void mss__state_init() {
    std::memset(&mss__state, 0, sizeof mss__state);
    pthread_mutex_init(&mss__state.mutex, nullptr);
    pthread_mutex_lock(&mss__state.mutex);
    pthread_cleanup_push(unlockMutex, &mss__state.mutex);
    auto& e = mss__state.e_algos;
    e[0] = {mss__generate_des_key,
            mss__generate_des_key2,
            mss__compute_des_schedule,
            0,
            "/usr/lib/qvmss_des.cm",
            nullptr,
            nullptr,
            nullptr};
    e[1] = {mss__generate_3des_key,
            mss__generate_3des_key2,
            mss__compute_des_schedule,
            0,
            "/usr/lib/qvmss_3des.cm",
            nullptr,
            nullptr,
            nullptr};
    e[2] = {mss__generate_aes256_key,
            mss__generate_aes256_key2,
            mss__compute_aes256_schedule,
            0,
            "/usr/lib/qvmss_aes256.cm",
            nullptr,
            nullptr,
            nullptr};
    e[3] = {mss__generate_rsa512_keys,
            nullptr,
            mss__compute_rsa_schedule,
            0,
            "/usr/lib/qvmss_rsa512.cm",
            nullptr,
            nullptr,
            nullptr};
    e[4] = {mss__generate_rsa1024_keys,
            nullptr,
            mss__compute_rsa_schedule,
            0,
            "/usr/lib/qvmss_rsa1024.cm",
            nullptr,
            nullptr,
            nullptr};
    auto& s = mss__state.s_algos;
    s[0] = {mss__sign_des_cbc_v, mss__verify_des_cbc_v};
    s[1] = {mss__sign_des_md5_v, mss__verify_des_md5_v};
    s[2] = {mss__sign_des_md5_v, mss__verify_des_md5_v};
    s[3] = {mss__sign_aes256_md5_v, mss__verify_aes256_md5_v};
    s[4] = {mss__sign_rsa_sha_v, mss__verify_rsa_sha_v};
    s[5] = {mss__sign_rsa_sha_v, mss__verify_rsa_sha_v};
    pthread_cleanup_pop(1);

    pthread_mutex_lock(&mss__prng_mutex);
    pthread_cleanup_push(unlockMutex, &mss__prng_mutex);
    mss__prng_ok = pthread_key_create(&mss__prng_key, mss__prng_cleanup) == 0;
    pthread_cleanup_pop(1);
}

void mss__trace_register() {
    tr_register_component_1(MSS_TRACE_COMPONENT, mss__trace_detail_levels, mss__trace_categories,
                            5);
}

// The failure of a load: the family stays failed for the life of the process.
int loadFailure(mss__e_algo_table_s& slot, int code, int msg, const char* a, int b = 0,
                const char* c = nullptr) {
    slot.edm_state |= MSS_EDM_FAILED;
    if (msg == MSS_MSG_MODULE_LOAD) return mss__error(code, msg, a, b, c);
    return mss__error(code, msg, a);
}

}  // namespace

void mss__init() {
    pthread_once(&mss__init_once_block, mss__state_init);
    pthread_once(&mss__trace_register_once, mss__trace_register);
}

int mss__load_crypto_module(uint32_t type) {
    mss__trace(71, 72, {type});
    auto& slot = mss__state.e_algos[mss__family_slot(type)];
    int rc = 0;
    pthread_mutex_lock(&mss__state.mutex);
    pthread_cleanup_push(unlockMutex, &mss__state.mutex);
    if (slot.edm_state & MSS_EDM_LOADED) {
        rc = 0;
    } else if (slot.edm_state & MSS_EDM_FAILED) {
        rc = mss__error(MSS_S_MODULE_ERR, MSS_MSG_MODULE_FAILED, slot.path);
    } else if (!slot.path) {
        char cond[32];
        std::snprintf(cond, sizeof cond, "%#08x", type);
        slot.edm_state |= MSS_EDM_FAILED;
        rc = mss__error(SEC_S_INTERNAL_ERR, MSS_MSG_INTERNAL, __FILE__, __LINE__, cond);
    } else {
        struct stat st;
        if (stat(slot.path, &st) != 0 || st.st_size == 0) {
            rc = loadFailure(slot, MSS_S_MODULE_ERR, MSS_MSG_MODULE_MISSING, slot.path);
        } else {
            void* h = dlopen(slot.path, RTLD_NOW);
            if (!h) {
                const int err = errno;
                const char* why = dlerror();
                rc = loadFailure(slot, MSS_S_MODULE_ERR, MSS_MSG_MODULE_LOAD, slot.path, err,
                                 why ? why : "<no error message>");
            } else {
                slot.object = h;
                slot.encrypt_message =
                    reinterpret_cast<mss__edm_routine_t>(dlsym(h, "mss__encrypt_message"));
                slot.decrypt_message =
                    reinterpret_cast<mss__edm_routine_t>(dlsym(h, "mss__decrypt_message"));
                if (!slot.encrypt_message || !slot.decrypt_message)
                    rc = loadFailure(slot, MSS_S_MODULE_ERR, MSS_MSG_MODULE_INTERFACE, slot.path);
                else
                    slot.edm_state |= MSS_EDM_LOADED;
            }
        }
    }
    pthread_cleanup_pop(1);
    mss__trace(73, 74, {uint32_t(rc)});
    return rc;
}

int sec_check_typed_key(uint32_t type) {
    mss__init();
    cu_set_no_error_1();
    mss__trace(75, 76, {type});
    int rc = mss__key_type_valid(type)
                 ? mss__load_crypto_module(type)
                 : mss__error(MSS_S_KEY_TYPE_ERR, MSS_MSG_TYPE_UNSUPPORTED, type);
    mss__trace(77, 78, {uint32_t(rc)});
    return rc;
}

int mss__get_key_types(sec_buffer_t buffer, int* number, uint32_t** types) {
    void* mem = std::malloc(sizeof mss__key_types);
    if (!mem) return mss__memory_error("mss__get_key_types", long(sizeof mss__key_types));
    std::memcpy(mem, mss__key_types, sizeof mss__key_types);
    buffer->length = int32_t(sizeof mss__key_types);
    buffer->value = mem;
    *number = 6;
    *types = static_cast<uint32_t*>(mem);
    return 0;
}

int sec_get_key_types(sec_buffer_t buffer, int* number, uint32_t** types) {
    mss__init();
    mss__trace(79, 80, {mss__tv(buffer), mss__tv(number), mss__tv(types)});
    int rc;
    if (!buffer) {
        rc = mss__arg_error("sec_get_key_types", 1, 0);
    } else {
        buffer->length = 0;
        buffer->value = nullptr;
        if (!number)
            rc = mss__arg_error("sec_get_key_types", 2, 0);
        else if (!types)
            rc = mss__arg_error("sec_get_key_types", 3, 0);
        else
            rc = mss__get_key_types(buffer, number, types);
    }
    mss__trace(82, 83, {uint32_t(rc)});
    return rc;
}

int sec_release_typed_key(sec_key_t key) {
    mss__init();
    if (!key) return 0;
    if (key->length != 0 && key->value) mss__wipe_free(key->value, size_t(key->length));
    if (key->schedule) {
        mss__release_buffer(key->schedule);
        std::free(key->schedule);
    }
    std::memset(key, 0, sizeof *key);
    return 0;
}

int sec_marshal_typed_key(sec_key_t key, sec_buffer_t out) {
    mss__init();
    mss__trace(334, 335, {mss__tv(key), mss__tv(out)});
    int rc = 0;
    if (!key) {
        rc = mss__arg_error("sec_marshal_typed_key", 1, 0);
    } else if (!out) {
        rc = mss__arg_error("sec_marshal_typed_key", 2, 0);
    } else {
        out->length = 0;
        out->value = nullptr;
        if (!mss__key_valid(key)) {
            rc = mss__error(MSS_S_KEY_TYPE_ERR, MSS_MSG_BAD_KEY, key->type);
        } else {
            const size_t total = 12 + size_t(key->length);
            auto* p = static_cast<uint8_t*>(std::malloc(total));
            if (!p) {
                rc = mss__memory_error("sec_marshal_typed_key", long(total));
            } else {
                qv::put_be32(p, key->type);
                qv::put_be32(p + 4, uint32_t(key->version));
                qv::put_be32(p + 8, uint32_t(key->length));
                std::memcpy(p + 12, key->value, size_t(key->length));
                out->value = p;
                out->length = int32_t(total);
            }
        }
    }
    mss__trace(337, 338, {uint32_t(rc)});
    return rc;
}

int sec_unmarshal_typed_key(sec_buffer_t in, sec_key_t key) {
    mss__init();
    mss__trace(339, 340, {mss__tv(in), mss__tv(key)});
    int rc = 0;
    if (!in) {
        rc = mss__arg_error("sec_unmarshal_typed_key", 1, 0);
    } else if (in->length < 12 || !in->value) {
        rc = mss__error(SEC_S_BUFFER_ERR, MSS_MSG_UNMARSHAL_SHORT, in->length);
    } else if (!key) {
        rc = mss__arg_error("sec_unmarshal_typed_key", 2, 0);
    } else {
        std::memset(key, 0, sizeof *key);
        const auto* p = static_cast<const uint8_t*>(in->value);
        key->type = qv::get_be32(p);
        if (!mss__key_type_valid(key->type)) {
            rc = mss__error(SEC_S_BUFFER_ERR, MSS_MSG_UNMARSHAL_BAD, 1, key->type);
        } else {
            key->version = int32_t(qv::get_be32(p + 4));
            key->length = int32_t(qv::get_be32(p + 8));
            if (!mss__key_valid2(key)) {
                rc = mss__error(SEC_S_BUFFER_ERR, MSS_MSG_UNMARSHAL_BAD, 2, uint32_t(key->length));
            } else if (in->length != key->length + 12) {
                rc = mss__error(SEC_S_BUFFER_ERR, MSS_MSG_UNMARSHAL_BAD, 3, uint32_t(in->length));
            } else if (!(key->value = std::malloc(size_t(key->length)))) {
                rc = mss__memory_error("sec_unmarshal_typed_key", key->length);
            } else {
                std::memcpy(key->value, p + 12, size_t(key->length));
                rc = mss__state.e_algos[mss__family_slot(key->type)].compute_schedule(key);
            }
        }
        if (rc != 0) {
            // Nothing half-built is left behind.
            if (!key->value) key->length = 0;
            sec_release_typed_key(key);
        }
    }
    mss__trace(342, 343, {uint32_t(rc)});
    return rc;
}
