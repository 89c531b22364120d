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
// With `fine_blocks`, in a stream longer than one piece, a piece of text dense
// with numbers that do not repeat (the path operators of a long line) is
// written as 16 KiB stretches, each with its own Huffman codes, at level 5:
// for such text that is both smaller and quicker than level 6 with longer
// blocks. A sample of the piece, compressed both ways, decides, so the way a
// piece goes depends on its bytes alone.
// With `try_zlib`, a stream of one piece that compresses to under a quarter is
// also compressed by zlib, and the smaller kept: zlib's deeper match search can
// win on long-period repetition (synthetic images, flat masks), rarely on text.
std::string zlib_stream(std::string_view data, int level = 6, std::size_t piece = ZSTREAM_PIECE,
                        bool fine_blocks = false, bool try_zlib = true);

}  // namespace quillmar::codec
