/* The common-utilities library: everything it offers. */
#ifndef QV_NODEUTIL_H
#define QV_NODEUTIL_H
#include "nodeutil/cu_error.h"
#include "nodeutil/cu_ext.h"
#include "nodeutil/cu_iconv.h"
#include "nodeutil/cu_info.h"
#endif
