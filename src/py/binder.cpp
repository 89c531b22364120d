/*
 * Shared plumbing for the extension's functions. Signature::bind maps vectorcall positional and
 * keyword arguments onto named slots, and the conv overloads turn those Python objects into C++
 * values. The error helpers then rewrite conversion failures so they name the argument involved,
 * and set_error_from_current_exception turns C++ exceptions from the core into Python ones.
 * ExclusiveBorrow and SharedBorrow use each scene's atomic borrow counter as a reader/writer flag
 * (0 free, -1 one writer, a positive count of readers), so a scene being changed on one thread is
 * never read on another. The to_py family builds return values.
 */
#include "py/binder.hpp"

#include "core/parallel.hpp"
#include "py/buffers.hpp"

#include <sys/mman.h>

#include <bit>
#include <cstring>
#include <new>
#include <string>

namespace quillmar::py {

// Exception type for internal failures; while it is null, SystemError is raised instead.
PyObject* INTERNAL_ERROR = nullptr;

// ---------------------------------------------------------------- binding

namespace {

std::string quoted_list(const std::vector<const char*>& names) {
    // The interpreter's own joining: 'a', 'a' and 'b', 'a', 'b', and 'c'.
    std::string out;
    std::size_t n = names.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) {
            if (n == 2) out += " and ";
            else if (i == n - 1) out += ", and ";
            else out += ", ";
        }
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

}  // namespace

// Fills slots in signature order: positionals first, then keywords matched by exact byte
// comparison of their UTF-8 names; slots left null mean "not passed". On any failure it sets
// TypeError in the interpreter's wording and returns false.
bool Signature::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) const {
    const std::size_t np = names.size();
    // A vectorcall nargs may carry PY_VECTORCALL_ARGUMENTS_OFFSET; PyVectorcall_NARGS strips that
    // flag to get the count.
    nargs = PyVectorcall_NARGS(static_cast<size_t>(nargs));
    // Cleared first so a null slot always means not passed; slots must have room for names.size()
    // entries.
    for (std::size_t i = 0; i < np; ++i) slots[i] = nullptr;
    // E.g. names {dpi, transparent}, required 0, and three positionals give "Scene.to_png() takes
    // from 0 to 2 positional arguments but 3 were given".
    if (static_cast<std::size_t>(nargs) > np) {
        std::string msg = callable;
        msg += " takes ";
        if (required == np) msg += std::to_string(np);
        else msg += "from " + std::to_string(required) + " to " + std::to_string(np);
        msg += (np == 1 && required == np) ? " positional argument" : " positional arguments";
        msg += " but " + std::to_string(nargs) + (nargs == 1 ? " was given" : " were given");
        PyErr_SetString(PyExc_TypeError, msg.c_str());
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t klen = 0;
            const char* kname = PyUnicode_AsUTF8AndSize(key, &klen);
            // A name with no UTF-8 form (a lone surrogate) names no parameter.
            if (!kname) PyErr_Clear();
            // idx == np marks "no parameter of that name".
            std::size_t idx = np;
            for (std::size_t i = 0; kname && i < np; ++i) {
                // The length check comes first, so a keyword that is a prefix of a name does not
                // match; e.g. "dp" fails against "dpi" on length.
                if (std::strlen(names[i]) == static_cast<std::size_t>(klen) &&
                    std::memcmp(names[i], kname, static_cast<std::size_t>(klen)) == 0) {
                    idx = i;
                    break;
                }
            }
            if (idx == np) {
                // %U formats the key object itself, which works even for a name with no UTF-8
                // form.
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", callable, key);
                return false;
            }
            // A slot already filled, by a positional or an earlier keyword, is a duplicate.
            if (slots[idx]) {
                PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", callable, names[idx]);
                return false;
            }
            // Keyword values follow the positional values in the vectorcall array.
            slots[idx] = args[nargs + k];
        }
    }
    // Only the first `required` names are mandatory, so required parameters must come first in
    // names.
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < required; ++i)
        if (!slots[i]) missing.push_back(names[i]);
    if (!missing.empty()) {
        std::string msg = callable;
        // E.g. two missing names x and y give "missing 2 required positional arguments: 'x' and
        // 'y'".
        msg += " missing " + std::to_string(missing.size()) + " required positional argument";
        if (missing.size() > 1) msg += "s";
        msg += ": " + quoted_list(missing);
        PyErr_SetString(PyExc_TypeError, msg.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- conversions

void type_error(PyObject* o, const char* target) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", Py_TYPE(o)->tp_name, target);
}

void tuple_length_error(Py_ssize_t want, Py_ssize_t got) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd", want, got);
}

static void overflow_error() {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
}

// Exact floats are read directly; other objects go through PyFloat_AsDouble, where -1.0 with a
// pending error is the only failure signal.
bool conv(PyObject* o, double& out) {
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool conv(PyObject* o, float& out) {
    double d;
    if (!conv(o, d)) return false;
    // Narrowing to float may round the value.
    out = static_cast<float>(d);
    return true;
}

// Reads an int (or an object with __index__) as unsigned, up to `max`.
static bool conv_unsigned(PyObject* o, unsigned long long max, unsigned long long& out) {
    // PyNumber_Index accepts ints and objects with __index__ but rejects floats, so 2.0 raises
    // TypeError.
    PyObject* idx = PyNumber_Index(o);
    if (!idx) return false;
    unsigned long long v = PyLong_AsUnsignedLongLong(idx);  // negative or huge -> OverflowError
    Py_DECREF(idx);
    // Any OverflowError, including the one for negative values, is replaced by one fixed message
    // so all unsigned widths report alike; other errors pass through unchanged.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        PyErr_Clear();
        overflow_error();
        return false;
    }
    // E.g. 256 for a uint8_t converts to unsigned long long but exceeds max 0xFF.
    if (v > max) {
        overflow_error();
        return false;
    }
    out = v;
    return true;
}

bool conv(PyObject* o, uint8_t& out) {
    unsigned long long v;
    if (!conv_unsigned(o, 0xFFu, v)) return false;
    out = static_cast<uint8_t>(v);
    return true;
}

bool conv(PyObject* o, uint32_t& out) {
    unsigned long long v;
    if (!conv_unsigned(o, 0xFFFFFFFFu, v)) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool conv(PyObject* o, uint64_t& out) {
    unsigned long long v;
    if (!conv_unsigned(o, ~0ull, v)) return false;
    out = static_cast<uint64_t>(v);
    return true;
}

bool conv(PyObject* o, int64_t& out) {
    PyObject* idx = PyNumber_Index(o);
    if (!idx) return false;
    int overflow = 0;
    // Overflow is reported through the flag rather than an exception, then raised with the same
    // text as the unsigned conversions.
    long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    Py_DECREF(idx);
    if (overflow) {
        overflow_error();
        return false;
    }
    // -1 is a valid value, so only a pending error means failure.
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool conv(PyObject* o, bool& out) {
    // Only the two bool singletons and numpy booleans are accepted; ints such as 1 and 0 raise
    // TypeError.
    if (o == Py_True) {
        out = true;
        return true;
    }
    if (o == Py_False) {
        out = false;
        return true;
    }
    // numpy booleans, recognised by type name so numpy is never imported here
    const char* tn = Py_TYPE(o)->tp_name;
    if (std::strcmp(tn, "numpy.bool_") == 0 || std::strcmp(tn, "numpy.bool") == 0) {
        int t = PyObject_IsTrue(o);
        if (t < 0) return false;
        out = t != 0;
        return true;
    }
    type_error(o, "bool");
    return false;
}

bool conv(PyObject* o, std::string& out) {
    // Only str instances; bytes are not decoded.
    if (!PyUnicode_Check(o)) {
        type_error(o, "str");
        return false;
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    // Fails with the error set for a str that has no UTF-8 form, such as one holding a lone
    // surrogate.
    if (!s) return false;
    out.assign(s, static_cast<std::size_t>(n));
    return true;
}

bool conv(PyObject* o, core::Color& out) {
    std::tuple<uint8_t, uint8_t, uint8_t, uint8_t> t;
    // Delegates to the tuple conversion with four uint8_t elements.
    if (!conv(o, t)) return false;
    out = core::Color{std::get<0>(t), std::get<1>(t), std::get<2>(t), std::get<3>(t)};
    return true;
}

// Returns 1 for an accepted sequence, 0 with TypeError set for a rejected one, and -1 when the
// check itself raised; str is refused up front because it would otherwise pass as a sequence of
// characters.
int check_sequence(PyObject* o) {
    if (PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "'str' object is not accepted as a sequence of values");
        return 0;
    }
    if (PySequence_Check(o)) return 1;
    // Objects without the sequence protocol may still pass an isinstance check against the object
    // interpreter_abc_sequence returns; a null result with no error pending counts as a plain
    // rejection.
    PyObject* abc_sequence = interpreter_abc_sequence();
    if (!abc_sequence) {
        if (PyErr_Occurred()) return -1;
        type_error(o, "Sequence");
        return 0;
    }
    int r = PyObject_IsInstance(o, abc_sequence);
    if (r < 0) return -1;
    if (r == 0) type_error(o, "Sequence");
    return r;
}

// Copies n doubles into a fresh vector in one pass (no zero fill first). Large
// buffers ask for transparent huge pages: page faults dominate such copies.
static void copy_doubles(const double* src, std::size_t n, std::vector<double>& out) {
    std::vector<double> v;
    v.reserve(n);
    // HUGE is 2 MiB (2 << 20); the advice is only given for copies of at least 8 MiB.
    constexpr std::size_t HUGE = 2u << 20;
    if (n * sizeof(double) >= 4 * HUGE) {
        // begin rounds the reserved block's start up and end rounds its end down to 2 MiB
        // boundaries, so only whole aligned regions are advised; e.g. a block from 3 MiB to 13 MiB
        // advises 4 MiB to 12 MiB.
        uintptr_t begin = (reinterpret_cast<uintptr_t>(v.data()) + HUGE - 1) & ~(HUGE - 1);
        uintptr_t end = (reinterpret_cast<uintptr_t>(v.data() + n)) & ~(HUGE - 1);
        if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    v.assign(src, src + n);
    // out is replaced only after the copy succeeded, so a failed allocation leaves it as it was.
    out = std::move(v);
}

bool conv(PyObject* o, F64Data& out) {
    if (PyObject_CheckBuffer(o)) {
        Py_buffer view;
        // PyBUF_FULL_RO requests format, shape and strides; an exporter that refuses is not an
        // error, the error is cleared and the sequence path is tried.
        if (PyObject_GetBuffer(o, &view, PyBUF_FULL_RO) == 0) {
            // A null format means unsigned bytes, which then fails the "d" test.
            const char* fmt = view.format ? view.format : "B";
            // Only prefixes meaning native byte order; a swapped buffer takes the
            // sequence path, which reads its values correctly.
            constexpr bool little = std::endian::native == std::endian::little;
            if (*fmt == '@' || *fmt == '=' || *fmt == (little ? '<' : '>') || (!little && *fmt == '!')) ++fmt;
            // The fast path takes only a 1-D contiguous buffer of native doubles at an aligned
            // address; e.g. a float32 array, a 2-D array or a strided slice falls back to conv(o,
            // out.v).
            bool ok = view.itemsize == 8 && std::strcmp(fmt, "d") == 0 && view.ndim == 1 &&
                      (reinterpret_cast<uintptr_t>(view.buf) % alignof(double)) == 0 &&
                      (view.strides == nullptr || view.strides[0] == 8);
            if (ok) {
                // Without shape the buffer is flat bytes, so len / 8 gives the element count.
                std::size_t n = static_cast<std::size_t>(view.shape ? view.shape[0] : view.len / 8);
                try {
                    copy_doubles(static_cast<const double*>(view.buf), n, out.v);
                } catch (...) {
                    PyBuffer_Release(&view);
                    PyErr_NoMemory();
                    return false;
                }
                PyBuffer_Release(&view);
                return true;
            }
            PyBuffer_Release(&view);
        } else {
            PyErr_Clear();
        }
    }
    return conv(o, out.v);
}

// Other numeric buffers are read in one native loop; anything else goes item by item.
template <class T>
static bool conv_numbers(PyObject* o, std::vector<T>& out) {
    // read_numbers reports whether it copied a numeric buffer, failed with an error set, or left
    // the object for the item-by-item path.
    switch (read_numbers(o, out)) {
        case BufferRead::Done: return true;
        case BufferRead::Failed: return false;
        case BufferRead::NotRead: break;
    }
    // The sequence path fills a temporary, so out is unchanged when an element fails to convert.
    std::vector<T> tmp;
    if (!conv_sequence(o, tmp)) return false;
    out = std::move(tmp);
    return true;
}

bool conv(PyObject* o, std::vector<double>& out) { return conv_numbers(o, out); }
bool conv(PyObject* o, std::vector<float>& out) { return conv_numbers(o, out); }

bool conv(PyObject* o, Bytes& out) {
    // bytes and bytearray are copied directly; other objects try the buffer reader and then a
    // sequence of ints.
    if (PyBytes_Check(o)) {
        const char* p = PyBytes_AS_STRING(o);
        out.v.assign(p, p + PyBytes_GET_SIZE(o));
        return true;
    }
    if (PyByteArray_Check(o)) {
        const char* p = PyByteArray_AS_STRING(o);
        out.v.assign(p, p + PyByteArray_GET_SIZE(o));
        return true;
    }
    switch (read_bytes(o, out.v)) {
        case BufferRead::Done: return true;
        case BufferRead::Failed: return false;
        case BufferRead::NotRead: break;
    }
    std::vector<uint8_t> tmp;
    if (!conv_sequence(o, tmp)) return false;
    out.v = std::move(tmp);
    return true;
}

// While null, every SceneRef conversion fails with TypeError.
PyTypeObject* SCENE_TYPE = nullptr;

bool conv(PyObject* o, SceneRef& out) {
    // PyObject_TypeCheck also accepts subclasses of the Scene type.
    if (!SCENE_TYPE || !PyObject_TypeCheck(o, SCENE_TYPE)) {
        type_error(o, "Scene");
        return false;
    }
    // The new reference is taken before the old one is dropped, so reassigning a ref to the same
    // scene never frees it in between.
    Py_INCREF(o);
    Py_XDECREF(reinterpret_cast<PyObject*>(out.p_));
    out.p_ = reinterpret_cast<PyScene*>(o);
    return true;
}

void prefix_argument_error(const char* name) {
    // Only TypeErrors are rewritten; any other exception stays as it is.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // The traceback is attached to the old exception before it becomes the new one's __cause__.
    if (tb) PyException_SetTraceback(value, tb);
    PyObject* msg = value ? PyObject_Str(value) : nullptr;
    if (!msg) {
        PyErr_Clear();
        msg = PyUnicode_FromString("");
    }
    // E.g. "must be real number" under the name dpi becomes "argument 'dpi': must be real number".
    PyObject* text = PyUnicode_FromFormat("argument '%s': %U", name, msg);
    Py_XDECREF(msg);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    // If building the new message or exception fails, that new error is left set and the original
    // exception is dropped.
    if (!text) {
        Py_XDECREF(value);
        return;
    }
    PyObject* err = PyObject_CallOneArg(PyExc_TypeError, text);
    Py_DECREF(text);
    if (!err) {
        Py_XDECREF(value);
        return;
    }
    PyException_SetCause(err, value);  // steals value
    PyErr_SetObject(PyExc_TypeError, err);
    Py_DECREF(err);
}

namespace {

// Replaces the text of an exception whose str() is its one string argument;
// other exceptions keep theirs.
void set_text(PyObject* value, PyObject* text) {
    // Only these three exact types, not subclasses, get their args replaced, because for them
    // str() is the single argument; a failure to set args is cleared and the old text kept.
    PyTypeObject* t = Py_TYPE(value);
    if (t != reinterpret_cast<PyTypeObject*>(PyExc_TypeError) &&
        t != reinterpret_cast<PyTypeObject*>(PyExc_ValueError) &&
        t != reinterpret_cast<PyTypeObject*>(PyExc_OverflowError))
        return;
    PyObject* args = PyTuple_Pack(1, text);
    if (!args || PyObject_SetAttrString(value, "args", args) < 0) PyErr_Clear();
    Py_XDECREF(args);
}

// "a 3-dimensional numpy.ndarray of shape (2, 2, 4)" for an object exporting a
// buffer of more than one dimension, else nullptr.
PyObject* multi_dimensional(PyObject* o) {
    if (!PyObject_CheckBuffer(o)) return nullptr;
    Py_buffer view;
    // PyBUF_RECORDS_RO requests shape and strides so ndim and shape are filled; a refused request
    // just means no description.
    if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* out = nullptr;
    if (view.ndim > 1 && view.shape) {
        std::string shape;
        // E.g. shape (2, 2, 4) becomes the text "2, 2, 4".
        for (int i = 0; i < view.ndim; ++i) shape += (i ? ", " : "") + std::to_string(view.shape[i]);
        out = PyUnicode_FromFormat("a %d-dimensional %s of shape (%s)", view.ndim, Py_TYPE(o)->tp_name,
                                   shape.c_str());
        if (!out) PyErr_Clear();
    }
    PyBuffer_Release(&view);
    return out;
}

}  // namespace

// Rewrites the pending exception to mention the argument and the expected type, then adds the
// "argument" prefix to TypeErrors through prefix_argument_error; with nothing pending it does
// nothing.
void explain_argument_error(PyObject* o, const char* name, const char* expected) {
    if (!PyErr_Occurred()) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    const bool is_type = PyErr_GivenExceptionMatches(type, PyExc_TypeError);
    const bool is_value = PyErr_GivenExceptionMatches(type, PyExc_ValueError) ||
                          PyErr_GivenExceptionMatches(type, PyExc_OverflowError);
    // Three message forms: a TypeError for a multi-dimensional buffer is described by its shape,
    // another TypeError gets "; expected X" appended, and a ValueError or OverflowError gets
    // "(argument 'name': expected X)".
    if (expected && value && (is_type || is_value)) {
        PyObject* dims = is_type ? multi_dimensional(o) : nullptr;
        PyObject* old = dims ? nullptr : PyObject_Str(value);
        PyObject* text = nullptr;
        if (dims) {
            // The element-wise message would only confuse: say what the array is.
            text = PyUnicode_FromFormat("expected %s, got %U", expected, dims);
            // When expected mentions bytes, a hint to pass array.tobytes() is appended.
            if (text && std::strstr(expected, "bytes"))
                Py_SETREF(text, PyUnicode_FromFormat("%U (an array of bytes can be passed as array.tobytes())", text));
        } else if (old && is_type) {
            text = PyUnicode_FromFormat("%U; expected %s", old, expected);
        } else if (old) {
            text = PyUnicode_FromFormat("%U (argument '%s': expected %s)", old, name, expected);
        }
        if (text) set_text(value, text);
        else PyErr_Clear();
        Py_XDECREF(text);
        Py_XDECREF(old);
        Py_XDECREF(dims);
    } else if (value && is_value) {
        PyObject* old = PyObject_Str(value);
        PyObject* text = old ? PyUnicode_FromFormat("%U (argument '%s')", old, name) : nullptr;
        if (text) set_text(value, text);
        else PyErr_Clear();
        Py_XDECREF(text);
        Py_XDECREF(old);
    }
    // The rewritten exception is restored before prefixing, because prefix_argument_error works on
    // the pending error.
    PyErr_Restore(type, value, tb);
    prefix_argument_error(name);
}

// ---------------------------------------------------------------- errors

void set_error_from_current_exception() {
    // Must be called inside a catch block: the bare throw rethrows the active exception so each
    // kind can be matched in turn.
    try {
        throw;
    } catch (const PythonErrorSet&) {
        // the Python exception is already set
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error without an exception");
    } catch (const core::Cancelled&) {
        // Cancellation becomes KeyboardInterrupt unless a Python error is already pending, which
        // is then kept.
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const core::ValueError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const core::MemoryError& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const core::InternalError& e) {
        PyErr_SetString(INTERNAL_ERROR ? INTERNAL_ERROR : PyExc_SystemError, e.what());
    } catch (const std::bad_alloc&) {
        // The specific handlers come before the std::exception catch-all, which would otherwise
        // take any of them that derive from it.
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        // length_error, from a container asked to grow past its maximum size, is reported as out
        // of memory.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(INTERNAL_ERROR ? INTERNAL_ERROR : PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(INTERNAL_ERROR ? INTERNAL_ERROR : PyExc_SystemError, "unknown internal failure");
    }
}

// ---------------------------------------------------------------- borrows

ExclusiveBorrow::ExclusiveBorrow(PyObject* self) : s_(reinterpret_cast<PyScene*>(self)) {
    intptr_t expected = 0;
    // The exclusive borrow swaps 0 for -1 in one step, so it fails if any reader (positive count)
    // or writer (-1) holds the scene.
    if (!s_->borrow.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        // A null s_ marks failure, so the destructor releases nothing.
        s_ = nullptr;
    }
}

ExclusiveBorrow::~ExclusiveBorrow() {
    // Release ordering makes changes made under the borrow visible to the next borrower's acquire.
    if (s_) s_->borrow.store(0, std::memory_order_release);
}

SharedBorrow::SharedBorrow(PyObject* self) : s_(reinterpret_cast<PyScene*>(self)) {
    intptr_t cur = s_->borrow.load(std::memory_order_relaxed);
    for (;;) {
        if (cur == -1) {
            PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
            s_ = nullptr;
            return;
        }
        // On failure cur is refreshed, so a racing borrow is rechecked; e.g. two readers take the
        // count 0 to 1 to 2, and their destructors bring it back to 0.
        if (s_->borrow.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire)) return;
    }
}

SharedBorrow::~SharedBorrow() {
    if (s_) s_->borrow.fetch_sub(1, std::memory_order_release);
}

void push_node(PyScene* s, core::Node&& node) {
    // While a group is open the node goes into the innermost one (the stack's top); otherwise it
    // is appended to the scene root.
    if (!s->stack.empty()) s->stack.back().children.push_back(std::move(node));
    else s->scene.root.push_back(std::move(node));
}

// ---------------------------------------------------------------- results

PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }
PyObject* to_py(const std::string& s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
PyObject* to_py_bytes(const void* data, std::size_t n) {
    return PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(n));
}
PyObject* to_py_list(const std::vector<double>& v) {
    // PyList_SET_ITEM steals each new float; on a failure the partly filled list is freed, its
    // null slots being skipped.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyObject* f = PyFloat_FromDouble(v[i]);
        if (!f) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), f);
    }
    return list;
}
PyObject* to_py_list(const std::vector<std::string>& v) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyObject* s = to_py(v[i]);
        if (!s) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
    }
    return list;
}
PyObject* to_py_none() { Py_RETURN_NONE; }
// (iii) reads ints; the uint8_t values are promoted to int as C variadic arguments.
PyObject* to_py_rgb(uint8_t r, uint8_t g, uint8_t b) { return Py_BuildValue("(iii)", r, g, b); }

}  // namespace quillmar::py
