// PDF lexical pieces: numbers, strings, names, Flate, and the object table that
// numbers objects and writes the cross-reference table.
#pragma once
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::render_pdf {

// A failure of the document writer; the renderer reports its text.
struct WriterError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Integer in plain decimal.
void put_int(std::string& out, long long v);
// Real number in the shortest form that reads back as the same float, never with
// an exponent (PDF has none). Callers pass finite values; anything else writes 0.
void put_real(std::string& out, float v);
// The same written at p, which has room for REAL_CHARS bytes; returns the end.
inline constexpr size_t REAL_CHARS = 64;
char* write_real(char* p, float v);
// A value in [0, 1] (colour components, alphas) with at most four decimals.
void put_unit(std::string& out, double v);

// Literal string (...) of raw bytes with the delimiters, backslash and controls escaped.
void put_literal_string(std::string& out, std::string_view bytes);
// Text string for a caller-given UTF-8 text: a literal for printable ASCII, else
// UTF-16BE with a byte-order mark as a hex string.
void put_text_string(std::string& out, std::string_view utf8);
// A name object; bytes outside the regular characters are written as #xx.
void put_name(std::string& out, std::string_view name);

// UTF-8 to UTF-16 code units; malformed sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view utf8);
// Appends UTF-16BE hex digits of the code units (no delimiters).
void put_utf16_hex(std::string& out, std::u16string_view s);
// XML character data and attribute text: markup characters escaped, characters
// XML cannot carry (most C0 controls, malformed UTF-8) replaced by U+FFFD.
std::string xml_escape(std::string_view utf8);

// zlib stream (FlateDecode) of the bytes, by libdeflate; large ones are compressed in pieces on the
// worker pool, pieces of dense number text in short stretches with their own codes.
std::string deflate(std::string_view data, int level = 6);

// Objects numbered from 1, serialised in number order with a classic xref table.
class ObjectTable {
public:
    // A new object number; its body must be set before serialising.
    uint32_t reserve();
    // Plain object body, e.g. "<< /Type /Pages ... >>".
    void set(uint32_t num, std::string body);
    // Stream object: dict_entries go inside << >> before /Length; data is written raw.
    void set_stream(uint32_t num, std::string_view dict_entries, std::string data);
    // Same for data already Flate-compressed (a zlib stream): adds /Filter.
    void set_deflated_stream(uint32_t num, std::string_view dict_entries, std::string zlib);
    // Same, Flate-compressing the data and adding /Filter.
    void set_flate_stream(uint32_t num, std::string_view dict_entries, std::string_view data);

    // The whole file: header, objects, xref, trailer. info is 0 when absent.
    std::string serialize(uint32_t root, uint32_t info) const;

private:
    // Index num - 1. A stream's body ends after "stream\n"; its data is kept
    // apart and moved, not copied, until the file is written.
    std::vector<std::string> bodies_;
    std::vector<std::string> data_;
    std::vector<uint8_t> kind_;  // 0 unset, 1 plain, 2 stream
};

// "n 0 R"
std::string ref(uint32_t num);

}  // namespace quillmar::render_pdf
