// One complete zlib stream (RFC 1950) of a byte buffer, as PDF's FlateDecode
// filter reads it. Large buffers are cut into pieces deflated concurrently on
// the worker pool and joined the way the PNG writer joins its pieces: every
// piece but the last ends byte-aligned like a sync flush, and the Adler-32 of
// the whole is combined from the pieces' own. Piece boundaries are fixed by
// the length alone, so the bytes never depend on the machine or on timing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmar::codec {

// Uncompressed bytes per concurrently deflated piece of a zlib stream.
inline constexpr std::size_t ZSTREAM_PIECE = std::size_t(1) << 20;

// The zlib stream of `data` at deflate level `level` (1 to 9), header 78 9C at
// the default level 6, cut into pieces of `piece` bytes (at least 64 KiB).
std::string zlib_stream(std::string_view data, int level = 6, std::size_t piece = ZSTREAM_PIECE);

}  // namespace quillmar::codec
