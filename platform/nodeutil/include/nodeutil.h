/* The common-utilities library: everything it offers. */
#ifndef QV_NODEUTIL_H
#define QV_NODEUTIL_H
#include "cu_error.h"
#include "cu_iconv.h"
#include "cu_info.h"
#include "cu_ext.h"
#endif
