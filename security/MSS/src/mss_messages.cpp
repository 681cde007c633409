// The message table of "qvmss.cat" and the error helpers.  Texts whose
// conversions were malformed as formats (a position-less "%$08x", a wide
// "%1$S") are corrected here.
#include <cstdarg>
#include <cstdio>

#include "cu_error.h"
#include "mss_internal.h"

// Entries 1-12, 55-74 and 80-98 belong to the key file command and a key
// table conversion tool; 32-54 to the key files and host keys.
const char* const cu_mesgtbl_qvmss_msg[MSS_MESSAGE_COUNT] = {
    /* 0 */ "Reserved: DO NOT USE!",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr,
    /* 13 */ "2650-500 msgguard: Incorrect parameters provided to %1$s.\n\tPositional parameter number: %2$d\n\tParameter value: 0x%3$x\n",
    /* 14 */ "2650-501 msgguard: Memory allocation failure in %1$s.\n\tAttempted allocation: %2$d bytes\n",
    /* 15 */ "2650-502 msgguard: The system cannot create the MSS pseudo\n\trandom number generator pthread key.\n",
    /* 16 */ "2650-503 msgguard: The system was unable to allocate\n\tsufficient memory to associate pthread data with the PRNG's pthread\n\tkey.\n",
    /* 17 */ "2650-504 msgguard: An internal error occurred when the\n\tprogram attempted to associate pthread specific data with the\n\tPRNG's pthread key.\n",
    /* 18 */ "2650-505 msgguard: The encryption module required by this\n\ttype of key (%1$s) failed a previous loading attempt.  It is\n\tpossible that the encryption module does not exist, does not export\n\tthe appropriate interface, or is corrupted.\n",
    /* 19 */ "2650-506 msgguard: An internal error occured in the MSS\n\tlibrary (file: %1$s, line: %2$d, condition: %3$s).\n",
    /* 20 */ "2650-507 msgguard: Unable to find encryption module %1$s.\n",
    /* 21 */ "2650-508 msgguard: Unable to load the encryption module\n\tfile: %1$s (dlopen(): %2$d)\n\tdlerror(): %3$s\n",
    /* 22 */ "2650-509 msgguard: The encryption module %1$s does not\n\texport the standard interface.\n",
    /* 23 */ "2650-510 msgguard: The key provided does not have a\n\tsupported type (0x%1$08x) or is mal-formatted.\n",
    /* 24 */ "2650-511 msgguard: The signature provided is not valid:\n\tlength: %1$d, value: 0x%2$08x\n",
    /* 25 */ "2650-512 msgguard: The signature provided does not verify\n\tthe message provided.\n",
    /* 26 */ "2650-513 msgguard: The key type provided (0x%1$x) is not\n\tsupported in the current implementation.\n",
    /* 27 */ nullptr,
    /* 28 */ nullptr,
    /* 29 */ "2650-516 msgguard: The input buffer provided to the\ntyped key unmarshaling routine is smaller than the minimum size\nallowed for a typed key (length of buffer data = %1$d).\n",
    /* 30 */ "2650-517 msgguard: The input buffer provided to the\ntyped key unmarshaling routine is invalid (%1$d:0x%2$08x).\n",
    /* 31 */ "2650-518 msgguard: The length of the signature buffer provided to the\nsigning routine is smaller than the required size(length of buffer data = %1$d).\n",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr,
    /* 55 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,
    /* 75 */ "2650-600 libqv_crypt: Either key length or input buffer length provided to %1$s is zero\n",
    /* 76 */ "2650-601 libqv_crypt: Unsupported key length: type (0x%1$08x) length (%2$d)\n",
    /* 77 */ "2650-602 libqv_crypt: Encryption/Decryption failed",
    /* 78 */ "2650-603 libqv_crypt: Unable to compute the key schedule",
    /* 79 */ "2650-604 libqv_crypt: Invalid buffer provided for decryption routine (%1$s):buffer length(%2$d)\n",
    /* 80 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

int mss__error(int code, int msg, ...) {
  const char* text = msg >= 0 && msg < MSS_MESSAGE_COUNT ? cu_mesgtbl_qvmss_msg[msg] : nullptr;
  if (!text) text = "";
  va_list ap;
  va_start(ap, msg);
  cu_error_t* err = nullptr;
  cu_vpkg_error_1(&err, code, nullptr, MSS_CATALOGUE, 1, msg, text, ap);
  va_end(ap);
  if (err) {
    cu_pset_error_1(err);
    cu_rel_error_1(err);
  } else {
    cu_set_error_1(code, nullptr, MSS_CATALOGUE, 1, msg, "");
  }
  return code;
}

int mss__arg_error(const char* routine, int position, uintptr_t value) {
  return mss__error(SEC_S_ARGS_ERR, MSS_MSG_BAD_PARAM, routine, position, unsigned(value));
}

int mss__memory_error(const char* routine, long size) {
  return mss__error(SEC_S_MEMORY_ERR, MSS_MSG_NO_MEMORY, routine, int(size));
}
