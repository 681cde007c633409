// The attribute tables of Zyb.Sensor (their order is the attribute ids;
// viz/mcconfig/classdefs/Zyb.SensorRM.desc gives the hub the same tables),
// the daemon's errors, and the text checks of a definition.
#include <stdarg.h>

#include "Sensor.h"
#include "SensorErrors.h"
#include "rmshell/Catalogues.h"

namespace cmdgauged {

namespace {
const uint32_t kOne = 1;  // Variety and ErrorExitValue
}  // namespace

telk_rmf::RMPersAttrDef kSensorClassAttrs[1] = {{"Variety", QV_UINT32, nullptr, &kOne, 1, 0x20}};

telk_rmf::RMPersAttrDef kSensorAttrs[kSensorAttrCount] = {
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32},
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0x07},
    {"Variety", QV_UINT32, nullptr, &kOne, 1, 0x32},
    {"NodeIDs", QV_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a},
    {"Command", QV_CHAR_PTR, nullptr, nullptr, 0, 0x27},
    {"UserName", QV_CHAR_PTR, nullptr, "", 1, 0x2b},
    {"RefreshInterval", QV_UINT32, nullptr, nullptr, 0, 0x27},
    {"Description", QV_CHAR_PTR, nullptr, nullptr, 0, 0x2b},
    {"ErrorExitValue", QV_UINT32, nullptr, &kOne, 1, 0x2b}};

telk_rmf::RMDynAttrDef kSensorClassDyn[3] = {
    {"ResourceDefined", QV_NONE, nullptr, VIZ_QUANTUM, 1},
    {"ResourceUndefined", QV_NONE, nullptr, VIZ_QUANTUM, 1},
    {"ConfigChanged", QV_NONE, nullptr, VIZ_QUANTUM, 1}};

telk_rmf::RMDynAttrDef kSensorDyn[kSensorDynCount] = {
    {"ConfigChanged", QV_UINT32, nullptr, VIZ_STATE, 1},
    {"ExitValue", QV_UINT32, nullptr, VIZ_STATE, 1},
    {"String", QV_CHAR_PTR, nullptr, VIZ_STATE, 1},
    {"Int32", QV_INT32, nullptr, VIZ_STATE, 1},
    {"Uint32", QV_UINT32, nullptr, VIZ_STATE, 1},
    {"Int64", QV_INT64, nullptr, VIZ_STATE, 1},
    {"Uint64", QV_UINT64, nullptr, VIZ_STATE, 1},
    {"Float32", QV_FLOAT32, nullptr, VIZ_STATE, 1},
    {"Float64", QV_FLOAT64, nullptr, VIZ_STATE, 1},
    {"Quantum", QV_NONE, nullptr, VIZ_QUANTUM, 1}};

const rmshell::ClassAttrs& sensorAttrs() {
    static const rmshell::ClassAttrs attrs{
        rmshell::AttrTable(kSensorClassAttrs), rmshell::AttrTable(kSensorAttrs),
        rmshell::AttrTable(kSensorClassDyn), rmshell::AttrTable(kSensorDyn)};
    return attrs;
}

const rmshell::StdErrors& stdErrors() {
    static const rmshell::StdErrors errors(rmshell::kCmdgaugedTable);
    return errors;
}

cu_error_t* sensorError(const char* routine, int errorId, int number, ...) {
    va_list ap;
    va_start(ap, number);
    cu_error_t* e = rmshell::catalogueError(
        rmshell::kSensorRMCatalogue, rmshell::sensorRMText(number), routine, errorId, number, ap);
    va_end(ap);
    return e;
}

void traceError(const char* routine, cu_error_t* error) { rmshell::traceError(routine, error); }

// The texts are UTF-8 whatever the daemon's locale: the control characters
// are the C0 set and DEL, and every byte of a longer character is printable.
namespace {
bool Control(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
}
}  // namespace

int containsCtrlChars(const char* text) {
    for (const char* p = text; p != nullptr && *p != '\0'; ++p)
        if (Control(*p)) return 1;
    return 0;
}

int isBlank(const char* text) {
    for (const char* p = text; p != nullptr && *p != '\0'; ++p)
        if (!Control(*p)) return 0;
    return 1;
}

}  // namespace cmdgauged
