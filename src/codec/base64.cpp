/*
 * Encodes n bytes as Base64 with '=' padding; every 3 input bytes give 4 characters, so n = 4
 * gives 8.
 */
#include "codec/base64.hpp"

namespace quillmar::codec {

std::string base64(const uint8_t* data, std::size_t n) {
    static const char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.resize((n + 2) / 3 * 4);
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        *o++ = A[v >> 18];
        *o++ = A[(v >> 12) & 63];
        *o++ = A[(v >> 6) & 63];
        *o++ = A[v & 63];
    }
    // The 1 or 2 leftover bytes are zero-extended to 24 bits. One byte gives two characters and
    // "==", two bytes give three characters and "=".
    if (std::size_t rest = n - i) {
        uint32_t v = uint32_t(data[i]) << 16;
        if (rest == 2) v |= uint32_t(data[i + 1]) << 8;
        *o++ = A[v >> 18];
        *o++ = A[(v >> 12) & 63];
        *o++ = rest == 2 ? A[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    return out;
}

}  // namespace quillmar::codec
