// The one exported symbol of `_zembrix.abi3.so`.

#include "module.h"

PyMODINIT_FUNC PyInit__zembrix(void) { return PyModuleDef_Init(zembrix_py::module_def()); }
