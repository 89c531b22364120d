// Module definition: multi-phase initialisation, classes and functions added in a
// fixed order, each recorded in __all__.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/parallel.hpp"
#include "py/binder.hpp"

namespace quillmar::py {

namespace {

// Registration order of the module functions.
constexpr const char* FUNCTION_ORDER[] = {
    "nice_ticks", "cube_screen_bbox", "project3d", "solve_layout", "data_range", "positive_range",
    "paired_range", "offset_range", "histogram", "map_colors", "scenes_to_gif", "scenes_to_apng",
    "set_sans_serif", "get_sans_serif", "set_mathtext_fontset", "get_mathtext_fontset",
    "resolved_font_name", "resolved_font_variants", "body_font_bytes", "contour_lines",
    "contourf_image", "hist2d", "gaussian_kde", "hexbin", "colormap_table",
    "colormap_table_from_stops", "categorical_palette", "list_colormaps", "list_palettes",
    "colormap_rgba_lut", "srgb_to_oklab", "oklab_to_srgb", "srgb_to_oklch", "oklch_to_srgb",
    "srgb_to_lab", "lab_to_srgb", "srgb_to_xyz", "xyz_to_srgb", "srgb_to_linear", "linear_to_srgb",
    "srgb_to_cam16ucs", "cam16ucs_to_srgb", "cam16ucs_distance", "simulate_cvd", "cvd_safety_ratio",
    "perceptual_uniformity",
};

// Order of the Scene methods.
constexpr const char* METHOD_ORDER[] = {
    "begin_group", "end_group", "add_path", "add_image", "add_line_xform", "add_band_xform",
    "add_markers_xform", "add_markers_xform_colored", "add_colormapped_image", "add_text", "add_math",
    "measure_text", "measure_math", "font_vmetrics", "text_decorations", "missing_glyphs",
    "math_unknown_commands", "to_png", "to_svg", "to_pdf",
};

constexpr const char* CLASS_ORDER[] = {"Scene", "Rect", "AxesLayout", "Layout"};

template <std::size_t N>
std::size_t rank(const char* const (&order)[N], const char* name) {
    for (std::size_t i = 0; i < N; ++i)
        if (std::strcmp(order[i], name) == 0) return i;
    return N;
}

std::vector<Entry>& functions() {
    static std::vector<Entry> v;
    return v;
}
std::vector<Entry>& methods() {
    static std::vector<Entry> v;
    return v;
}
std::vector<ClassEntry>& classes() {
    static std::vector<ClassEntry> v;
    return v;
}

template <std::size_t N, class E>
void sort_by(std::vector<E>& v, const char* const (&order)[N]) {
    std::stable_sort(v.begin(), v.end(),
                     [&](const E& a, const E& b) { return rank(order, a.name) < rank(order, b.name); });
}

int add_to_all(PyObject* module, const char* name) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (!all) {
        PyErr_Clear();
        all = PyList_New(0);
        if (!all) return -1;
        if (PyModule_AddObjectRef(module, "__all__", all) < 0) {
            Py_DECREF(all);
            return -1;
        }
    }
    PyObject* s = PyUnicode_FromString(name);
    int r = s ? PyList_Append(all, s) : -1;
    Py_XDECREF(s);
    Py_DECREF(all);
    return r;
}

// Method and function tables must outlive every module object.
PyMethodDef* method_table() {
    static std::vector<PyMethodDef> defs;
    if (defs.empty()) {
        sort_by(methods(), METHOD_ORDER);
        for (const Entry& e : methods())
            defs.push_back({e.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(e.fn)),
                            METH_FASTCALL | METH_KEYWORDS, e.doc});
        defs.push_back({nullptr, nullptr, 0, nullptr});
    }
    return defs.data();
}

std::vector<PyMethodDef>& function_table() {
    static std::vector<PyMethodDef> defs;
    if (defs.empty()) {
        sort_by(functions(), FUNCTION_ORDER);
        for (const Entry& e : functions())
            defs.push_back({e.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(e.fn)),
                            METH_FASTCALL | METH_KEYWORDS, e.doc});
    }
    return defs;
}

}  // namespace

bool register_function(const Entry& e) {
    functions().push_back(e);
    return true;
}
bool register_method(const Entry& e) {
    methods().push_back(e);
    return true;
}
bool register_class(const ClassEntry& e) {
    classes().push_back(e);
    return true;
}

// ---------------------------------------------------------------- the interpreter lock

namespace {

thread_local bool LOST_INTERPRETER = false;

// Signals are handled by the main thread of the main interpreter only; a call
// elsewhere has nothing to check while it waits.
// Whether this thread is the process's main one is asked once per thread and
// fork (a child's main thread is the one that forked).
std::atomic<unsigned> FORK_GENERATION{0};
const int COUNT_FORKS = pthread_atfork(nullptr, nullptr, [] { FORK_GENERATION.fetch_add(1); });

bool handles_signals() {
    (void)COUNT_FORKS;
    thread_local unsigned generation = ~0u;
    thread_local bool main_thread = false;
    const unsigned g = FORK_GENERATION.load(std::memory_order_relaxed);
    if (generation != g) {
        generation = g;
        main_thread = syscall(SYS_gettid) == getpid();
    }
    return main_thread && PyInterpreterState_Get() == PyInterpreterState_Main();
}

// How often a waiting call checks for signals: well inside the half second a
// Ctrl-C may take to interrupt it.
constexpr int SIGNAL_POLL_MS = 50;

}  // namespace

bool thread_lost_interpreter() { return LOST_INTERPRETER; }

void detail::run_released(const std::function<void()>& work) {
    std::exception_ptr error;
    bool interrupted = false;
    auto run = [&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
    };
    const bool watch = handles_signals();
    PyThreadState* ts = PyEval_SaveThread();
    if (watch) {
        // Signal handlers run here, between units of the work, with the lock
        // taken back for them; a handler that raises cancels the rest.
        core::CancelToken token;
        core::CancelScope scope(&token);
        core::PollScope poll(&token,
                             [&] {
                                 PyEval_RestoreThread(ts);
                                 const bool stop = PyErr_CheckSignals() < 0;
                                 PyEval_SaveThread();
                                 interrupted = interrupted || stop;
                                 return stop;
                             },
                             SIGNAL_POLL_MS);
        run();
    } else {
        run();
    }
    // During shutdown the interpreter may end this thread here instead of
    // giving it the lock back; the unwind must pass (see guarded).
    try {
        PyEval_RestoreThread(ts);
    } catch (abi::__forced_unwind&) {
        LOST_INTERPRETER = true;
        throw;
    }
    if (interrupted) throw PythonErrorSet{};
    if (error) std::rethrow_exception(error);
}

// ---------------------------------------------------------------- per-interpreter state

namespace {

// What the module looks up in Python, per interpreter: each interpreter that
// imports the module gets its own, taken when the module is executed (never
// from whichever interpreter happens to ask first, and never by an import
// during shutdown).
struct ModuleState {
    PyObject* abc_sequence;
};

// Conversions have no module object at hand: the interpreter's own dict leads
// them to the state's objects.
constexpr const char* STATE_KEY = "_quillmar_core.abc_sequence";

ModuleState* state_of(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }

int state_traverse(PyObject* module, visitproc visit, void* arg) {
    if (ModuleState* st = state_of(module)) Py_VISIT(st->abc_sequence);
    return 0;
}

int state_clear(PyObject* module) {
    if (ModuleState* st = state_of(module)) Py_CLEAR(st->abc_sequence);
    return 0;
}

void state_free(void* module) { state_clear(static_cast<PyObject*>(module)); }

int init_state(PyObject* module) {
    ModuleState* st = state_of(module);
    if (!st) return -1;
    PyObject* abc = PyImport_ImportModule("collections.abc");
    if (!abc) return -1;
    PyObject* seq = PyObject_GetAttrString(abc, "Sequence");
    Py_DECREF(abc);
    if (!seq) return -1;
    Py_XSETREF(st->abc_sequence, seq);
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict) {
        PyErr_SetString(PyExc_RuntimeError, "no interpreter state dict");
        return -1;
    }
    return PyDict_SetItemString(dict, STATE_KEY, seq);
}

}  // namespace

PyObject* interpreter_abc_sequence() {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict) return nullptr;
    PyObject* key = PyUnicode_FromString(STATE_KEY);
    if (!key) return nullptr;
    PyObject* seq = PyDict_GetItemWithError(dict, key);
    Py_DECREF(key);
    return seq;
}

// Defined in scene.cpp: fills the Scene type spec with the method table.
PyType_Spec* scene_type_spec(PyMethodDef* methods);

namespace {

int module_exec(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "module exec expects a module object");
        return -1;
    }
    if (!INTERNAL_ERROR) {
        INTERNAL_ERROR = PyErr_NewExceptionWithDoc(
            "_quillmar_core.InternalError",
            "A violated internal assumption inside the native core (never a user error).",
            PyExc_BaseException, nullptr);
        if (!INTERNAL_ERROR) return -1;
    }
    if (PyModule_AddObjectRef(module, "InternalError", INTERNAL_ERROR) < 0) return -1;
    if (PyModule_AddStringConstant(module, "__version__", QM_VERSION) < 0) return -1;
    if (init_state(module) < 0) return -1;

    // Classes: Scene first, then the ones other files registered, in fixed order.
    std::vector<ClassEntry> cls = classes();
    cls.push_back({"Scene", scene_type_spec(method_table()), &SCENE_TYPE});
    sort_by(cls, CLASS_ORDER);
    // The types are process-wide, like the functions that create their instances:
    // made once and kept for good, so a second module object (importlib can make
    // one) shares them instead of leaving the first module's types to be freed.
    for (const ClassEntry& c : cls) {
        if (!*c.slot) {
            PyObject* type = PyType_FromModuleAndSpec(module, c.spec, nullptr);
            if (!type) return -1;
            *c.slot = reinterpret_cast<PyTypeObject*>(type);  // the reference is the process's
        }
        PyObject* type = reinterpret_cast<PyObject*>(*c.slot);
        if (PyModule_AddObjectRef(module, c.name, type) < 0 || add_to_all(module, c.name) < 0) return -1;
    }

    PyObject* modname = PyModule_GetNameObject(module);
    if (!modname) return -1;
    for (PyMethodDef& def : function_table()) {
        PyObject* fn = PyCFunction_NewEx(&def, nullptr, modname);
        if (!fn) {
            Py_DECREF(modname);
            return -1;
        }
        int r = PyModule_AddObjectRef(module, def.ml_name, fn);
        Py_DECREF(fn);
        if (r < 0 || add_to_all(module, def.ml_name) < 0) {
            Py_DECREF(modname);
            return -1;
        }
    }
    Py_DECREF(modname);
    return 0;
}

PyModuleDef_Slot SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT, "_quillmar_core", "", sizeof(ModuleState), nullptr, SLOTS, state_traverse, state_clear,
    state_free,
};

}  // namespace

}  // namespace quillmar::py

PyMODINIT_FUNC PyInit__quillmar_core(void) { return PyModuleDef_Init(&quillmar::py::MODULE_DEF); }
