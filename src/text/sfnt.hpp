// Big-endian reads over font tables (callers check bounds first).
#pragma once
#include <cstdint>

namespace quillmar::text::sfnt {

// Most significant byte first: the bytes 0x01 0x02 read as 0x0102.
inline uint16_t u16(const uint8_t* p) {
    return uint16_t((p[0] << 8) | p[1]);
}
inline int16_t i16(const uint8_t* p) {
    return static_cast<int16_t>(u16(p));
}
inline uint32_t u32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
// Packs four characters with the first in the top byte; the fifth array slot holds the terminator
// and is ignored.
constexpr uint32_t tag(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

}  // namespace quillmar::text::sfnt
