// The default texts of the catalogue "Zyb.ServiceRM.cat", set 1.
#include "ServiceRM.h"

const char* const cu_mesgtbl_ServiceRM_set[16] = {
    "Reserved: DO NOT USE!",
    "Attribute \"%s\" cannot be specified when defining a new resource.\n",
    "Attribute %s appears in request more than once.\n",
    "Class name %s is not recognized by this resource manager.\n",
    "Could not initialize control point for class %s.\n",
    "Attribute \"%s\" must be specified when defining a new resource.\n",
    "0000-006 The number of inputs to setEEDCollection is not valid.\n",
    "0000-007 An input to setEEDCollection has an invalid data type.\n",
    "0000-008 The input value must be \"On\" or \"Off\".\n",
    "0000-009 The number of inputs to getEEDCollection is not valid.\n",
    "0000-010 Action getEEDCollection requested on wrong system.\n",
    "0000-011 The number of inputs to getHighestChangeCounter is not valid.\n",
    "0000-012 An input to getHighestChangeCounter has an invalid data type.\n",
    "0000-013 The number of inputs to transferEEDFile is not valid.\n",
    "0000-014 An input to transferEEDFile has an invalid data type.\n",
    "0000-015 The first time stamp of the reported event is older than 90 days.\n",
};

const char cu_badid_ServiceRM_set[] = "Bad message id for message set ServiceRM_set";

// What a failed start writes on standard error (with the manager's name and
// the exception's text, then its code, then its error's message).
const char kStartFailedText[] =
    "Cannot start resource manager %s due to exception %s, see trace file";
const char kStartFailedCodeText[] = "error code = %d\n";
const char kStartFailedMessageText[] = "  Message=%s\n";
