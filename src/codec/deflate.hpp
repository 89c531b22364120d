// Raw deflate of one piece of a zlib stream (level 6 unless asked otherwise). libdeflate does the
// compressing (about twice as fast as zlib at the same level, and smaller);
// it has no sync flush, so a piece that other pieces follow has its final block
// re-marked as non-final and an empty stored block appended, which is the exact
// ending a sync flush gives. Should its output ever fail to parse, the piece is
// compressed again by zlib with a real sync flush.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct libdeflate_compressor;

namespace quillmar::codec {

class PieceDeflater {
public:
    explicit PieceDeflater(int level = 6);
    ~PieceDeflater();
    PieceDeflater(const PieceDeflater&) = delete;
    PieceDeflater& operator=(const PieceDeflater&) = delete;

    // Writes the raw deflate of src[0, len) to the start of `out` (grown as
    // needed, never shrunk) and returns its length. It ends with the final block
    // when `last`, else byte-aligned after an empty stored block, so the next
    // piece can follow directly.
    std::size_t compress(const uint8_t* src, std::size_t len, bool last, std::vector<uint8_t>& out);
    // The same with zlib alone (the fallback path).
    static std::size_t compress_zlib(const uint8_t* src, std::size_t len, bool last, std::vector<uint8_t>& out,
                                     int level = 6);

private:
    libdeflate_compressor* ld_ = nullptr;
    int level_ = 6;
};

// This thread's compressor for `level` (1 to 9), made on first use and kept for
// the thread's life: a compressor's tables are large, and making them anew for
// every piece or call costs more in page faults than small pieces take.
PieceDeflater& thread_deflater(int level = 6);

// Checks that data[0, size) is one complete raw-deflate stream whose blocks
// decode to exactly `uncompressed` bytes, ends with its final block and has only
// zero padding after it; then rewrites it to end like a sync flush (final block
// re-marked as non-final, empty stored block 00 00 FF FF appended) and returns
// the new size. Returns 0, leaving data alone, when anything does not check out.
// `data` must have room for size + 5 bytes.
std::size_t end_as_sync_flush(uint8_t* data, std::size_t size, std::size_t uncompressed);

}  // namespace quillmar::codec
