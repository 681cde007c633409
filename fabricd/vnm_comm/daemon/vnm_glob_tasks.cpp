// The task objects of the process globals.  They are defined here, with the
// daemon, and not with the rest of VNM_Glob: the runtime then needs no task's
// header, and the subsystems whose tasks these are can build on the runtime
// without the runtime building on them.  A program of the runtime alone has
// no task objects.
#include "comm_task.h"
#include "input_task.h"
#include "vnm/vnm_glob.h"
#include "vnm_tasks.h"

Input_Task VNM_Glob::VNM_Input;
Comm_Task VNM_Glob::VNM_Commlayer;
Init_Task VNM_Glob::VNM_Init;
Sys_Task VNM_Glob::VNM_Sys;
Recov_Task VNM_Glob::VNM_Recov;
Route_Task VNM_Glob::VNM_Route;
Diags_Task VNM_Glob::VNM_Diags;
Ext_Task VNM_Glob::VNM_Ext;
