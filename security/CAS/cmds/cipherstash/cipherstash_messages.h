// Every text cipherstash prints: "qvmss.cat" set 1, by message number.
#pragma once

#include "seccmd.h"

namespace cipherstash {

extern const seccmd::Messages kMessages;

}  // namespace cipherstash
