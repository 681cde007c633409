// Internals of message security shared by the library and its cipher
// modules.  Nothing here is exported.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "msgguard/msgguard.h"
#include "qv/coding.h"

// ------------------------------------------------------------ key types
inline constexpr uint32_t mss__key_types[6] = {SEC_KEY_DES_CBC,    SEC_KEY_DES_MD5,
                                               SEC_KEY_3DES_MD5,   SEC_KEY_AES256_MD5,
                                               SEC_KEY_RSA512_SHA, SEC_KEY_RSA1024_SHA};
// This list and the asymmetric one below split mss__key_types between them: four entries here, two
// there, none in both. A type added to one of them belongs in the full list too.
inline constexpr uint32_t mss__sym_key_types[4] = {SEC_KEY_DES_CBC, SEC_KEY_DES_MD5,
                                                   SEC_KEY_3DES_MD5, SEC_KEY_AES256_MD5};
inline constexpr uint32_t mss__asym_key_types[2] = {SEC_KEY_RSA512_SHA, SEC_KEY_RSA1024_SHA};

// Index into e_algos, taken from bits 16 to 23 of the type. For example, 0x00030002 has family
// byte 3 and gives slot 2. A family byte of 0 gives -1, so validate the type before using the
// result as an index.
inline int mss__family_slot(uint32_t type) { return int((type >> 16) & 0xff) - 1; }
// Same scheme on the low byte: 0x00030002 gives slot 1, and a low byte of 0 gives -1.
inline int mss__signature_slot(uint32_t type) { return int(type & 0xff) - 1; }

bool mss__key_type_valid(uint32_t type);
bool mss__sym_key_type_valid(uint32_t type);
bool mss__asym_key_type_valid(uint32_t type);
bool mss__key_valid(const sec_key_desc* key);
bool mss__key_valid2(const sec_key_desc* key);
int mss__release_buffer(sec_buffer_t buffer);

// Zeroes and frees memory that held key material or signatures.
void mss__wipe_free(void* p, size_t n);

// RSA modulus length in bytes from a key blob's header.
inline int mss__rsa_modulus_bytes(const sec_key_desc* key) {
    // Byte 0 of the blob is skipped; bytes 1 and 2 hold the modulus length in bits, high byte
    // first. Bytes 02 00 mean 512 bits, and (512 + 7) / 8 is 64 bytes; the 7 rounds a partial byte
    // up. The value must be non-null and at least three bytes long, as nothing is checked here.
    const uint8_t* v = static_cast<const uint8_t*>(key->value);
    return (qv::get_be16(v + 1) + 7) / 8;
}

// ---------------------------------------------------------- library state
using mss__generate_key_t = int (*)(sec_buffer_t, sec_buffer_t);
using mss__compute_schedule_t = int (*)(sec_key_t);
using mss__edm_routine_t = int (*)(sec_key_t, sec_buffer_t, sec_buffer_t);
using mss__svm_routine_t = int (*)(sec_key_t, int, sec_buffer_t, sec_buffer_t);

// Values for edm_state. A zero-filled table entry has neither.
enum : uint32_t { MSS_EDM_LOADED = 1, MSS_EDM_FAILED = 2 };

// One entry per key family, found through mss__family_slot. Key generation uses the first three
// routines; crypt uses the last two.
struct mss__e_algo_table_s {
    // sec_generate_sym_key and sec_generate_asym_keys call this one, while sec_generate_sym_key2
    // calls generate_key2. The type takes two buffers so that a key pair fits; the symmetric
    // generators fill the first and ignore the second.
    mss__generate_key_t generate_key;
    mss__generate_key_t generate_key2;
    // Run by generateSymKey on a key whose type, length and value are already set. A nonzero
    // result makes the caller release the whole key.
    mss__compute_schedule_t compute_schedule;
    uint32_t edm_state;
    const char* path;
    void* object;
    // Read this and decrypt_message only after mss__load_crypto_module has returned 0 for the
    // family.
    mss__edm_routine_t encrypt_message;
    mss__edm_routine_t decrypt_message;
};

// Both routines take a key, a count, an array of that many pieces and the signature buffer, so a
// message may lie in several separate buffers.
struct mss__s_algo_table_s {
    mss__svm_routine_t sign_message;
    mss__svm_routine_t verify_message;
};

struct mss__state_s {
    pthread_mutex_t mutex;
    // Five entries, so only family bytes 1 to 5 give an index inside the array.
    mss__e_algo_table_s e_algos[5];
    mss__s_algo_table_s s_algos[6];
};

extern mss__state_s mss__state;

// Runs the set-up and the trace registration once per process.
void mss__init();
// Returns 0 when the family's cipher routines can be called; crypt passes any other result
// straight to its caller.
int mss__load_crypto_module(uint32_t type);
int mss__get_key_types(sec_buffer_t buffer, int* number, uint32_t** types);

// --------------------------------------------------- errors and messages
// Message numbers in "qvmss.cat" set 1.
enum : int {
    // The catalogue numbers run in two blocks with different offsets. Up to 31 the code is the
    // number plus 487 (13 gives 500, 31 gives 518); from 77 it is the number plus 525 (77 gives
    // 602). Numbers 27 and 28 are not named here, though the codes keep their places for them.
    MSS_MSG_BAD_PARAM = 13,           // 2650-500
    MSS_MSG_NO_MEMORY = 14,           // 2650-501
    MSS_MSG_PRNG_KEY = 15,            // 2650-502
    MSS_MSG_PRNG_SET_MEMORY = 16,     // 2650-503
    MSS_MSG_PRNG_SET_INTERNAL = 17,   // 2650-504
    MSS_MSG_MODULE_FAILED = 18,       // 2650-505
    MSS_MSG_INTERNAL = 19,            // 2650-506
    MSS_MSG_MODULE_MISSING = 20,      // 2650-507
    MSS_MSG_MODULE_LOAD = 21,         // 2650-508
    MSS_MSG_MODULE_INTERFACE = 22,    // 2650-509
    MSS_MSG_BAD_KEY = 23,             // 2650-510
    MSS_MSG_BAD_SIGNATURE = 24,       // 2650-511
    MSS_MSG_SIGNATURE_MISMATCH = 25,  // 2650-512
    MSS_MSG_TYPE_UNSUPPORTED = 26,    // 2650-513
    MSS_MSG_UNMARSHAL_SHORT = 29,     // 2650-516
    MSS_MSG_UNMARSHAL_BAD = 30,       // 2650-517
    MSS_MSG_SIGNATURE_ROOM = 31,      // 2650-518
    MSS_MSG_CIPHER_FAILED = 77,       // 2650-602
    MSS_MSG_SCHEDULE_FAILED = 78,     // 2650-603
    MSS_MSG_BAD_CRYPT_BUFFER = 79,    // 2650-604
};
// The bound is part of the table's declared type, so the definition of the table must change
// together with it.
inline constexpr int MSS_MESSAGE_COUNT = 99;
extern const char* const cu_mesgtbl_qvmss_msg[MSS_MESSAGE_COUNT];
inline constexpr char MSS_CATALOGUE[] = "qvmss.cat";

// Sets the thread's error object to message `msg` with the inserts of its
// default text; returns `code`.
int mss__error(int code, int msg, ...);
// 2650-500 for argument `position` of `routine`.
int mss__arg_error(const char* routine, int position, uintptr_t value);
// 2650-501 for `routine` failing to allocate `size` bytes.
int mss__memory_error(const char* routine, long size);

// ------------------------------------------------------------------ trace
inline constexpr char MSS_TRACE_COMPONENT[] = "_SEM";
enum : int { MSS_TRACE_API = 2 };

// Level of the "API" category; 0 when tracing is not set up in this process.
int mss__api_level();
// One entry or exit record: the id of level 1 at level 1, the id of level 8
// with the values as 4-byte blocks at level 8.
void mss__trace(uint32_t id1, uint32_t id8, std::initializer_list<uint32_t> values = {});
// An entry record whose data is a string (a path name).
void mss__trace_text(uint32_t id1, uint32_t id8, uint32_t value, const char* text);
// Keeps the low 32 bits of a pointer for a 4-byte trace block: 0x00007f0012345678 is recorded as
// 0x12345678, and null as 0. On a 64-bit platform the value serves to compare records and cannot
// be turned back into a pointer.
inline uint32_t mss__tv(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// ------------------------------------------------------ cipher routines
int mss__check_args(const char* routine, sec_key_t key, sec_buffer_t in, sec_buffer_t out);
int mss__pad_data(int block, sec_buffer_t in, sec_buffer_t out);
// This and the encrypt and decrypt routines that follow have the shape of mss__edm_routine_t,
// which lets them be stored in an e_algos entry. A changed parameter list must change there as
// well.
int mss__des_encrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
int mss__des_decrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
int mss__aes256_encrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
int mss__aes256_decrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
int mss__rsa_encrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
int mss__rsa_decrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
int mss__des_encrypt_message2(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
int mss__des_decrypt_message2(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
int mss__aes256_encrypt_message2(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
int mss__aes256_decrypt_message2(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
int mss__rsa_encrypt_message2(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
int mss__rsa_decrypt_message2(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
int mss_des_encrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
int mss_des_decrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
int mss_aes256_encrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
int mss_aes256_decrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
int mss_rsa_encrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
int mss_rsa_decrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out);
// The three schedule routines match mss__compute_schedule_t and work on the key descriptor in
// place.
int mss__compute_des_schedule(sec_key_t key);
int mss__compute_aes256_schedule(sec_key_t key);
int mss__compute_rsa_schedule(sec_key_t key);

// ------------------------------------------------------- key generation
int mss__generate_des_key(sec_buffer_t first, sec_buffer_t second);
// The symmetric generators whose names end in 2 draw from the shared generator; the others use a
// fresh true random gatherer for each key. On success the first buffer receives allocated memory
// that the caller must release.
int mss__generate_des_key2(sec_buffer_t first, sec_buffer_t second);
int mss__generate_3des_key(sec_buffer_t first, sec_buffer_t second);
int mss__generate_3des_key2(sec_buffer_t first, sec_buffer_t second);
int mss__generate_aes256_key(sec_buffer_t first, sec_buffer_t second);
int mss__generate_aes256_key2(sec_buffer_t first, sec_buffer_t second);
// Here both buffers are filled, the private key first. They are written only when the whole pair
// has been made.
int mss__generate_rsa512_keys(sec_buffer_t priv, sec_buffer_t pub);
int mss__generate_rsa1024_keys(sec_buffer_t priv, sec_buffer_t pub);
int mss__generate_rsa_keys(int bits, sec_buffer_t priv, sec_buffer_t pub);
void mss__des_fix_key_parity(uint8_t* key);
bool mss__des_is_weak_key(const uint8_t* key);
// Takes void* because it is registered as the destructor of mss__prng_key.
void mss__prng_cleanup(void* state);
// Must succeed on the calling thread before mss__random_byte is used there, since each thread has
// its own generator.
int mss__init_prng_state();
// Takes no arguments because it is handed to Kryl_rsaKeyGen as a callback; it finds its state
// through the thread-specific key instead.
uint8_t mss__random_byte();
void sec__mss_prandom_generator(uint8_t* out, size_t count);
extern pthread_mutex_t mss__prng_mutex;
extern pthread_key_t mss__prng_key;
extern bool mss__prng_ok;

// ------------------------------------------------------------- signing
int mss__get_signature_length(const sec_key_desc* key);
// In the signing and verifying routines count is the number of descriptors in the pieces array,
// not a number of bytes.
int mss__sign_des_cbc_v(sec_key_t key, int count, sec_buffer_t pieces, sec_buffer_t sig);
int mss__verify_des_cbc_v(sec_key_t key, int count, sec_buffer_t pieces, sec_buffer_t sig);
int mss__sign_des_md5_v(sec_key_t key, int count, sec_buffer_t pieces, sec_buffer_t sig);
int mss__verify_des_md5_v(sec_key_t key, int count, sec_buffer_t pieces, sec_buffer_t sig);
int mss__sign_aes256_md5_v(sec_key_t key, int count, sec_buffer_t pieces, sec_buffer_t sig);
int mss__verify_aes256_md5_v(sec_key_t key, int count, sec_buffer_t pieces, sec_buffer_t sig);
int mss__sign_rsa_sha_v(sec_key_t key, int count, sec_buffer_t pieces, sec_buffer_t sig);
int mss__verify_rsa_sha_v(sec_key_t key, int count, sec_buffer_t pieces, sec_buffer_t sig);
