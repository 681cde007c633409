// SHA-512 based password hashing in the "$6$" form of the shadow file.
#pragma once

#include <string>

namespace master {
// The full "$6$[rounds=N$]salt$hash" text for key under setting; empty when
// setting is not of that form.
std::string sha512_crypt(const std::string& key, const std::string& setting);
}  // namespace master
