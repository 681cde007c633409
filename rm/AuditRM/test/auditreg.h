// Logs and templates stored straight into the daemon's registry tables (as
// a define would have left them), for the tests of the record file: the
// daemon loads them at its next start.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace auditreg {

struct Log {
    std::string name;
    uint32_t subsystemId;
    std::string catalogue = "test.cat";
    uint32_t messageSet = 1;
    uint32_t descriptionId = 1;
    uint32_t retention = 0;
    uint32_t maxSize = 1;
};

struct Field {
    std::string name;
    uint32_t type;
    uint32_t properties = 0;
};

struct Template {
    std::string log;
    uint32_t id;
    std::vector<Field> fields;
    uint32_t formatId = 1;
    std::string format = "%1$s";
    uint32_t inserts = 1;
};

// Adds these rows to both classes' resource tables.
void store(const std::vector<Log>& logs, const std::vector<Template>& templates);
// The rows of a class's resource table ("AuditLog" or "AuditLogTemplate").
int rows(const std::string& cls);

}  // namespace auditreg
