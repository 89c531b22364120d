/*
 * Reads a Python object's one-dimensional numeric buffer straight into a vector of doubles, floats
 * or bytes, without going through Python number objects. numeric_layout takes the buffer, holding
 * the view in a View for the scope, and turns its struct format into a Layout. read_numbers_as
 * then picks a convert instantiation by kind and item size, and read_bytes picks bytes_of, which
 * checks each value is in 0..255. Each entry point returns NotRead with no exception pending when
 * the object has no usable buffer, so the caller can read it another way. It returns Failed with a
 * Python exception set, or Done once `out` has been replaced; `out` is left untouched unless the
 * result is Done.
 */
#include "py/buffers.hpp"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace quillmar::py {

namespace {

enum class Kind { Signed, Unsigned, Float, Bool };

// A parsed buffer: base points at item 0, stride is the byte step between items and may be
// negative or larger than size, and n is shape[0].
struct Layout {
    Kind kind;
    std::size_t size;  // bytes per item
    bool swapped;      // stored in the other byte order
    const char* base;
    Py_ssize_t stride;
    std::size_t n;
};

// Parses a single-item struct format ("d", "<f", "=H", "!q", ...) and checks
// it against the buffer's item size.
bool parse_format(const char* fmt, Py_ssize_t itemsize, Kind& kind, bool& swapped) {
    constexpr bool little = std::endian::native == std::endian::little;
    bool native_sizes = true;
    swapped = false;
    // '@' and no prefix mean native sizes and order; '=' means standard sizes in native order. '<'
    // is little-endian, so items are swapped only on a big-endian host, and '>'/'!' are swapped
    // only on a little-endian one.
    switch (*fmt) {
        case '@': ++fmt; break;
        case '=': native_sizes = false, ++fmt; break;
        case '<': native_sizes = false, swapped = !little, ++fmt; break;
        case '>':
        case '!': native_sizes = false, swapped = little, ++fmt; break;
        default: break;
    }
    // Exactly one type code must remain, so "", "2d" and "dd" are all refused and the buffer is
    // not read.
    if (fmt[0] == '\0' || fmt[1] != '\0') return false;
    std::size_t size = 0;
    switch (*fmt) {
        case 'b': kind = Kind::Signed, size = 1; break;
        case 'B': kind = Kind::Unsigned, size = 1; break;
        case 'h': kind = Kind::Signed, size = 2; break;
        case 'H': kind = Kind::Unsigned, size = 2; break;
        // Standard sizes fix 'i', 'I', 'l' and 'L' at 4 bytes, while native 'l' is sizeof(long),
        // e.g. 8 on 64-bit Linux.
        case 'i': kind = Kind::Signed, size = native_sizes ? sizeof(int) : 4; break;
        case 'I': kind = Kind::Unsigned, size = native_sizes ? sizeof(unsigned) : 4; break;
        case 'l': kind = Kind::Signed, size = native_sizes ? sizeof(long) : 4; break;
        case 'L': kind = Kind::Unsigned, size = native_sizes ? sizeof(unsigned long) : 4; break;
        case 'q': kind = Kind::Signed, size = 8; break;
        case 'Q': kind = Kind::Unsigned, size = 8; break;
        // 'n' and 'N' exist only with native sizes, so "<n" is refused.
        case 'n':
            if (!native_sizes) return false;
            kind = Kind::Signed, size = sizeof(Py_ssize_t);
            break;
        case 'N':
            if (!native_sizes) return false;
            kind = Kind::Unsigned, size = sizeof(std::size_t);
            break;
        case '?': kind = Kind::Bool, size = 1; break;
        case 'e': kind = Kind::Float, size = 2; break;
        case 'f': kind = Kind::Float, size = 4; break;
        case 'd': kind = Kind::Float, size = 8; break;
        default: return false;
    }
    // A one-byte item has no byte order, so ">B" loads unswapped.
    if (size == 1) swapped = false;
    // The item size must match the code: "<l" with itemsize 8 is refused rather than misread.
    return itemsize > 0 && std::size_t(itemsize) == size;
}

// True when iterating o yields the items its buffer holds: o's type is the one
// that provides the buffer, or a subclass that changes neither item access nor
// iteration. (A masked array, for one, hands out its masked items differently.)
bool plain_items(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    auto getbuf = [](PyTypeObject* x) { return x->tp_as_buffer ? x->tp_as_buffer->bf_getbuffer : nullptr; };
    PyTypeObject* base = t;
    while (base->tp_base && getbuf(base->tp_base) == getbuf(t)) base = base->tp_base;
    if (base == t) return true;
    auto sq_item = [](PyTypeObject* x) { return x->tp_as_sequence ? x->tp_as_sequence->sq_item : nullptr; };
    auto mp_sub = [](PyTypeObject* x) { return x->tp_as_mapping ? x->tp_as_mapping->mp_subscript : nullptr; };
    // A subclass counts only if it inherits iteration, sq_item and mp_subscript unchanged;
    // overriding __getitem__ changes mp_subscript, so its items are read one by one instead.
    return t->tp_iter == base->tp_iter && sq_item(t) == sq_item(base) && mp_sub(t) == mp_sub(base);
}

// Holds a buffer view for a scope.
struct View {
    Py_buffer v{};
    bool held = false;
    ~View() {
        // Set only after PyObject_GetBuffer succeeds, so every early false return in
        // numeric_layout after that point still releases the view.
        if (held) PyBuffer_Release(&v);
    }
};

// The one-dimensional numeric buffer of o, if it has one.
bool numeric_layout(PyObject* o, View& view, Layout& out) {
    if (!PyObject_CheckBuffer(o) || !plain_items(o)) return false;
    // PyBUF_FULL_RO asks for format, shape and strides, so strided read-only views are accepted. A
    // refusal is cleared so that the caller falls back without an exception.
    if (PyObject_GetBuffer(o, &view.v, PyBUF_FULL_RO) != 0) {
        PyErr_Clear();
        return false;
    }
    view.held = true;
    const Py_buffer& v = view.v;
    // Rejects 0-d and multi-dimensional buffers.
    if (v.ndim != 1 || !v.shape || v.shape[0] < 0) return false;
    Kind kind;
    bool swapped;
    // Following the buffer protocol, a missing format means unsigned bytes.
    if (!parse_format(v.format ? v.format : "B", v.itemsize, kind, swapped)) return false;
    out = Layout{kind, std::size_t(v.itemsize), swapped, static_cast<const char*>(v.buf),
                 v.strides ? v.strides[0] : v.itemsize, std::size_t(v.shape[0])};
    return true;
}

template <class U>
U load(const char* p, bool swapped) {
    // memcpy, because p need not be aligned for U.
    U u;
    std::memcpy(&u, p, sizeof u);
    if constexpr (sizeof(U) == 2) {
        if (swapped) u = __builtin_bswap16(u);
    } else if constexpr (sizeof(U) == 4) {
        if (swapped) u = __builtin_bswap32(u);
    } else if constexpr (sizeof(U) == 8) {
        if (swapped) u = __builtin_bswap64(u);
    }
    return u;
}

// Branch-free, so the loop vectorises: the half's exponent and mantissa bits
// placed in a double's are the value scaled by 2^-1008 (subnormals included),
// which one exact multiplication undoes.
double half_to_double(uint16_t h) {
    // The 15 magnitude bits move up 42 places, so the half's 10-bit mantissa tops the double's
    // 52-bit one. The half's exponent lands in the low exponent bits, and the biases differ by
    // 1023-15=1008. Example: 0x3c00 (1.0) gives 2^-1008, which times 2^1008 is 1.0.
    const uint64_t mag = uint64_t(h & 0x7fff) << 42;
    double v = std::bit_cast<double>(mag) * 0x1p1008;
    // An all-ones half exponent becomes an all-ones double exponent with the mantissa bits kept,
    // so infinity stays infinity and a NaN keeps its payload.
    if ((h & 0x7c00) == 0x7c00) v = std::bit_cast<double>(mag | 0x7ff0000000000000ull);  // inf, NaN
    // The sign, bit 15, moves to bit 63.
    return std::bit_cast<double>(std::bit_cast<uint64_t>(v) | uint64_t(h & 0x8000) << 48);
}

// Halves to doubles by the processor's own conversion, for processors that
// have it: exact, like half_to_double, and several times faster.
__attribute__((target("f16c,avx"))) void halves_to_doubles_f16c(const char* p, std::size_t m, double* out) {
    std::size_t k = 0;
    // Eight halves become eight floats, and each half of that register widens to four doubles.
    // Loads and stores are unaligned.
    for (; k + 8 <= m; k += 8) {
        const __m256 f = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * k)));
        _mm256_storeu_pd(out + k, _mm256_cvtps_pd(_mm256_castps256_ps128(f)));
        _mm256_storeu_pd(out + k + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(f, 1)));
    }
    // Fewer than eight items left take the portable conversion, which gives the same values.
    for (; k < m; ++k) {
        uint16_t h;
        std::memcpy(&h, p + 2 * k, 2);
        out[k] = half_to_double(h);
    }
}

bool have_f16c() {
    // The CPU query runs once and is cached.
    static const bool yes = __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx");
    return yes;
}

// The value float() gives for one item.
template <Kind K, class U>
double value_of(U u) {
    // Signed reads the same bits as a signed integer of U's width, so 0xFF under 'b' gives -1.0.
    // Unsigned 64-bit values above 2^53 round to the nearest double.
    if constexpr (K == Kind::Bool) return u != 0 ? 1.0 : 0.0;
    else if constexpr (K == Kind::Signed) return double(std::make_signed_t<U>(u));
    else if constexpr (K == Kind::Unsigned) return double(u);
    else if constexpr (sizeof(U) == 2) return half_to_double(u);
    else if constexpr (sizeof(U) == 4) return double(std::bit_cast<float>(u));
    else return std::bit_cast<double>(u);
}

template <Kind K, class U>
double item_value(const char* p, bool swapped) {
    return value_of<K>(load<U>(p, swapped));
}

// Asks for transparent huge pages on a large fresh array: page faults
// dominate filling one.
template <class T>
void reserve_large(std::vector<T>& v, std::size_t n) {
    v.reserve(n);
    // 2 MiB; only arrays of at least 8 MiB are advised.
    constexpr std::size_t HUGE = 2u << 20;
    if (n * sizeof(T) < 4 * HUGE) return;
    // begin rounds up and end rounds down to 2 MiB, so only whole huge pages inside the allocation
    // are named.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(v.data()) + HUGE - 1) & ~(HUGE - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(v.data() + n) & ~(HUGE - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Converts every item into out through a small block, so the destination is
// written once (no zero fill first). The contiguous, native-order case has its
// own loop, which the compiler vectorises.
template <Kind K, class U, class T>
void convert(const Layout& l, std::vector<T>& out) {
    constexpr std::size_t BLOCK = 512;
    T block[BLOCK];
    reserve_large(out, l.n);
    // packed: items adjacent and in native order; aligned additionally allows reading through a U
    // pointer.
    const bool packed = l.stride == Py_ssize_t(sizeof(U)) && !l.swapped;
    const bool aligned = packed && reinterpret_cast<uintptr_t>(l.base) % alignof(U) == 0;
    // Items are appended block by block, so `out` must start empty. Example: n=1300 gives blocks
    // of 512, 512 and 276.
    for (std::size_t i = 0; i < l.n; i += BLOCK) {
        const std::size_t m = std::min(BLOCK, l.n - i);
        const char* p = l.base + Py_ssize_t(i) * l.stride;
        // Only halves into doubles use the F16C path; halves into floats take the loops below.
        if constexpr (K == Kind::Float && sizeof(U) == 2 && std::is_same_v<T, double>) {
            if (packed && have_f16c()) {
                halves_to_doubles_f16c(p, m, block);
                out.insert(out.end(), block, block + m);
                continue;
            }
        }
        if (aligned) {
            // typed loads, so the compiler vectorises the conversion
            const U* q = reinterpret_cast<const U*>(p);
            for (std::size_t k = 0; k < m; ++k) block[k] = T(value_of<K>(q[k]));
        } else if (packed) {
            for (std::size_t k = 0; k < m; ++k) block[k] = T(item_value<K, U>(p + k * sizeof(U), false));
        } else {
            // Covers swapped, padded and negative strides; the signed multiply walks backwards for
            // a negative stride.
            for (std::size_t k = 0; k < m; ++k) block[k] = T(item_value<K, U>(p + Py_ssize_t(k) * l.stride, l.swapped));
        }
        out.insert(out.end(), block, block + m);
    }
}

template <class T>
BufferRead read_numbers_as(PyObject* o, std::vector<T>& out) {
    View view;
    Layout l;
    if (!numeric_layout(o, view, l)) return BufferRead::NotRead;
    // Converted into tmp so a failure leaves `out` unchanged.
    std::vector<T> tmp;
    try {
        switch (l.kind) {
            case Kind::Bool: convert<Kind::Bool, uint8_t>(l, tmp); break;
            case Kind::Signed:
            case Kind::Unsigned: {
                const bool s = l.kind == Kind::Signed;
                switch (l.size) {
                    case 1: s ? convert<Kind::Signed, uint8_t>(l, tmp) : convert<Kind::Unsigned, uint8_t>(l, tmp); break;
                    case 2: s ? convert<Kind::Signed, uint16_t>(l, tmp) : convert<Kind::Unsigned, uint16_t>(l, tmp); break;
                    case 4: s ? convert<Kind::Signed, uint32_t>(l, tmp) : convert<Kind::Unsigned, uint32_t>(l, tmp); break;
                    case 8: s ? convert<Kind::Signed, uint64_t>(l, tmp) : convert<Kind::Unsigned, uint64_t>(l, tmp); break;
                    // Signed or unsigned sizes outside 1, 2, 4 and 8 are not read.
                    default: return BufferRead::NotRead;
                }
                break;
            }
            case Kind::Float:
                switch (l.size) {
                    case 2: convert<Kind::Float, uint16_t>(l, tmp); break;
                    case 4: convert<Kind::Float, uint32_t>(l, tmp); break;
                    case 8: convert<Kind::Float, uint64_t>(l, tmp); break;
                    default: return BufferRead::NotRead;
                }
                break;
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return BufferRead::Failed;
    } catch (const std::length_error&) {
        PyErr_NoMemory();
        return BufferRead::Failed;
    }
    out = std::move(tmp);
    return BufferRead::Done;
}

template <class U, bool Signed>
bool bytes_of(const Layout& l, std::vector<uint8_t>& out) {
    reserve_large(out, l.n);
    // Contiguous unsigned bytes are copied in one assign, with no range check needed.
    if constexpr (sizeof(U) == 1 && !Signed) {
        if (l.stride == 1) {
            out.assign(reinterpret_cast<const uint8_t*>(l.base), reinterpret_cast<const uint8_t*>(l.base) + l.n);
            return true;
        }
    }
    for (std::size_t i = 0; i < l.n; ++i) {
        const U u = load<U>(l.base + Py_ssize_t(i) * l.stride, l.swapped);
        if constexpr (Signed) {
            const auto v = std::make_signed_t<U>(u);
            // Example: 'h' value 300, or 'b' value -1, stops the copy and reports out of range.
            if (v < 0 || v > 255) return false;
        } else if (u > 255) {
            return false;
        }
        out.push_back(uint8_t(u));
    }
    return true;
}

}  // namespace

BufferRead read_numbers(PyObject* o, std::vector<double>& out) { return read_numbers_as(o, out); }
BufferRead read_numbers(PyObject* o, std::vector<float>& out) { return read_numbers_as(o, out); }

BufferRead read_bytes(PyObject* o, std::vector<uint8_t>& out) {
    View view;
    Layout l;
    // Bool and float buffers are not read as bytes.
    if (!numeric_layout(o, view, l) || (l.kind != Kind::Signed && l.kind != Kind::Unsigned))
        return BufferRead::NotRead;
    std::vector<uint8_t> tmp;
    bool in_range = false;
    try {
        const bool s = l.kind == Kind::Signed;
        switch (l.size) {
            case 1: in_range = s ? bytes_of<uint8_t, true>(l, tmp) : bytes_of<uint8_t, false>(l, tmp); break;
            case 2: in_range = s ? bytes_of<uint16_t, true>(l, tmp) : bytes_of<uint16_t, false>(l, tmp); break;
            case 4: in_range = s ? bytes_of<uint32_t, true>(l, tmp) : bytes_of<uint32_t, false>(l, tmp); break;
            case 8: in_range = s ? bytes_of<uint64_t, true>(l, tmp) : bytes_of<uint64_t, false>(l, tmp); break;
            default: return BufferRead::NotRead;
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return BufferRead::Failed;
    } catch (const std::length_error&) {
        PyErr_NoMemory();
        return BufferRead::Failed;
    }
    // Any item outside 0..255 raises OverflowError, and `out` keeps its old contents.
    if (!in_range) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return BufferRead::Failed;
    }
    out = std::move(tmp);
    return BufferRead::Done;
}

}  // namespace quillmar::py
