#include "codec/png.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "codec/deflate.hpp"
#include "core/errors.hpp"
#include "core/parallel.hpp"

namespace quillmar::codec {

namespace {

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    out.insert(out.end(), b, b + 4);
}

void put_u32_at(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

std::string u128_text(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v) {
        s.push_back(char('0' + int(v % 10)));
        v /= 10;
    }
    std::reverse(s.begin(), s.end());
    return s;
}

// CRC-32 as zlib's crc32 computes it (start value 0), carry-less multiplied.
uint32_t crc_update(uint32_t crc, const uint8_t* p, std::size_t n) { return libdeflate_crc32(crc, p, n); }

inline uint32_t mag(uint8_t v) { return v < 128 ? v : 256u - v; }

// The Paeth predictor, written branch-free in 16-bit lanes for vectorisation.
inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    int16_t pa = int16_t(int16_t(b) - int16_t(c));  // |p - a| = |b - c|
    pa = pa < 0 ? int16_t(-pa) : pa;
    int16_t pb = int16_t(int16_t(a) - int16_t(c));  // |p - b| = |a - c|
    pb = pb < 0 ? int16_t(-pb) : pb;
    int16_t pc = int16_t(int16_t(a) + int16_t(b) - 2 * int16_t(c));  // |p - c|
    pc = pc < 0 ? int16_t(-pc) : pc;
    return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

// Wider vector clones where the processor has them (x86-64 only; elsewhere one body).
#if defined(__x86_64__) && defined(__GNUC__)
#define QM_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QM_WIDE_CLONES
#endif

// |b| of a byte read as signed: the cost of one filtered byte.
inline uint8_t cost(uint8_t v) {
    int8_t s = int8_t(v);
    return uint8_t(s < 0 ? -s : s);
}

// Branch-free 16-bit body so the compiler can vectorise it with wide lanes;
// 32-bit sums are safe for spans of up to 2^24 bytes.
QM_WIDE_CLONES void score_span(const uint8_t* __restrict r, const uint8_t* __restrict p, std::size_t x0, std::size_t x1,
                uint64_t s[5]) {
    uint32_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
    for (std::size_t x = x0; x < x1; ++x) {
        uint8_t v = r[x], a = r[x - 4], b = p[x], c = p[x - 4];
        uint8_t pred = paeth(a, b, c);
        uint8_t avg = uint8_t((a & b) + ((a ^ b) >> 1));  // floor((a + b) / 2) without overflow
        t0 += cost(v);
        t1 += cost(uint8_t(v - a));
        t2 += cost(uint8_t(v - b));
        t3 += cost(uint8_t(v - avg));
        t4 += cost(uint8_t(v - pred));
    }
    s[0] += t0, s[1] += t1, s[2] += t2, s[3] += t3, s[4] += t4;
}

// True when r[x, x + 64) equals the prior row there and repeats the pixel to its
// left (x >= 4): there Sub, Up, Average and Paeth all give zeros.
inline bool flat_block(const uint8_t* r, const uint8_t* p, std::size_t x) {
    uint64_t diff = 0;
    for (std::size_t i = 0; i < 64; i += 8) {
        uint64_t a, b, c;
        std::memcpy(&a, r + x + i, 8);
        std::memcpy(&b, p + x + i, 8);
        std::memcpy(&c, r + x + i - 4, 8);
        diff |= (a ^ b) | (a ^ c);
    }
    return diff == 0;
}

constexpr std::size_t FLAT_BLOCK = 64;

void score_range(const uint8_t* r, const uint8_t* p, std::size_t x0, std::size_t x1, uint64_t s[5]) {
    constexpr std::size_t SPAN = std::size_t(1) << 24;
    for (std::size_t x = x0; x < x1; x += SPAN) score_span(r, p, x, std::min(x1, x + SPAN), s);
}

// Scores of the five filters for one row, computed without materialising them.
uint8_t choose_filter(const uint8_t* r, const uint8_t* p, std::size_t stride) {
    // A row equal to its prior scores 0 with Up; only an all-zero row (None and
    // Sub then score 0 too, and win the tie) chooses otherwise.
    if (std::memcmp(r, p, stride) == 0) {
        for (std::size_t x = 0; x < stride; ++x)
            if (r[x]) return 2;
        return 0;
    }
    uint64_t s[5] = {0, 0, 0, 0, 0};
    std::size_t head = std::min<std::size_t>(4, stride);
    for (std::size_t x = 0; x < head; ++x) {
        uint8_t v = r[x], b = p[x];
        s[0] += mag(v);
        s[1] += mag(v);
        s[2] += mag(uint8_t(v - b));
        s[3] += mag(uint8_t(v - (b >> 1)));
        s[4] += mag(uint8_t(v - b));  // Paeth with a = c = 0 predicts b
    }
    // Flat stretches (plain background, solid fills) only add to None's score,
    // 16 times the cost of their repeating pixel; the rest is scored in full.
    std::size_t pending = head;
    std::size_t x = head;
    for (; x + FLAT_BLOCK <= stride; x += FLAT_BLOCK) {
        if (!flat_block(r, p, x)) continue;
        if (pending < x) score_range(r, p, pending, x, s);
        s[0] += 16u * (mag(r[x]) + mag(r[x + 1]) + mag(r[x + 2]) + mag(r[x + 3]));
        pending = x + FLAT_BLOCK;
    }
    if (pending < stride) score_range(r, p, pending, stride, s);
    uint8_t best = 0;
    for (uint8_t k = 1; k < 5; ++k)
        if (s[k] < s[best]) best = k;
    return best;
}

}  // namespace

void write_chunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data, std::size_t n) {
    put_u32(out, uint32_t(n));
    const uint8_t* t = reinterpret_cast<const uint8_t*>(type);
    out.insert(out.end(), t, t + 4);
    if (n) out.insert(out.end(), data, data + n);
    uint32_t crc = crc_update(0, t, 4);
    if (n) crc = crc_update(crc, data, n);
    put_u32(out, crc);
}

void write_ihdr(std::vector<uint8_t>& out, uint32_t width, uint32_t height) {
    uint8_t d[13] = {};
    put_u32_at(d, width);
    put_u32_at(d + 4, height);
    d[8] = 8;  // bit depth
    d[9] = 6;  // RGBA
    write_chunk(out, "IHDR", d, sizeof d);
}

void write_phys(std::vector<uint8_t>& out, uint32_t ppm) {
    uint8_t d[9];
    put_u32_at(d, ppm);
    put_u32_at(d + 4, ppm);
    d[8] = 1;  // metre
    write_chunk(out, "pHYs", d, sizeof d);
}

void write_idat(std::vector<uint8_t>& out, const std::vector<uint8_t>& zlib) {
    std::size_t off = 0;
    do {
        std::size_t n = std::min(MAX_CHUNK_DATA, zlib.size() - off);
        write_chunk(out, "IDAT", zlib.data() + off, n);
        off += n;
    } while (off < zlib.size());
}

std::optional<std::string> check_frame_len(std::size_t len, std::size_t stride, uint32_t width, uint32_t height,
                                           const std::string& label) {
    unsigned __int128 want = static_cast<unsigned __int128>(stride) * height;
    if (want == len) return std::nullopt;
    return label + " is " + std::to_string(len) + " bytes, expected " + u128_text(want) + " for " +
           std::to_string(width) + " x " + std::to_string(height);
}

QM_WIDE_CLONES void apply_filter(uint8_t type, const uint8_t* __restrict r, const uint8_t* __restrict p,
                                 uint8_t* __restrict out, std::size_t stride) {
    std::size_t head = std::min<std::size_t>(4, stride);
    switch (type) {
        case 0: std::memcpy(out, r, stride); break;
        case 1:
            std::memcpy(out, r, head);
            for (std::size_t x = head; x < stride; ++x) out[x] = uint8_t(r[x] - r[x - 4]);
            break;
        case 2:
            for (std::size_t x = 0; x < stride; ++x) out[x] = uint8_t(r[x] - p[x]);
            break;
        case 3:
            for (std::size_t x = 0; x < head; ++x) out[x] = uint8_t(r[x] - (p[x] >> 1));
            for (std::size_t x = head; x < stride; ++x)
                out[x] = uint8_t(r[x] - uint8_t((unsigned(r[x - 4]) + p[x]) >> 1));
            break;
        case 4:
            for (std::size_t x = 0; x < head; ++x) out[x] = uint8_t(r[x] - p[x]);
            for (std::size_t x = head; x < stride; ++x) out[x] = uint8_t(r[x] - paeth(r[x - 4], p[x], p[x - 4]));
            break;
        default: throw core::InternalError("unknown PNG filter type");
    }
}

std::vector<uint8_t> filter_scanlines(const uint8_t* rgba, std::size_t stride, uint32_t height) {
    const std::size_t line = stride + 1;
    std::vector<uint8_t> out(line * height);
    if (height == 0) return out;
    std::vector<uint8_t> zeros(stride, 0);
    // Tasks of whole rows, about 64 KiB each, so tiny rows don't drown in overhead.
    const std::size_t rows_per_task = std::max<std::size_t>(1, (std::size_t(1) << 16) / line);
    const std::size_t tasks = (height + rows_per_task - 1) / rows_per_task;
    core::parallel_for(tasks, [&](std::size_t t) {
        std::size_t y0 = t * rows_per_task;
        std::size_t y1 = std::min<std::size_t>(height, y0 + rows_per_task);
        for (std::size_t y = y0; y < y1; ++y) {
            const uint8_t* r = rgba + y * stride;
            const uint8_t* p = y == 0 ? zeros.data() : r - stride;
            uint8_t* o = out.data() + y * line;
            uint8_t f = choose_filter(r, p, stride);
            o[0] = f;
            apply_filter(f, r, p, o + 1, stride);
        }
    });
    return out;
}

namespace {

// A piece compressor with its scratch buffers, reused for the pieces of one call.
struct Deflater {
    PieceDeflater deflater;
    std::vector<uint8_t> out;   // compressed bytes of the piece being made
    std::vector<uint8_t> rows;  // filtered rows of the piece being made
};

// Hands each task a free Deflater; all are dropped with the pool at the end of the call.
class DeflaterPool {
public:
    std::unique_ptr<Deflater> take() {
        {
            std::lock_guard<std::mutex> g(m_);
            if (!free_.empty()) {
                auto d = std::move(free_.back());
                free_.pop_back();
                return d;
            }
        }
        return std::make_unique<Deflater>();
    }
    void give(std::unique_ptr<Deflater> d) {
        std::lock_guard<std::mutex> g(m_);
        free_.push_back(std::move(d));
    }

private:
    std::mutex m_;
    std::vector<std::unique_ptr<Deflater>> free_;
};

void deflate_piece(Deflater& d, const uint8_t* src, std::size_t len, bool last, DeflatePiece& piece) {
    piece.len = len;
    piece.adler = libdeflate_adler32(1, src, len);
    const std::size_t used = d.deflater.compress(src, len, last, d.out);
    piece.data.assign(d.out.begin(), d.out.begin() + std::ptrdiff_t(used));
    piece.crc = crc_update(0, piece.data.data(), piece.data.size());
}

std::size_t piece_count(std::size_t len) { return std::max<std::size_t>(1, (len + DEFLATE_PIECE - 1) / DEFLATE_PIECE); }

// Rows up to this long are filtered inside the piece tasks (a piece then
// refilters at most two rows it shares with its neighbours); longer rows are
// filtered into a whole filtered image first.
constexpr std::size_t FUSED_MAX_LINE = DEFLATE_PIECE / 8;

void filter_row(const uint8_t* rgba, std::size_t stride, std::size_t y, const uint8_t* zeros, uint8_t* o) {
    const uint8_t* r = rgba + y * stride;
    const uint8_t* p = y == 0 ? zeros : r - stride;
    const uint8_t f = choose_filter(r, p, stride);
    o[0] = f;
    apply_filter(f, r, p, o + 1, stride);
}

// Filters and deflates an RGBA frame. Each piece task filters the rows its
// piece covers into its own scratch, so the filtered image never exists whole.
std::vector<DeflatePiece> compress_frame(const uint8_t* rgba, std::size_t stride, uint32_t height) {
    const std::size_t line = stride + 1;
    if (line > FUSED_MAX_LINE) return deflate_parallel(filter_scanlines(rgba, stride, height));
    const std::size_t total = line * height;
    const std::size_t n = piece_count(total);
    std::vector<DeflatePiece> pieces(n);
    const std::vector<uint8_t> zeros(stride, 0);
    DeflaterPool pool;
    core::parallel_for(n, [&](std::size_t i) {
        std::unique_ptr<Deflater> d = pool.take();
        const std::size_t off = std::min(total, i * DEFLATE_PIECE);
        const std::size_t m = std::min(DEFLATE_PIECE, total - off);
        const uint8_t* src = nullptr;
        if (m > 0) {
            const std::size_t y0 = off / line, y1 = (off + m - 1) / line;
            d->rows.resize((y1 - y0 + 1) * line);
            for (std::size_t y = y0; y <= y1; ++y) filter_row(rgba, stride, y, zeros.data(), d->rows.data() + (y - y0) * line);
            src = d->rows.data() + (off - y0 * line);
        }
        deflate_piece(*d, src, m, i + 1 == n, pieces[i]);
        pool.give(std::move(d));
    });
    return pieces;
}

}  // namespace

std::vector<DeflatePiece> deflate_parallel(const std::vector<uint8_t>& filtered) {
    const std::size_t len = filtered.size();
    const std::size_t n = piece_count(len);
    std::vector<DeflatePiece> pieces(n);
    DeflaterPool pool;
    core::parallel_for(n, [&](std::size_t i) {
        std::unique_ptr<Deflater> d = pool.take();
        std::size_t off = std::min(len, i * DEFLATE_PIECE);
        std::size_t m = std::min(DEFLATE_PIECE, len - off);
        deflate_piece(*d, filtered.data() + off, m, i + 1 == n, pieces[i]);
        pool.give(std::move(d));
    });
    return pieces;
}

uint32_t adler32_join(uint32_t a1, uint32_t a2, std::size_t len2) {
    constexpr uint64_t M = 65521;
    uint64_t A1 = a1 & 0xffff, B1 = a1 >> 16, A2 = a2 & 0xffff, B2 = a2 >> 16;
    uint64_t n = len2 % M;
    uint64_t A = (A1 + A2 + M - 1) % M;
    uint64_t B = (B1 + B2 + n * A1 + M - n) % M;
    return uint32_t((B << 16) | A);
}

namespace {

uint32_t stream_adler(const std::vector<DeflatePiece>& pieces) {
    uint32_t adler = 1;
    for (const auto& p : pieces) adler = adler32_join(adler, p.adler, p.len);
    return adler;
}

std::vector<uint8_t> join_pieces(std::vector<DeflatePiece>& pieces) {
    std::size_t total = 6;
    for (const auto& p : pieces) total += p.data.size();
    std::vector<uint8_t> z;
    z.reserve(total);
    z.push_back(0x78);
    z.push_back(0x9C);
    const uint32_t adler = stream_adler(pieces);
    for (auto& p : pieces) {
        z.insert(z.end(), p.data.begin(), p.data.end());
        std::vector<uint8_t>().swap(p.data);
    }
    put_u32(z, adler);
    return z;
}

}  // namespace

std::vector<uint8_t> frame_zlib(const uint8_t* rgba, std::size_t stride, uint32_t height) {
    std::vector<DeflatePiece> pieces = compress_frame(rgba, stride, height);
    return join_pieces(pieces);
}

uint32_t pixels_per_metre(double dpi) {
    double v = std::round(dpi / 0.0254);
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return uint32_t(v);
}

namespace {

std::vector<uint8_t> assemble(const uint8_t* rgba, uint32_t width, uint32_t height, const uint32_t* ppm) {
    std::vector<DeflatePiece> pieces = compress_frame(rgba, std::size_t(width) * 4, height);
    std::size_t zlen = 6;
    for (const auto& p : pieces) zlen += p.data.size();
    std::vector<uint8_t> out(PNG_SIGNATURE, PNG_SIGNATURE + 8);
    if (zlen > MAX_CHUNK_DATA) {
        std::vector<uint8_t> z = join_pieces(pieces);
        out.reserve(z.size() + 8 + 25 + 21 + 12 * (1 + z.size() / MAX_CHUNK_DATA) + 12);
        write_ihdr(out, width, height);
        if (ppm) write_phys(out, *ppm);
        write_idat(out, z);
        write_chunk(out, "IEND", nullptr, 0);
        return out;
    }
    // One IDAT written straight from the pieces; its CRC joins the pieces' own.
    out.reserve(8 + 25 + 21 + 12 + zlen + 12);
    write_ihdr(out, width, height);
    if (ppm) write_phys(out, *ppm);
    put_u32(out, uint32_t(zlen));
    static const uint8_t head[6] = {'I', 'D', 'A', 'T', 0x78, 0x9C};
    out.insert(out.end(), head, head + 6);
    uLong crc = crc_update(0, head, 6);
    for (auto& p : pieces) {
        out.insert(out.end(), p.data.begin(), p.data.end());
        crc = ::crc32_combine(crc, p.crc, z_off_t(p.data.size()));
        std::vector<uint8_t>().swap(p.data);
    }
    uint8_t tail[4];
    put_u32_at(tail, stream_adler(pieces));
    out.insert(out.end(), tail, tail + 4);
    crc = crc_update(uint32_t(crc), tail, 4);
    put_u32(out, uint32_t(crc));
    write_chunk(out, "IEND", nullptr, 0);
    return out;
}

}  // namespace

std::vector<uint8_t> encode_png(const uint8_t* rgba, std::size_t len, uint32_t width, uint32_t height,
                                uint32_t ppm) {
    if (auto e = check_frame_len(len, std::size_t(width) * 4, width, height, "pixel buffer")) throw core::ValueError(*e);
    return assemble(rgba, width, height, &ppm);
}

std::vector<uint8_t> encode_png_plain(const uint8_t* rgba, std::size_t len, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0)
        throw core::InternalError("png header: image width and height must be non-zero, got " +
                                  std::to_string(width) + " x " + std::to_string(height));
    if (auto e = check_frame_len(len, std::size_t(width) * 4, width, height, "pixel buffer"))
        throw core::InternalError("png data: " + *e);
    return assemble(rgba, width, height, nullptr);
}

}  // namespace quillmar::codec
