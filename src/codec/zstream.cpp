#include "codec/zstream.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <vector>

#include "codec/deflate.hpp"
#include "codec/png.hpp"
#include "core/parallel.hpp"

namespace quillmar::codec {

namespace {

struct Piece {
    std::vector<uint8_t> data;  // raw deflate; sync-flush ending unless last
    std::size_t used = 0;
    std::size_t len = 0;  // uncompressed
    uint32_t adler = 1;
};

// Fine blocks: stretch length, the lighter level used for them, and the
// length of the sample that decides.
constexpr std::size_t FINE_BLOCK = std::size_t(1) << 14;
constexpr int FINE_LEVEL = 5;
constexpr std::size_t FINE_SAMPLE = 2 * FINE_BLOCK;

// The header's FLEVEL hint as zlib writes it for each level.
uint8_t header_second_byte(int level) {
    const unsigned flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    const unsigned cmf = 0x78, flg = flevel << 6;
    return uint8_t(flg + (31 - (cmf * 256 + flg) % 31));
}

void put_be32(std::string& out, uint32_t v) {
    out.push_back(char(v >> 24));
    out.push_back(char(v >> 16));
    out.push_back(char(v >> 8));
    out.push_back(char(v));
}

}  // namespace

std::string zlib_stream(std::string_view data, int level, std::size_t piece, bool fine_blocks, bool try_zlib) {
    level = std::clamp(level, 1, 9);
    piece = std::max<std::size_t>(piece, std::size_t(1) << 16);
    const auto* src = reinterpret_cast<const uint8_t*>(data.data());
    const std::size_t len = data.size();
    const std::size_t n = std::max<std::size_t>(1, (len + piece - 1) / piece);
    std::vector<Piece> pieces(n);
    auto one = [&](std::size_t i) {
        const std::size_t off = std::min(len, i * piece);
        const std::size_t m = std::min(piece, len - off);
        Piece& p = pieces[i];
        p.len = m;
        p.adler = libdeflate_adler32(1, src + off, m);
        const bool last = i + 1 == n;
        if (fine_blocks && n > 1 && level > FINE_LEVEL && m > FINE_SAMPLE) {
            // Dense text without repetition (the numbers of a long line)
            // compresses better with Huffman codes fitted to each stretch of
            // FINE_BLOCK bytes than with libdeflate's own choice of blocks,
            // enough to pay for a lighter match search; text that repeats
            // within the window loses by being cut. The piece's first
            // FINE_SAMPLE bytes, compressed both ways, decide.
            PieceDeflater& fine = thread_deflater(FINE_LEVEL);
            thread_local std::vector<uint8_t> part;
            auto stretches = [&](std::size_t from, std::size_t to) {
                for (std::size_t at = from; at < to; at += FINE_BLOCK) {
                    const std::size_t k = std::min(FINE_BLOCK, to - at);
                    const std::size_t used = fine.compress(src + off + at, k, last && at + k == m, part);
                    p.data.insert(p.data.end(), part.begin(), part.begin() + std::ptrdiff_t(used));
                }
            };
            p.data.clear();
            stretches(0, FINE_SAMPLE);
            if (p.data.size() < thread_deflater(level).compress(src + off, FINE_SAMPLE, false, part)) {
                stretches(FINE_SAMPLE, m);
                p.used = p.data.size();
                return;
            }
        }
        PieceDeflater& d = thread_deflater(level);
        p.used = d.compress(src + off, m, last, p.data);
        // On long-period repetition (synthetic images, flat masks) zlib's
        // deeper match search can beat libdeflate by several per cent; a
        // one-piece stream that compresses that well also tries zlib and keeps
        // the smaller. The extra work is bounded by the piece size.
        if (try_zlib && n == 1 && p.used < m / 4) {
            std::vector<uint8_t> alt;
            const std::size_t z = PieceDeflater::compress_zlib(src + off, m, last, alt, level);
            if (z < p.used) {
                p.data.swap(alt);
                p.used = z;
            }
        }
    };
    if (n == 1) one(0);
    else core::parallel_for(n, one);

    std::size_t total = 6;
    for (const Piece& p : pieces) total += p.used;
    std::string out;
    out.reserve(total);
    out.push_back(char(0x78));
    out.push_back(char(header_second_byte(level)));
    uint32_t adler = 1;
    for (Piece& p : pieces) {
        out.append(reinterpret_cast<const char*>(p.data.data()), p.used);
        adler = adler32_join(adler, p.adler, p.len);
        std::vector<uint8_t>().swap(p.data);
    }
    put_be32(out, adler);
    return out;
}

}  // namespace quillmar::codec
