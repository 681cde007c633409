#include "LparCmdTexts.h"

namespace lparcmd {

const char* const kMessages[kMessageCount] = {
    "Reserved: DO NOT USE!",
    "Attribute identifier is invalid.\n",
    "Error from registry call %s, rc=%d.\n",
    "Attribute \"%s\" cannot be specified when defining a new resource.\n",
    "Attribute handle specified does not exist.\n",
    "Error %d returned from registry function %s.\n",
    "Attribute %s is read-only and cannot be set.\n",
    "Attribute %s appears in request more than once.\n",
    "Value specified for attribute %s is wrong data type.\n",
    "Class name %s is not recognized by this resource manager.\n",
    "Could not initialize control point for class %s.\n",
    "Could not initialize control point for resource.\n",
    "Unexpected exception %s caught with error code %d.\n",
    "Unexpected exception %s caught.\n",
    "Attribute \"%s\" must be specified when defining a new resource.\n",
    "Value for NodeNumber attribute must be less than 2048.\n",
    "Value for ManualMode attribute must be 0 or 1.\n",
    "Action identifier %d is invalid for class \"%s\".\n"};

const char kUsage[] =
    "Usage: The lsguest command accepts following options:\n"
    "  -h           Help messages.\n"
    "  -c <MTM_MS>  Machine Type, Model, and Serial.\n"
    "  -i           Invoked by Tesmer through lsvyt.\n"
    "               Return format: <LParID:IPaddress:active;>\n"
    "  -ix          Invoked by Tesmer directly for ext data.\n"
    "               Return format: <LParID:IPaddress:active:hostname:OStype:OSlevel;>\n"
    "  -gkt         List partitions used for GKT.\n"
    "  -dlpar       List partitions used for DLPAR.\n"
    "  -dlparreset  Reset DCaps for all partitions.\n";

}  // namespace lparcmd
