// The `_kova` extension module: multi-phase initialisation on the limited API.
#include <Python.h>

namespace {

int kova_exec(PyObject* module) {
  return PyModule_AddStringConstant(module, "__version__", "0.1.0");
}

PyModuleDef_Slot kova_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(kova_exec)},
    {0, nullptr},
};

PyModuleDef kova_module = {
    PyModuleDef_HEAD_INIT,
    "_kova",
    "Long-term memory engine for LLM applications.",
    0,
    nullptr,
    kova_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__kova() { return PyModuleDef_Init(&kova_module); }
