/*
 * Appends numbers, colours and text for the SVG writer straight into a caller's std::string, using
 * only small stack buffers along the way. Fixed-3 output has an integer fast path and falls back
 * to std::to_chars for large values and near-ties. append_fixed picks Fixed-3, a given precision
 * or the shortest text by digit count, and append_exact checks Fixed-3 by parsing it back.
 * append_escaped copies runs of plain bytes, turns markup characters into entities and replaces
 * unusable bytes with U+FFFD.
 */
#include "render_svg/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace quillmar::render_svg {

namespace {

// Fixed notation of a double needs at most 309 integer digits plus sign and
// fraction; the shortest form of the smallest subnormal needs 327 characters.
constexpr std::size_t NUM_BUF = 400;

// Writes NaN, inf or -inf and returns true for a non-finite value; a finite value leaves out
// untouched and returns false, so the caller goes on to print digits.
bool append_non_finite(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

// Lower-case hex digits, indexed by a four-bit nibble.
const char HEX[] = "0123456789abcdef";

}  // namespace

void append_fixed3(std::string& out, double v) {
    if (append_non_finite(out, v)) return;
    // Fast path: below 2^30 the product v * 1000 is within 2^-14 of the exact
    // value, so rounding it is exact unless the fraction is near one half.
    if (std::fabs(v) < 1073741824.0) {
        // Scales to thousandths and rounds half up by hand. For v = -2.5006: s = -2500.6, fl =
        // -2501 and frac = 0.4, so n = -2501 and the text is -2.501.
        const double s = v * 1000.0;
        const double fl = std::floor(s);
        const double frac = s - fl;
        // A fraction within 2^-10 of one half may be a true tie or a product rounding error, so it
        // falls through to to_chars, which rounds the exact binary value.
        if (std::fabs(frac - 0.5) > 0.0009765625) {
            const int64_t n = static_cast<int64_t>(fl) + (frac > 0.5 ? 1 : 0);
            // Values that round to zero keep their sign: -0.0001 gives n = 0 with the sign bit set
            // and prints -0.000.
            if (n < 0 || (n == 0 && std::signbit(v))) out += '-';
            const uint64_t u = static_cast<uint64_t>(n < 0 ? -n : n);
            char buf[32];
            // The integer part is below about 1.1e9, so it has at most ten digits; stopping
            // to_chars at 24 leaves room for the point and the three digits written past r.ptr.
            auto r = std::to_chars(buf, buf + 24, u / 1000);
            const unsigned f = static_cast<unsigned>(u % 1000);
            r.ptr[0] = '.';
            r.ptr[1] = static_cast<char>('0' + f / 100);
            r.ptr[2] = static_cast<char>('0' + f / 10 % 10);
            r.ptr[3] = static_cast<char>('0' + f % 10);
            out.append(buf, r.ptr + 4);
            return;
        }
    }
    char buf[NUM_BUF];
    auto r = std::to_chars(buf, buf + NUM_BUF, v, std::chars_format::fixed, 3);
    out.append(buf, r.ptr);
}

void append_fixed(std::string& out, double v, int digits) {
    // Any count of 3 or fewer, including zero and negative counts, yields three digits.
    if (digits <= 3) {
        append_fixed3(out, v);
        return;
    }
    // Past double precision more digits add nothing: the exact shortest text then.
    if (digits > 17) {
        append_shortest(out, v);
        return;
    }
    if (append_non_finite(out, v)) return;
    char buf[NUM_BUF];
    auto r = std::to_chars(buf, buf + NUM_BUF, v, std::chars_format::fixed, digits);
    out.append(buf, r.ptr);
}

// Writes Fixed-3, parses it back and keeps it only on an exact match. 0.1 stays 0.100, while
// 0.1234 reads back as 0.123, so the text is cut at start and replaced by 0.1234.
void append_exact(std::string& out, double v) {
    const std::size_t start = out.size();
    append_fixed3(out, v);
    double back = 0;
    const char* b = out.data() + start;
    const char* e = out.data() + out.size();
    auto r = std::from_chars(b, e, back);
    // Non-finite values keep their text as written, since NaN never compares equal to what it
    // parses to.
    if (!std::isfinite(v) || (r.ec == std::errc() && r.ptr == e && back == v)) return;
    out.resize(start);
    append_shortest(out, v);
}

int digits_for_stretch(double stretch) {
    // Half a unit of the last digit, stretched, stays within 0.001 pt.
    if (!(stretch > 2.0) || !std::isfinite(stretch)) return 3;
    // A stretch of 20 gives log10(10000) = 4, so 4 digits, and 0.00005 * 20 = 0.001. The 1e-9
    // keeps such exact powers of ten from rounding up one digit through log10 error. Huge
    // stretches clamp at 18, which append_fixed turns into shortest text.
    const int k = static_cast<int>(std::ceil(std::log10(stretch / 0.002) - 1e-9));
    return std::clamp(k, 3, 18);
}

void append_shortest(std::string& out, double v) {
    if (append_non_finite(out, v)) return;
    char buf[NUM_BUF];
    // Fixed format with no precision is std::to_chars' shortest round-trip text, for example 0.1
    // rather than the full binary expansion.
    auto r = std::to_chars(buf, buf + NUM_BUF, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
}

// Shortest for single precision: a float 0.1 prints as 0.1, not as the digits of its widened
// double.
void append_shortest(std::string& out, float v) {
    if (append_non_finite(out, v)) return;
    char buf[NUM_BUF];
    auto r = std::to_chars(buf, buf + NUM_BUF, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
}

void append_hex_byte(std::string& out, uint8_t v) {
    out += HEX[v >> 4];
    out += HEX[v & 15];
}

void append_hex(std::string& out, core::Color c) {
    out += '#';
    append_hex_byte(out, c.r);
    append_hex_byte(out, c.g);
    append_hex_byte(out, c.b);
}

void append_alpha(std::string& out, uint8_t a) {
    // a = 128 gives 0.50196… and prints 0.502; 255 prints 1.000.
    append_fixed3(out, a / 255.0);
}

void append_decimal(std::string& out, uint64_t v) {
    // 24 bytes hold the 20 digits of the largest uint64_t.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i] and its code point, or 0.
std::size_t utf8_next(std::string_view s, std::size_t i, uint32_t& cp) {
    // Lead bytes C0, C1 and F5 to FF start no sequence. lo rejects overlong forms: E0 80 80
    // decodes to 0, which is below 0x800. Surrogates and values past 0x10FFFF are refused too.
    const auto b = [&](std::size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c0 = b(i);
    std::size_t n;
    uint32_t lo = 0;
    if (c0 < 0x80) {
        cp = c0;
        return 1;
    } else if (c0 >= 0xC2 && c0 <= 0xDF) {
        n = 2, cp = c0 & 0x1F, lo = 0x80;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        n = 3, cp = c0 & 0x0F, lo = 0x800;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        n = 4, cp = c0 & 0x07, lo = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        uint8_t ck = b(i + k);
        if ((ck & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (ck & 0x3F);
    }
    if (cp < lo || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool xml_char(uint32_t cp) {
    // Of the controls, only tab, line feed and carriage return pass; surrogates never get here
    // because utf8_next rejects them.
    if (cp < 0x20) return cp == 0x9 || cp == 0xA || cp == 0xD;
    return cp != 0xFFFE && cp != 0xFFFF;
}

}  // namespace

// Unchanged bytes are not copied one by one: flush appends the pending run before each replacement
// and once at the end.
void append_escaped(std::string& out, std::string_view text) {
    std::size_t i = 0, run = 0;  // [run, i) is copied unchanged
    const auto flush = [&]() { out.append(text.data() + run, i - run); };
    while (i < text.size()) {
        const char ch = text[i];
        const char* ent = nullptr;
        switch (ch) {
            case '&':
                ent = "&amp;";
                break;
            case '<':
                ent = "&lt;";
                break;
            case '>':
                ent = "&gt;";
                break;
            case '"':
                ent = "&quot;";
                break;
            default:
                break;
        }
        if (ent) {
            flush();
            out += ent;
            run = ++i;
            continue;
        }
        uint32_t cp = 0;
        std::size_t n = utf8_next(text, i, cp);
        // An invalid byte is replaced on its own and the next byte is examined afresh, while a
        // valid character that XML cannot carry is replaced whole; "a\x01b" becomes a, U+FFFD, b.
        if (n == 0 || !xml_char(cp)) {
            flush();
            // These three bytes are the UTF-8 encoding of U+FFFD.
            out += "\xEF\xBF\xBD";
            i += n == 0 ? 1 : n;
            run = i;
            continue;
        }
        i += n;
    }
    flush();
}

}  // namespace quillmar::render_svg
