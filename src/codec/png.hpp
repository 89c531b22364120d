// The PNG writer: chunk framing, per-row filter choice and deflate in parallel
// pieces joined into one zlib stream. Shared by to_png, the APNG writer and the
// SVG writer's embedded images.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::codec {

inline constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// Size of the uncompressed pieces deflated concurrently.
inline constexpr std::size_t DEFLATE_PIECE = 262144;
// Longest data a PNG chunk may carry.
inline constexpr std::size_t MAX_CHUNK_DATA = 2147483647;

// Appends one chunk: length, type, data, CRC-32 over type and data (big-endian).
void write_chunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data, std::size_t n);
// IHDR for 8-bit RGBA, no interlace.
void write_ihdr(std::vector<uint8_t>& out, uint32_t width, uint32_t height);
// pHYs with the same density in x and y, unit metre.
void write_phys(std::vector<uint8_t>& out, uint32_t pixels_per_metre);
// The zlib stream as one IDAT, or several when it exceeds the chunk limit.
void write_idat(std::vector<uint8_t>& out, const std::vector<uint8_t>& zlib);

// Empty when len == stride * height, else "{label} is {len} bytes, expected
// {stride*height} for {width} x {height}".
std::optional<std::string> check_frame_len(std::size_t len, std::size_t stride, uint32_t width, uint32_t height,
                                           const std::string& label);

// Applies PNG filter `type` (0 None .. 4 Paeth, 4 bytes per pixel) to one row of
// `stride` bytes; `prior` is the previous raw row (zeros for the first row).
void apply_filter(uint8_t type, const uint8_t* row, const uint8_t* prior, uint8_t* out, std::size_t stride);

// height rows of 1 + stride bytes: the cheapest filter per row (sum of |signed
// byte|, ties to the lower filter number), filtered in parallel.
std::vector<uint8_t> filter_scanlines(const uint8_t* rgba, std::size_t stride, uint32_t height);
// The same for pixels of `bpp` bytes (1 gray, 3 RGB, 4 RGBA), as PDF's PNG
// predictors read them.
std::vector<uint8_t> filter_rows(const uint8_t* data, std::size_t stride, uint32_t height, unsigned bpp);

struct DeflatePiece {
    std::vector<uint8_t> data;  // raw deflate, sync-flushed except the last piece
    uint32_t adler = 1;         // Adler-32 of the uncompressed piece
    std::size_t len = 0;        // uncompressed length
    uint32_t crc = 0;           // CRC-32 of data, for joining chunk CRCs
};
// Cuts the filtered image into DEFLATE_PIECE-byte pieces and deflates them
// concurrently at level 6; pieces come back in order.
std::vector<DeflatePiece> deflate_parallel(const std::vector<uint8_t>& filtered);

// Adler-32 of a || b given adler(a), adler(b) and len(b).
uint32_t adler32_join(uint32_t a1, uint32_t a2, std::size_t len2);

// The complete zlib stream (78 9C, pieces, combined Adler-32) of an RGBA frame.
std::vector<uint8_t> frame_zlib(const uint8_t* rgba, std::size_t stride, uint32_t height);

// round(dpi / 0.0254), half away from zero, clamped to u32.
uint32_t pixels_per_metre(double dpi);

// A still PNG with IHDR, pHYs, IDAT(s), IEND. Throws ValueError with the
// check_frame_len message when len does not match.
std::vector<uint8_t> encode_png(const uint8_t* rgba, std::size_t len, uint32_t width, uint32_t height,
                                uint32_t pixels_per_metre);

// For images embedded in SVG: signature, IHDR, IDAT(s), IEND and no other chunk,
// straight-alpha RGBA8 as given. Throws InternalError "png header: ..." for a zero
// width or height and "png data: ..." when len is not width*height*4.
std::vector<uint8_t> encode_png_plain(const uint8_t* rgba, std::size_t len, uint32_t width, uint32_t height);

}  // namespace quillmar::codec
