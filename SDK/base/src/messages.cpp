// Message texts of the daemon foundation's class layer: catalogue
// "qv_dev.cat", set 1.  Every text of this component lives here.
#include "telk_base/CException.h"

extern "C" {
const char* const cu_mesgtbl_qv_dev_set[4] = {
    "Reserved: DO NOT USE!",
    "2645-200 An unexpected exception %1$s was caught with error code %2$d.\n",
    "2645-201 An unexpected exception %1$s was caught.\n",
    ("2645-202 The user name \"%1$s\" that was specified for running the command does not "
     "exist.\n"),
};
const char cu_badid_qv_dev_set[] = "Bad message id for message set qv_dev_set";
}
