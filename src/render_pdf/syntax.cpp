/*
 * Turns values into PDF source text and assembles the final file. The put_ and write_ helpers
 * append numbers, strings and names to a caller's buffer, and the UTF-8 decoder behind
 * utf8_to_utf16 and xml_escape turns malformed input into U+FFFD. ObjectTable keeps each object's
 * body by number, and for streams keeps the data apart from it. Every reserved number must be set
 * before serialize runs. serialize then writes the header, the objects in number order, the
 * cross-reference table of their byte offsets, and a trailer whose /ID is hashed from the bytes
 * written before it.
 */
#include "render_pdf/syntax.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "codec/zstream.hpp"

namespace quillmar::render_pdf {

// to_chars has room here, since 24 bytes hold the longest long long (20 characters with the sign),
// so r.ptr is always the end of the digits.
void put_int(std::string& out, long long v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

char* write_real(char* p, float v) {
    // NaN, the infinities and both signed zeros are written as 0; -0.0f compares equal to 0.0f, so
    // no "-0" reaches the output.
    if (!std::isfinite(v) || v == 0.0f) {
        *p++ = '0';
        return p;
    }
    // The limit keeps two of the REAL_CHARS bytes free for the ".0" that may be appended below.
    // Fixed format with no precision gives the shortest digits that read back as the same float:
    // 1e10f becomes 10000000000, which gets ".0" below, while 1e9f stays 1000000000.
    auto r = std::to_chars(p, p + REAL_CHARS - 2, v, std::chars_format::fixed);
    // If the digits do not fit, the number falls back to 0 instead of writing part of a value.
    if (r.ec != std::errc()) {
        *p++ = '0';
        return p;
    }
    // Without a point a reader takes the number for an integer, and integers
    // beyond 32 bits overflow there.
    if (std::fabs(v) > 2147483647.0f && std::find(p, r.ptr, '.') == r.ptr) {
        *r.ptr++ = '.';
        *r.ptr++ = '0';
    }
    return r.ptr;
}

// Formats into a stack buffer first, then appends only the bytes used.
void put_real(std::string& out, float v) {
    char buf[REAL_CHARS];
    out.append(buf, write_real(buf, v));
}

void put_unit(std::string& out, double v) {
    // !(v > 0) catches NaN as well as zero and negatives, so all of them write 0.
    if (!(v > 0)) {
        out.push_back('0');
        return;
    }
    if (v >= 1) {
        out.push_back('1');
        return;
    }
    // Rounds to four decimals, and values that round to 0 or 1 are written as the integer: 0.00004
    // gives q 0 and writes 0, and 0.99996 gives 10000 and writes 1.
    long q = std::lround(v * 10000.0);
    if (q <= 0) {
        out.push_back('0');
        return;
    }
    if (q >= 10000) {
        out.push_back('1');
        return;
    }
    char buf[4];  // q as four digits, leading zeros kept
    // Digits fill from the right, so q 500 gives 0500.
    for (int i = 3; i >= 0; --i, q /= 10) buf[i] = char('0' + q % 10);
    int len = 4;
    while (len > 1 && buf[len - 1] == '0') --len;
    // Trailing zeros are dropped but leading zeros stay. 0.25 gives q 2500, trimmed to 25, written
    // .25; 0.05 gives 0500, trimmed to 05, written .05.
    out.push_back('.');
    out.append(buf, static_cast<size_t>(len));
}

void put_literal_string(std::string& out, std::string_view bytes) {
    out.push_back('(');
    for (unsigned char ch : bytes) {
        // Parentheses and the backslash are escaped so the string's own delimiters stay balanced;
        // the common controls use their short escapes.
        switch (ch) {
            case '(': out += "\\("; break;
            case ')': out += "\\)"; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Any other byte outside printable ASCII becomes a three-digit octal escape, e.g.
                // byte 0x80 as \200, so any binary content can be carried.
                if (ch < 0x20 || ch >= 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\%03o", ch);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(ch));
                }
        }
    }
    out.push_back(')');
}

void put_text_string(std::string& out, std::string_view utf8) {
    // A single byte outside printable ASCII, tab, CR and LF sends the whole string to the UTF-16
    // form.
    bool ascii = true;
    for (unsigned char ch : utf8) {
        // PDFDocEncoding agrees with ASCII for printable characters and the
        // common white space only.
        if (ch >= 0x7f || (ch < 0x20 && ch != '\n' && ch != '\r' && ch != '\t')) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        put_literal_string(out, utf8);
        return;
    }
    // FEFF is the byte-order mark that marks a text string as UTF-16BE.
    out += "<FEFF";
    put_utf16_hex(out, utf8_to_utf16(utf8));
    out.push_back('>');
}

void put_name(std::string& out, std::string_view name) {
    static const char* hex = "0123456789ABCDEF";
    out.push_back('/');
    for (unsigned char ch : name) {
        // Spaces, '#', '%', delimiters and non-ASCII bytes become # plus two uppercase hex digits:
        // a space becomes #20, and "a/b" becomes a#2Fb.
        bool regular = ch > 0x20 && ch < 0x7f && ch != '#' && ch != '/' && ch != '%' && ch != '(' &&
                       ch != ')' && ch != '<' && ch != '>' && ch != '[' && ch != ']' && ch != '{' &&
                       ch != '}';
        if (regular) {
            out.push_back(static_cast<char>(ch));
        } else {
            out.push_back('#');
            out.push_back(hex[ch >> 4]);
            out.push_back(hex[ch & 15]);
        }
    }
}

namespace {

// Decodes one scalar value at s[i]; advances i. Malformed input gives U+FFFD and
// consumes one byte.
char32_t next_scalar(std::string_view s, size_t& i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int len = 0;
    char32_t cp = 0, min = 0;
    // The lead byte gives the sequence length, the bits it contributes, and the smallest scalar
    // that length may encode; a continuation byte or 0xF8 and above cannot be a lead and is
    // rejected.
    if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    // A sequence cut off by the end of the input is malformed. Only its lead byte is consumed, so
    // the bytes after it are decoded on their own.
    if (i + static_cast<size_t>(len) > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    for (int k = 1; k < len; ++k) {
        unsigned char t = b(i + static_cast<size_t>(k));
        if ((t & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (t & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values past U+10FFFF, and
    // surrogate code points.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<size_t>(len);
    return cp;
}

// Its callers pass only scalars that passed next_scalar's checks, or U+FFFD.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view utf8) {
    std::u16string out;
    // Each input byte yields at most one code unit (four bytes give two), so the input length is
    // enough to reserve.
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp = next_scalar(utf8, i);
        // Scalars above the BMP become surrogate pairs: U+1F600 leaves 0xF600, giving D83D then
        // DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

void put_utf16_hex(std::string& out, std::u16string_view s) {
    static const char* hex = "0123456789ABCDEF";
    // Each code unit becomes four hex digits, high nibble first, which is big-endian order.
    for (char16_t u : s) {
        out.push_back(hex[(u >> 12) & 15]);
        out.push_back(hex[(u >> 8) & 15]);
        out.push_back(hex[(u >> 4) & 15]);
        out.push_back(hex[u & 15]);
    }
}

std::string xml_escape(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() + 16);
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp = next_scalar(utf8, i);
        // continue resumes the outer loop, so an escaped character skips the validity check below.
        switch (cp) {
            case '&': out += "&amp;"; continue;
            case '<': out += "&lt;"; continue;
            case '>': out += "&gt;"; continue;
            case '"': out += "&quot;"; continue;
            case '\'': out += "&apos;"; continue;
            case '\r': out += "&#13;"; continue;  // a raw CR would be read back as LF
            default: break;
        }
        // These are the XML 1.0 character ranges. Other C0 controls, U+FFFE and U+FFFF become
        // U+FFFD; surrogates cannot come out of next_scalar.
        bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                       (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        append_utf8(out, allowed ? cp : 0xFFFD);
    }
    return out;
}

std::string deflate(std::string_view data, int level) {
    // No zlib retry: on operator text, maps and font programs zlib's result is
    // the larger, and the retry doubled the time of long single-piece content.
    // Content under a piece long is still cut in two or more (by its length
    // alone), so that both processors of a small machine share it.
    constexpr size_t SHARE = size_t(192) << 10;
    size_t piece = codec::ZSTREAM_PIECE;
    // Only sizes between SHARE and the standard piece are re-cut into equal pieces. For example,
    // 500000 bytes gives n = 3 and pieces of 166667 bytes, the last 166666.
    if (data.size() > SHARE && data.size() < piece) {
        const size_t n = (data.size() + SHARE - 1) / SHARE;
        piece = (data.size() + n - 1) / n;
    }
    return codec::zlib_stream(data, level, piece, true, false);
}

uint32_t ObjectTable::reserve() {
    bodies_.emplace_back();
    data_.emplace_back();
    kind_.push_back(0);
    // The three vectors grow in step and the new size is returned, so numbers start at 1 and
    // object num lives at index num - 1.
    return static_cast<uint32_t>(bodies_.size());
}

void ObjectTable::set(uint32_t num, std::string body) {
    bodies_.at(num - 1) = std::move(body);
    // Swapping with an empty string frees data left by an earlier stream body, and kind 1 tells
    // serialize to write no stream data.
    std::string().swap(data_.at(num - 1));
    kind_.at(num - 1) = 1;
}

void ObjectTable::set_stream(uint32_t num, std::string_view dict_entries, std::string data) {
    std::string body;
    body.reserve(dict_entries.size() + 48);
    body += "<<";
    body += dict_entries;
    body += " /Length ";
    // /Length counts the data bytes as stored, after any compression the caller applied.
    put_int(body, static_cast<long long>(data.size()));
    // The body ends at "stream\n"; serialize appends the data and "\nendstream" right after it.
    body += " >>\nstream\n";
    bodies_.at(num - 1) = std::move(body);
    data_.at(num - 1) = std::move(data);
    kind_.at(num - 1) = 2;
}

void ObjectTable::set_deflated_stream(uint32_t num, std::string_view dict_entries, std::string zlib) {
    // dict_entries is copied so the filter can be added before set_stream appends /Length.
    std::string d(dict_entries);
    d += " /Filter /FlateDecode";
    set_stream(num, d, std::move(zlib));
}

void ObjectTable::set_flate_stream(uint32_t num, std::string_view dict_entries, std::string_view data) {
    set_deflated_stream(num, dict_entries, deflate(data));
}

std::string ref(uint32_t num) {
    std::string s;
    // ref(12) gives "12 0 R"; every object in this table is generation 0.
    put_int(s, num);
    s += " 0 R";
    return s;
}

std::string ObjectTable::serialize(uint32_t root, uint32_t info) const {
    // Fails before anything is written if a reserved number never got a body.
    for (size_t i = 0; i < kind_.size(); ++i)
        if (!kind_[i]) throw WriterError("object " + std::to_string(i + 1) + " was never written");
    size_t total = 64;
    // A rough capacity: the 60 bytes per object cover its header line, endstream, endobj and its
    // xref entry.
    for (size_t i = 0; i < bodies_.size(); ++i) total += bodies_[i].size() + data_[i].size() + 60;
    std::string out;
    out.reserve(total);
    // The comment line of high bytes marks the file as binary for transfer tools.
    out += "%PDF-1.7\n%\xB5\xED\xAE\xFB\n";
    // offsets[i] records where object i + 1 begins, for the xref table below.
    std::vector<size_t> offsets(bodies_.size());
    for (size_t i = 0; i < bodies_.size(); ++i) {
        offsets[i] = out.size();
        put_int(out, static_cast<long long>(i + 1));
        out += " 0 obj\n";
        out += bodies_[i];
        if (kind_[i] == 2) {
            out += data_[i];
            out += "\nendstream";
        }
        out += "\nendobj\n";
    }
    // Deterministic file identifier: two hashes of everything written so far,
    // taken eight bytes at a time (byte by byte, hashing was a visible part of
    // exporting a large figure).
    uint64_t h1 = 0xcbf29ce484222325ull, h2 = 0x84222325cbf29ce4ull;
    auto mix = [&](uint64_t w) {
        h1 = (h1 ^ w) * 0x100000001b3ull;
        h1 ^= h1 >> 29;
        h2 = (h2 ^ w) * 0x9e3779b97f4a7c15ull + 0x100000001b3ull;
        h2 ^= h2 >> 31;
    };
    size_t at = 0;
    for (; at + 8 <= out.size(); at += 8) {
        uint64_t w;
        std::memcpy(&w, out.data() + at, 8);
        mix(w);
    }
    // A tail of up to seven bytes is packed after its length. "a" gives 1, then 0x161; "a\0" gives
    // 2, 0x261, then 0x26100.
    uint64_t last = out.size() - at;  // the length of the tail keeps "a" and "a\0" apart
    for (size_t k = at; k < out.size(); ++k) last = last << 8 | static_cast<unsigned char>(out[k]);
    mix(last);
    // Two 16-digit hex values make 32 characters, leaving room for the terminator.
    char id[40];
    std::snprintf(id, sizeof id, "%016llX%016llX", static_cast<unsigned long long>(h1),
                  static_cast<unsigned long long>(h2));

    // startxref must hold the byte offset of the xref keyword, so it is taken before that keyword
    // is written.
    size_t xref = out.size();
    out += "xref\n0 ";
    put_int(out, static_cast<long long>(bodies_.size() + 1));
    // Each entry is exactly 20 bytes, as the classic table requires; entry 0 heads the free list.
    out += "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char line[24];
        // Offsets are zero-padded to ten digits.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        out += line;
    }
    out += "trailer\n<< /Size ";
    // /Size also counts object 0, hence the + 1.
    put_int(out, static_cast<long long>(bodies_.size() + 1));
    out += " /Root " + ref(root);
    if (info) out += " /Info " + ref(info);
    // The same identifier fills both /ID entries.
    out += " /ID [<";
    out += id;
    out += "> <";
    out += id;
    out += ">] >>\nstartxref\n";
    put_int(out, static_cast<long long>(xref));
    out += "\n%%EOF\n";
    return out;
}

}  // namespace quillmar::render_pdf
