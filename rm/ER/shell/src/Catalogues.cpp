// Default texts of the catalogues the shell's tables point into.
#include "rmshell/Catalogues.h"

extern "C" {

// Holds the default message texts of four daemons, each as a constant table with its own fallback
// text, and finds them by number through four functions of the same form. A lookup checks the
// number against that table's limit, then returns either the entry or the fallback, so the four
// catalogues never mix. The texts come back unformatted, with their insert markers in place. The
// data is constant and shared without locking, and no function depends on another having run
// first.
const char* const cu_mesgtbl_AuditRM_set[38] = {
    "Reserved: DO NOT USE!",
    "2639-000 Attribute identifier is not valid.\n",
    "2639-001 Error from registry call %1$s, rc=%2$d.\n",
    "2639-002 Attribute \"%1$s\" cannot be specified when defining a new resource.\n",
    "2639-003 The Resource Handle specified does not exist.\n",
    "2639-005 Attribute \"%1$s\" is read-only and cannot be set.\n",
    "2639-006 Attribute \"%1$s\" appears in request more than once.\n",
    "2639-007 The value specified for attribute \"%1$s\" has the wrong data type.\n",
    "2639-008 Resource class name %1$s is not recognized by this resource manager.\n",
    "2639-009 The control point for resource class \"%1$s\" could not be initialized.\n",
    "2639-010 The control point for the target resource cannot not be initialized.\n",
    "2639-013 Attribute \"%1$s\" must be specified when a new resource is defined.\n",
    "2639-016 Action identifier %1$d is not valid for class \"%2$s\".\n",
    "2639-017 The number of elements in template field definition is not correct.\n",
    "2639-018 The data type of an element of a field definition is not valid.\n",
    "2639-019 Unknown subsystem name \"%1$s\" specified in template definition.\n",
    "2639-020 The name of a template field %1$d is either empty or contains characters which "
    "are not valid.\n",
    "2639-021 The data type of field \"%1$s\" is not valid.\n",
    "2639-022 The properties for field \"%1$s\" are not valid.\n",
    "2639-023 Field name \"%1$s\" has characteristics which are not consistent with uses in "
    "other templates.\n",
    "2639-024 The specified subsystem name is either empty or contains characters that are not "
    "valid.\n",
    "2639-025 The specified catalog name is either empty or contains characters that are not "
    "valid.\n",
    "2639-026 The subsystem \"%1$s\" cannot be deleted until all of its templates are deleted.\n",
    "2639-027 The specified template id is larger than the maximum of 65535.\n",
    "2639-028 The specified template id is already defined.\n",
    "2639-029 Subsystem name \"%1$s\" is already defined.\n",
    "2639-030 Incorrect number of fields in record for subsystem \"%1$s\".\n",
    "2639-031 The data type of a common field within an audit log record for subsystem \"%1$s\" "
    "is not correct.\n",
    "2639-032 Template id %1$d of subsystem \"%2$s\" is not defined.\n",
    "2639-033 Wrong data type in record field %1$d of template id %2$d for subsystem \"%3$s\".\n",
    "2639-034 There is no room in the Audit Log file to contain the new record.\n",
    "2639-035 The number of parameters passed to the retrieve records request is not valid.\n",
    "2639-036 The data type of one or more parameters on the retrieve records request is not "
    "valid.\n",
    "2639-037 The value of the detail parameter in a request to retrieve records from the audit "
    "log is not 0 or 1.\n",
    "2639-038 The number of parameters passed to the delete records request is not valid. It "
    "must be one.\n",
    "2639-039 The data type of one or more parameters for the delete records request is not "
    "valid.\n",
    "2639-040 The format string for the template is missing.\n",
    "2639-041 The format string for the template contains substitution specifiers which are not "
    "valid.\n",
};

// Returned by auditRMText for a number outside its range. With no insert marker in it, it can be
// formatted with whatever inserts the caller had ready.
const char cu_badid_AuditRM_set[] = "Bad message id for message set AuditRM_set";

// 18 to 21 belong to an action the daemon does not serve: they are carried
// so that the numbers stay those of the catalogue.
const char* const cu_mesgtbl_SensorRM_set[22] = {
    "Reserved: DO NOT USE!",
    "2633-000 Attribute identifier is not valid.\n",
    "2633-001 Attribute \"%1$s\" cannot be specified when defining a new resource.\n",
    "2633-002 The Resource Handle specified does not exist.\n",
    "2633-003 Attribute \"%1$s\" is read-only and cannot be set.\n",
    "2633-004 Attribute \"%1$s\" appears in request more than once.\n",
    "2633-005 The value specified for attribute \"%1$s\" has the wrong data type.\n",
    "2633-006 Resource class name \"%1$s\" is not recognized by this resource manager.\n",
    "2633-007 The control point for resource class \"%1$s\" cannot be initialized.\n",
    "2633-008 Attribute \"%1$s\" must be specified when a new resource is defined.\n",
    "2633-009 Command for sensor %1$s returned exit code %2$d.\n",
    "2633-010 Sensor name cannot contain control characters.\n",
    "2633-011 Sensor name must contain at least one printable character.\n",
    "2633-012 Sensor name \"%1$s\" is already defined.\n",
    "2633-013 The sensor command is empty or contains control characters.\n",
    "2633-014 The ErrorExitValue attribute must be 0(NONE), 1(Non-Zero) or 2(Zero).\n",
    "2633-015 The sensor refresh interval must be at least 10 seconds.\n",
    "2633-016 The user name specified for running the sensor command is not valid, errno=%1$d.\n",
    "2633-017 Dynamic attribute name \"%1$s\" does not exist.\n",
    "2633-018 The value specified for dynamic attribute \"%1$s\" does not have the correct data "
    "type.\n",
    "2633-019 A value for dynamic attribute name \"%1$s\" is missing.\n",
    "2633-020 The options parameter must be specified for the UpdateValues action.\n",
};

// Fallback of sensorRMText. It names the message set, so a wrong number shows which daemon's
// catalogue was asked.
const char cu_badid_SensorRM_set[] = "Bad message id for message set SensorRM_set";

// mountmgrd's "Zyb.FSrm.cat": the numbers the daemon issues and those it
// carries in the catalogue only, so that the numbers stay those of the
// catalogue.
const char* const cu_mesgtbl_FSrm_set[24] = {
    "Reserved: DO NOT USE!",
    "2637-000 Attribute identifier is not valid.\n",
    "2637-001 Error from registry call %s, rc=%d.\n",
    "2637-002 Attribute \"%s\" cannot be specified as part of the definition of a new resource but "
    "is otherwise valid.\n",
    "2637-003 Resource handle specified does not exist.\n",
    "2637-004 Error %1$d returned from registry function %2$s.\n",
    "2637-005 Attribute \"%1$s\" is read-only and cannot be set.\n",
    "2637-006 Attribute \"%1$s\" appears in request more than once.\n",
    "2637-007 The value specified for attribute \"%1$s\" has the wrong data type.\n",
    "2637-008 Resource class name \"%1$s\" is not recognized by this resource manager.\n",
    "2637-009 The control point for resource class \"%1$s\" cannot not be initialized.\n",
    "2637-010 The control point for the target resource cannot not be initialized.\n",
    "2637-011 An unexpected exception %1$s was caught with error code %2$d.\n",
    "2637-012 An unexpected exception %1$s was caught.\n",
    "2637-013 Attribute \"%1$s\" must be specified when a new resource is defined.\n",
    "2637-014 The values for the NodeList attribute must be less than or equal to 4096.\n",
    "2637-015 The value for the ManualMode attribute must be 0 or 1.\n",
    "2637-016 Action identifier %1$d is invalid for class \"%2$s\".\n",
    "2637-017 No such file or directory.\n",
    "2637-018 Resource busy.\n",
    "2637-019 Not a Directory.\n",
    "2637-020 Invalid argument.\n",
    "2637-021 Read only file system.\n",
    "2637-022 A file system can not be forced to offline state.\n",
};

// Fallback of fsRMText, for numbers outside the range only; the entries the daemon merely carries
// still return their own texts.
const char cu_badid_FSrm_set[] = "Bad message id for message set FSrm_set";

// sysinfod's "Zyb.HostRM.cat": 4 and 10 to 12 are not issued by this daemon
// and carry the reserved text, so that the numbers stay those of the
// catalogue.
const char* const cu_mesgtbl_HostRM_set[14] = {
    "Reserved: DO NOT USE!",
    "2634-000 Attribute identifier is not valid.\n",
    "2634-002 Attribute \"%1$s\" cannot be specified when defining a new resource.\n",
    "2634-003 The Resource Handle specified does not exist.\n",
    "Reserved: DO NOT USE!",
    "2634-005 Attribute \"%1$s\" is read-only and cannot be set.\n",
    "2634-006 Attribute \"%1$s\" appears in request more than once.\n",
    "2634-007 The value specified for attribute \"%1$s\" has the wrong data type.\n",
    "2634-008 Resource class name \"%1$s\" is not recognized by this resource manager.\n",
    "2634-009 The control point for resource class \"%1$s\" cannot be initialized.\n",
    "Reserved: DO NOT USE!",
    "Reserved: DO NOT USE!",
    "Reserved: DO NOT USE!",
    "2634-013 Attribute \"%1$s\" must be specified when a new resource is defined.\n",
};

// Fallback of hostRMText. It does not stand in for the reserved slots: number 4 is inside the
// table and yields the reserved text, not this one.
const char cu_badid_HostRM_set[] = "Bad message id for message set HostRM_set";

}  // extern "C"

namespace rmshell {

// The result points into static storage: the caller neither frees nor changes it, and applies the
// inserts itself.
const char* auditRMText(int number) {
    // Slot 0 is refused by the lower bound, so its placeholder text is never returned.
    // kAuditRMMessages is an exclusive limit and must not exceed the 38 slots, or the lookup would
    // read past the table.
    return number >= 1 && number < kAuditRMMessages ? cu_mesgtbl_AuditRM_set[number]
                                                    : cu_badid_AuditRM_set;
}

// Here the printed code is one less than the number throughout: 16 gives 2633-015, the refresh
// interval message.
const char* sensorRMText(int number) {
    // Both comparisons are made before the table is read, so a negative or too large number
    // reaches only the fallback. The limit has to grow with the table's 22 slots, or an added text
    // stays unreachable.
    return number >= 1 && number < kSensorRMMessages ? cu_mesgtbl_SensorRM_set[number]
                                                     : cu_badid_SensorRM_set;
}

// The number usually equals the printed code in this catalogue, as 5 gives 2634-005, but 1 gives
// 2634-000.
const char* hostRMText(int number) {
    // The test covers the range only, so 4 and 10 to 12 pass it and return the reserved text.
    // Callers have to avoid those numbers themselves.
    return number >= 1 && number < kHostRMMessages ? cu_mesgtbl_HostRM_set[number]
                                                   : cu_badid_HostRM_set;
}

// Numbers are one more than the printed code: 15 gives 2637-014. Entries 2 and 5 both report a
// registry failure but take their inserts in opposite order, the name first in 2 and the error
// number first in 5, so they cannot be swapped without changing the caller.
const char* fsRMText(int number) {
    // As the limit is exclusive, the last of the 24 slots, 23, is reached only when kFSrmMessages
    // is 24.
    return number >= 1 && number < kFSrmMessages ? cu_mesgtbl_FSrm_set[number] : cu_badid_FSrm_set;
}

}  // namespace rmshell
