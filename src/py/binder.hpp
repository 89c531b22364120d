// The typed argument binder shared by every function and method of the module,
// plus the small pieces every binding file needs: error mapping, releasing the
// interpreter lock, result builders and the registration macros.
//
// A binding looks like:
//
//   static PyObject* py_nice_ticks(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
//       static const Signature sig{"nice_ticks()", {"vmin", "vmax", "max_ticks"}, 2};
//       PyObject* a[3];
//       if (!sig.bind(args, nargs, kw, a)) return nullptr;
//       double vmin, vmax; uint32_t max_ticks = 7;
//       if (!arg(a[0], "vmin", vmin) || !arg(a[1], "vmax", vmax) || !arg(a[2], "max_ticks", max_ticks))
//           return nullptr;
//       return guarded([&]() -> PyObject* { ... });
//   }
//   QM_FUNCTION(nice_ticks, py_nice_ticks, "nice_ticks(vmin, vmax, max_ticks=7)\n--\n\n...");
//
// Omitted optional arguments leave slot == nullptr and `arg` keeps the default.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/scene.hpp"

namespace quillmar::py {

// ---------------------------------------------------------------- binding

using FastFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

struct Signature {
    const char* callable;  // "Scene.add_path()" or "nice_ticks()"
    std::vector<const char*> names;
    std::size_t required;  // the first `required` parameters have no default
    Signature(const char* c, std::initializer_list<const char*> n, std::size_t req)
        : callable(c), names(n), required(req) {}
    // Fills slots[0..names.size()) with borrowed references, nullptr where omitted
    // (None given for an optional parameter is passed through as None).
    bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) const;
};

// ---------------------------------------------------------------- argument kinds

// Float array: a 1-D contiguous float64 buffer is copied directly, any other 1-D
// buffer of real numbers is converted in one native loop (py/buffers.hpp), and
// anything else is read as a sequence of floats.
struct F64Data {
    std::vector<double> v;
};
// bytes / bytearray (copied), a 1-D buffer of integers 0..255, or a sequence of ints 0..255.
struct Bytes {
    std::vector<uint8_t> v;
};

struct PyScene;  // below

// True once the interpreter has refused this thread the lock for good (it is
// being ended during shutdown): Python objects must not be touched any more.
bool thread_lost_interpreter();

// A Scene argument holding its own reference for the whole call: code that a
// later argument's conversion runs (a __float__ hook) cannot free it, nor can a
// sequence that hands out objects nobody else holds.
class SceneRef {
public:
    SceneRef() = default;
    SceneRef(SceneRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    SceneRef& operator=(SceneRef&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    SceneRef(const SceneRef&) = delete;
    SceneRef& operator=(const SceneRef&) = delete;
    ~SceneRef() {
        if (!thread_lost_interpreter() && PyGILState_Check()) Py_XDECREF(reinterpret_cast<PyObject*>(p_));
    }
    PyScene* get() const { return p_; }

private:
    friend bool conv(PyObject* o, SceneRef& out);
    PyScene* p_ = nullptr;
};

// Each conv sets a Python exception and returns false on failure.
bool conv(PyObject* o, double& out);
bool conv(PyObject* o, float& out);
bool conv(PyObject* o, uint8_t& out);
bool conv(PyObject* o, uint32_t& out);
bool conv(PyObject* o, uint64_t& out);
bool conv(PyObject* o, int64_t& out);
bool conv(PyObject* o, bool& out);
bool conv(PyObject* o, std::string& out);
bool conv(PyObject* o, core::Color& out);
bool conv(PyObject* o, F64Data& out);
bool conv(PyObject* o, Bytes& out);
// Lists of floats: a one-dimensional numeric buffer is read directly.
bool conv(PyObject* o, std::vector<double>& out);
bool conv(PyObject* o, std::vector<float>& out);
bool conv(PyObject* o, SceneRef& out);

// Raises the ValueError for a tuple of the wrong length.
void tuple_length_error(Py_ssize_t want, Py_ssize_t got);
// Raises TypeError "'{type}' object cannot be converted to '{target}'".
void type_error(PyObject* o, const char* target);
// This interpreter's collections.abc.Sequence (borrowed), kept by the module's
// state; nullptr (no exception) when this interpreter has none any more.
PyObject* interpreter_abc_sequence();
// The interpreter's sequence check or an instance of collections.abc.Sequence; never str.
// Returns -1 with an exception set on failure, 0 with TypeError set if not a sequence.
int check_sequence(PyObject* o);

template <class T>
bool conv(PyObject* o, std::optional<T>& out);
template <class T>
bool conv(PyObject* o, std::vector<T>& out);
template <class... Ts>
bool conv(PyObject* o, std::tuple<Ts...>& out);

template <class T>
bool conv(PyObject* o, std::optional<T>& out) {
    if (o == Py_None) {
        out.reset();
        return true;
    }
    T v{};
    if (!conv(o, v)) return false;
    out = std::move(v);
    return true;
}

// Owns one reference for a scope, so a conversion that throws (out of memory)
// leaves no reference behind.
struct OwnedRef {
    PyObject* p;
    explicit OwnedRef(PyObject* o) : p(o) {}
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    // Skipped when the thread is being ended without the lock (shutdown).
    ~OwnedRef() {
        if (PyGILState_Check()) Py_XDECREF(p);
    }
};

// Any sequence except str, item by item.
template <class T>
bool conv_sequence(PyObject* o, std::vector<T>& out);

template <class T>
bool conv(PyObject* o, std::vector<T>& out) {
    return conv_sequence(o, out);
}

template <class T>
bool conv_sequence(PyObject* o, std::vector<T>& out) {
    if (check_sequence(o) <= 0) return false;
    std::vector<T> tmp;
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        PyObject** items = PySequence_Fast_ITEMS(o);
        tmp.resize(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            // a list may change under a __float__ hook: re-read size each step
            if (PyList_CheckExact(o)) {
                if (i >= PyList_GET_SIZE(o)) {
                    tmp.resize(static_cast<std::size_t>(i));
                    break;
                }
                items = PySequence_Fast_ITEMS(o);
            }
            Py_INCREF(items[i]);
            OwnedRef it(items[i]);
            if (!conv(it.p, tmp[static_cast<std::size_t>(i)])) return false;
        }
    } else {
        OwnedRef iter(PyObject_GetIter(o));
        if (!iter.p) return false;
        // Room for the length the sequence claims is made first, as list() does:
        // a length no memory can hold is a MemoryError at once.
        Py_ssize_t hint = PyObject_LengthHint(o, 0);
        if (hint > 0) tmp.reserve(static_cast<std::size_t>(hint));
        else PyErr_Clear();
        while (true) {
            OwnedRef it(PyIter_Next(iter.p));
            if (!it.p) break;
            T v{};
            if (!conv(it.p, v)) return false;
            tmp.push_back(std::move(v));
        }
        if (PyErr_Occurred()) return false;
    }
    out = std::move(tmp);
    return true;
}

namespace detail {
template <class Tup, std::size_t... I>
bool conv_tuple(PyObject* o, Tup& out, std::index_sequence<I...>) {
    return (conv(PyTuple_GET_ITEM(o, I), std::get<I>(out)) && ...);
}
}  // namespace detail

template <class... Ts>
bool conv(PyObject* o, std::tuple<Ts...>& out) {
    if (!PyTuple_Check(o)) {
        type_error(o, "tuple");
        return false;
    }
    constexpr Py_ssize_t n = sizeof...(Ts);
    if (PyTuple_GET_SIZE(o) != n) {
        tuple_length_error(n, PyTuple_GET_SIZE(o));
        return false;
    }
    std::tuple<Ts...> tmp;
    if (!detail::conv_tuple(o, tmp, std::index_sequence_for<Ts...>{})) return false;
    out = std::move(tmp);
    return true;
}

// Sets the Python exception matching the C++ exception being handled.
void set_error_from_current_exception();

// Rewrites a pending TypeError as "argument '{name}': {message}" with the first
// error as its cause; other exception types pass through.
void prefix_argument_error(const char* name);

// What a value of each argument kind must look like, for conversion errors
// (nullptr: the conversion's own message says enough).
template <class T>
struct Expected {
    static constexpr const char* text = nullptr;
};
template <class T>
struct Expected<std::optional<T>> : Expected<T> {};
template <>
struct Expected<core::Color> {
    static constexpr const char* text = "a tuple of 4 integers (r, g, b, a) in 0..255";
};
template <>
struct Expected<std::vector<core::Color>> {
    static constexpr const char* text = "a sequence of tuples of 4 integers (r, g, b, a) in 0..255";
};
template <>
struct Expected<std::tuple<uint8_t, uint8_t, uint8_t>> {
    static constexpr const char* text = "a tuple of 3 integers (r, g, b) in 0..255";
};
template <>
struct Expected<std::vector<std::tuple<uint8_t, uint8_t, uint8_t>>> {
    static constexpr const char* text = "a sequence of tuples of 3 integers (r, g, b) in 0..255";
};
template <>
struct Expected<F64Data> {
    static constexpr const char* text = "a 1-dimensional sequence or array of numbers";
};
template <>
struct Expected<Bytes> {
    static constexpr const char* text = "bytes, a bytearray or a flat sequence of integers 0..255";
};

// Names the argument in a pending conversion error: a TypeError becomes
// "argument '{name}': {message}" (the first error as its cause); a ValueError or
// OverflowError keeps its type and text and gains " (argument '{name}': expected
// {expected})". A multi-dimensional array where a flat one is expected is said so.
void explain_argument_error(PyObject* o, const char* name, const char* expected);

// Converts slot `o` into `out`; an omitted argument (nullptr) keeps the default.
// Conversions allocate: running out of memory there is a MemoryError too.
template <class T>
bool arg(PyObject* o, const char* name, T& out) {
    if (o == nullptr) return true;
    try {
        if (conv(o, out)) return true;
    } catch (abi::__forced_unwind&) {
        throw;  // the interpreter is ending this thread (see guarded)
    } catch (...) {
        set_error_from_current_exception();
        return false;
    }
    explain_argument_error(o, name, Expected<T>::text);
    return false;
}

// As arg, but None also keeps the default: for parameters whose default is
// computed (shown as None in the signature).
template <class T>
bool arg_or_default(PyObject* o, const char* name, T& out) {
    return o == Py_None || arg(o, name, out);
}

// ---------------------------------------------------------------- errors, GIL

// The module's internal-error class (derived from BaseException).
extern PyObject* INTERNAL_ERROR;


// Thrown by code that has already set a Python exception (an interrupted call).
struct PythonErrorSet {};

// Runs f (which returns a new reference or nullptr with an error set), mapping
// any C++ exception to a Python exception. A thread the interpreter ends while
// it takes the lock back (shutdown) unwinds through here untouched: nothing on
// that path may be noexcept or swallow the unwind.
template <class F>
PyObject* guarded(F&& f) {
    try {
        return f();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

namespace detail {
// Runs work with the interpreter lock released (see released()).
void run_released(const std::function<void()>& work);
}  // namespace detail

// Runs f with the interpreter lock released and returns its result; no Python
// object may be touched inside f. On the thread that handles signals, f checks
// for them between units of work (taking the lock back briefly), so Ctrl-C
// interrupts a long call: the rest of the work is cancelled and PythonErrorSet
// is thrown with the KeyboardInterrupt set. Exceptions of f are rethrown once
// the lock is back.
template <class F>
auto released(F&& f) -> decltype(f()) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
        detail::run_released([&] { f(); });
    } else {
        std::optional<R> result;
        detail::run_released([&] { result.emplace(f()); });
        return std::move(*result);
    }
}

// ---------------------------------------------------------------- Scene

struct PyScene {
    PyObject_HEAD
    std::atomic<intptr_t> borrow;  // 0 free, -1 exclusive, >0 shared count
    core::Scene scene;
    std::vector<core::Group> stack;  // open groups, innermost last
};

extern PyTypeObject* SCENE_TYPE;

// Appends a node to the innermost open group, or to the root.
void push_node(PyScene* s, core::Node&& node);

// Exclusive borrow for builders; check ok() (RuntimeError "Already borrowed" is set otherwise).
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(PyObject* self);
    ~ExclusiveBorrow();
    bool ok() const { return s_ != nullptr; }
    PyScene* operator->() const { return s_; }
    PyScene* get() const { return s_; }

private:
    PyScene* s_;
};

// Shared borrow for exports and measuring; RuntimeError "Already mutably borrowed" on conflict.
class SharedBorrow {
public:
    explicit SharedBorrow(PyObject* self);
    SharedBorrow(SharedBorrow&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    ~SharedBorrow();
    bool ok() const { return s_ != nullptr; }
    PyScene* operator->() const { return s_; }
    PyScene* get() const { return s_; }

private:
    PyScene* s_;
};

// ---------------------------------------------------------------- results

PyObject* to_py(double v);
PyObject* to_py(bool v);
PyObject* to_py(const std::string& s);
PyObject* to_py_bytes(const void* data, std::size_t n);
PyObject* to_py_list(const std::vector<double>& v);
PyObject* to_py_list(const std::vector<std::string>& v);
PyObject* to_py_none();
// An (r, g, b) tuple of ints.
PyObject* to_py_rgb(uint8_t r, uint8_t g, uint8_t b);

// ---------------------------------------------------------------- registration

struct Entry {
    const char* name;
    FastFn fn;
    const char* doc;  // starts with the text signature, then "\n--\n\n"
};

struct ClassEntry {
    const char* name;
    PyType_Spec* spec;
    PyTypeObject** slot;  // receives the created type
};

bool register_function(const Entry& e);
bool register_method(const Entry& e);  // a Scene method
bool register_class(const ClassEntry& e);

}  // namespace quillmar::py

// The closing paragraph of every scene builder's docstring.
#define QM_BUILDER_RAISES                                                                 \
    "Raises TypeError (naming the argument) for a wrong type, ValueError for a tuple of\n" \
    "the wrong length, OverflowError for an integer out of range, RuntimeError\n"          \
    "\"Already borrowed\" while another thread exports this scene. A failed call\n"        \
    "leaves the scene unchanged."

#define QM_CAT2(a, b) a##b
#define QM_CAT(a, b) QM_CAT2(a, b)
#define QM_FUNCTION(name, fn, doc) \
    static const bool QM_CAT(qm_reg_fn_, name) = ::quillmar::py::register_function({#name, fn, doc})
#define QM_METHOD(name, fn, doc) \
    static const bool QM_CAT(qm_reg_m_, name) = ::quillmar::py::register_method({#name, fn, doc})
#define QM_CLASS(name, spec, slot) \
    static const bool QM_CAT(qm_reg_c_, name) = ::quillmar::py::register_class({#name, spec, slot})
