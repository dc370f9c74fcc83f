#pragma once

// `enable_tracing`: installs the process-wide standard-error log handler for the SDK's events.

#include "glue.h"

namespace zembrix_py {

// The method definition of the module function (created by module initialisation).
extern PyMethodDef enable_tracing_def;

}  // namespace zembrix_py
