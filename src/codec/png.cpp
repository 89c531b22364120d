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
// 32-bit sums are safe for spans of up to 2^24 bytes. BPP is the distance to
// the byte of the pixel on the left.
template <int BPP>
QM_WIDE_CLONES void score_span(const uint8_t* __restrict r, const uint8_t* __restrict p, std::size_t x0, std::size_t x1,
                uint64_t s[5]) {
    uint32_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
    for (std::size_t x = x0; x < x1; ++x) {
        uint8_t v = r[x], a = r[x - BPP], b = p[x], c = p[x - BPP];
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
// left (x >= BPP): there Sub, Up, Average and Paeth all give zeros.
template <int BPP>
inline bool flat_block(const uint8_t* r, const uint8_t* p, std::size_t x) {
    uint64_t diff = 0;
    for (std::size_t i = 0; i < 64; i += 8) {
        uint64_t a, b, c;
        std::memcpy(&a, r + x + i, 8);
        std::memcpy(&b, p + x + i, 8);
        std::memcpy(&c, r + x + i - BPP, 8);
        diff |= (a ^ b) | (a ^ c);
    }
    return diff == 0;
}

constexpr std::size_t FLAT_BLOCK = 64;

template <int BPP>
void score_range(const uint8_t* r, const uint8_t* p, std::size_t x0, std::size_t x1, uint64_t s[5]) {
    constexpr std::size_t SPAN = std::size_t(1) << 24;
    for (std::size_t x = x0; x < x1; x += SPAN) score_span<BPP>(r, p, x, std::min(x1, x + SPAN), s);
}

// Scores of the five filters for one row, computed without materialising them.
template <int BPP>
uint8_t choose_filter(const uint8_t* r, const uint8_t* p, std::size_t stride) {
    // A row equal to its prior scores 0 with Up; only an all-zero row (None and
    // Sub then score 0 too, and win the tie) chooses otherwise.
    if (std::memcmp(r, p, stride) == 0) {
        for (std::size_t x = 0; x < stride; ++x)
            if (r[x]) return 2;
        return 0;
    }
    uint64_t s[5] = {0, 0, 0, 0, 0};
    std::size_t head = std::min<std::size_t>(BPP, stride);
    for (std::size_t x = 0; x < head; ++x) {
        uint8_t v = r[x], b = p[x];
        s[0] += mag(v);
        s[1] += mag(v);
        s[2] += mag(uint8_t(v - b));
        s[3] += mag(uint8_t(v - (b >> 1)));
        s[4] += mag(uint8_t(v - b));  // Paeth with a = c = 0 predicts b
    }
    // Flat stretches (plain background, solid fills) only add to None's score,
    // the cost of their bytes; the rest is scored in full.
    std::size_t pending = head;
    std::size_t x = head;
    for (; x + FLAT_BLOCK <= stride; x += FLAT_BLOCK) {
        if (!flat_block<BPP>(r, p, x)) continue;
        if (pending < x) score_range<BPP>(r, p, pending, x, s);
        if constexpr (BPP == 4) {
            // 16 repeats of one pixel.
            s[0] += 16u * (mag(r[x]) + mag(r[x + 1]) + mag(r[x + 2]) + mag(r[x + 3]));
        } else {
            for (std::size_t i = 0; i < FLAT_BLOCK; ++i) s[0] += mag(r[x + i]);
        }
        pending = x + FLAT_BLOCK;
    }
    if (pending < stride) score_range<BPP>(r, p, pending, stride, s);
    uint8_t best = 0;
    for (uint8_t k = 1; k < 5; ++k)
        if (s[k] < s[best]) best = k;
    return best;
}

template <int BPP>
QM_WIDE_CLONES void apply_filter_bpp(uint8_t type, const uint8_t* __restrict r, const uint8_t* __restrict p,
                                     uint8_t* __restrict out, std::size_t stride) {
    std::size_t head = std::min<std::size_t>(BPP, stride);
    switch (type) {
        case 0: std::memcpy(out, r, stride); break;
        case 1:
            std::memcpy(out, r, head);
            for (std::size_t x = head; x < stride; ++x) out[x] = uint8_t(r[x] - r[x - BPP]);
            break;
        case 2:
            for (std::size_t x = 0; x < stride; ++x) out[x] = uint8_t(r[x] - p[x]);
            break;
        case 3:
            for (std::size_t x = 0; x < head; ++x) out[x] = uint8_t(r[x] - (p[x] >> 1));
            for (std::size_t x = head; x < stride; ++x)
                out[x] = uint8_t(r[x] - uint8_t((unsigned(r[x - BPP]) + p[x]) >> 1));
            break;
        case 4:
            for (std::size_t x = 0; x < head; ++x) out[x] = uint8_t(r[x] - p[x]);
            for (std::size_t x = head; x < stride; ++x) out[x] = uint8_t(r[x] - paeth(r[x - BPP], p[x], p[x - BPP]));
            break;
        default: throw core::InternalError("unknown PNG filter type");
    }
}

template <int BPP>
void filter_rows_bpp(const uint8_t* data, std::size_t stride, uint32_t height, uint8_t* out) {
    const std::size_t line = stride + 1;
    std::vector<uint8_t> zeros(stride, 0);
    // Tasks of whole rows, about 64 KiB each, so tiny rows don't drown in overhead.
    const std::size_t rows_per_task = std::max<std::size_t>(1, (std::size_t(1) << 16) / line);
    const std::size_t tasks = (height + rows_per_task - 1) / rows_per_task;
    core::parallel_for(tasks, [&](std::size_t t) {
        std::size_t y0 = t * rows_per_task;
        std::size_t y1 = std::min<std::size_t>(height, y0 + rows_per_task);
        for (std::size_t y = y0; y < y1; ++y) {
            const uint8_t* r = data + y * stride;
            const uint8_t* p = y == 0 ? zeros.data() : r - stride;
            uint8_t* o = out + y * line;
            uint8_t f = choose_filter<BPP>(r, p, stride);
            o[0] = f;
            apply_filter_bpp<BPP>(f, r, p, o + 1, stride);
        }
    });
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

void apply_filter(uint8_t type, const uint8_t* r, const uint8_t* p, uint8_t* out, std::size_t stride) {
    apply_filter_bpp<4>(type, r, p, out, stride);
}

std::vector<uint8_t> filter_scanlines(const uint8_t* rgba, std::size_t stride, uint32_t height) {
    std::vector<uint8_t> out((stride + 1) * height);
    if (height == 0) return out;
    filter_rows_bpp<4>(rgba, stride, height, out.data());
    return out;
}

std::vector<uint8_t> filter_rows(const uint8_t* data, std::size_t stride, uint32_t height, unsigned bpp) {
    std::vector<uint8_t> out((stride + 1) * height);
    if (height == 0) return out;
    switch (bpp) {
        case 1: filter_rows_bpp<1>(data, stride, height, out.data()); break;
        case 3: filter_rows_bpp<3>(data, stride, height, out.data()); break;
        case 4: filter_rows_bpp<4>(data, stride, height, out.data()); break;
        default: throw core::InternalError("row filters take 1, 3 or 4 bytes per pixel");
    }
    return out;
}

namespace {

// Scratch buffers of a piece compressor, reused for the pieces of one call
// (the compressor itself is the running thread's).
struct Deflater {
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

// Pieces of blank rows: filtered, such rows are a filter byte and zeros, on
// which a level-6 match finder spends most of a blank page's export time. A
// piece whose bytes are nearly all zero is written here instead as one block
// of fixed shape: zero runs become literal 0 and distance-1 matches of 258,
// other bytes literals. It decodes to the same bytes and is about as small.
class SparseBlock {
public:
    // At most this share of nonzero bytes (and pieces this long) take the block.
    static constexpr std::size_t MIN_LEN = 4096, ZERO_SHARE = 512;

    static bool suits(const uint8_t* src, std::size_t len) {
        if (len < MIN_LEN) return false;
        const std::size_t limit = len / ZERO_SHARE;
        std::size_t nonzero = 0, i = 0;
        for (; i + 8 <= len; i += 8) {
            uint64_t w;
            std::memcpy(&w, src + i, 8);
            if (!w) continue;
            for (int b = 0; b < 8; ++b) nonzero += src[i + b] != 0;
            if (nonzero > limit) return false;
        }
        for (; i < len; ++i) nonzero += src[i] != 0;
        return nonzero <= limit;
    }

    // Writes the raw deflate of src to out and returns its length: one dynamic
    // block, final when `last`, else followed by an empty stored block.
    static std::size_t write(const uint8_t* src, std::size_t len, bool last, std::vector<uint8_t>& out) {
        const Tables& t = tables();
        const std::size_t room = 512 + len / 16;  // ample: nonzero bytes are rare here
        if (out.size() < room) out.resize(room);
        Bits w(out.data());
        w.put(last ? 1 : 0, 1);
        w.put(2, 2);  // dynamic Huffman codes
        w.put(LITLEN - 257, 5);
        w.put(DIST - 1, 5);
        w.put(CL_ORDER_USED - 4, 4);
        for (int i = 0; i < CL_ORDER_USED; ++i) w.put(t.cl_len[CL_ORDER[i]], 3);
        for (int sym = 0; sym < LITLEN; ++sym) w.code(t.cl_code[t.len[sym]], t.cl_len[t.len[sym]]);
        for (int sym = 0; sym < DIST; ++sym) w.code(t.cl_code[1], t.cl_len[1]);
        std::size_t i = 0;
        while (i < len) {
            if (src[i]) {
                w.code(t.code[src[i]], t.len[src[i]]);
                ++i;
                continue;
            }
            std::size_t run = zero_run(src, i, len);
            i += run;
            w.code(t.code[0], t.len[0]);  // the first zero, which the matches then repeat
            --run;
            for (; run >= 258; run -= 258) {
                w.code(t.code[285], t.len[285]);
                w.code(0, 1);  // distance 1
                w.flush_some();
            }
            if (run >= 3) {
                int code = 284;
                while (LEN_BASE[code - 257] > run) --code;
                w.code(t.code[code], t.len[code]);
                w.put(uint32_t(run - LEN_BASE[code - 257]), LEN_EXTRA[code - 257]);
                w.code(0, 1);
            } else {
                for (; run; --run) w.code(t.code[0], t.len[0]);
            }
            w.flush_some();
        }
        w.code(t.code[256], t.len[256]);
        if (!last) w.put(0, 3);  // an empty stored block ends the piece like a sync flush
        std::size_t n = w.finish();
        if (!last) {
            static const uint8_t stored[4] = {0x00, 0x00, 0xFF, 0xFF};
            std::memcpy(out.data() + n, stored, 4);
            n += 4;
        }
        return n;
    }

private:
    static constexpr int LITLEN = 286, DIST = 2, CL_ORDER_USED = 18;
    static constexpr int CL_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    static constexpr uint16_t LEN_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                              31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static constexpr uint8_t LEN_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

    // Code lengths: a 258-long match 1 bit, literal 0 2 bits, everything else
    // 10 or 11 bits (a complete code); both distance codes 1 bit. Their own
    // lengths (1, 2, 10, 11) are sent with 2-bit codes.
    struct Tables {
        uint8_t len[LITLEN];
        uint16_t code[LITLEN];
        uint8_t cl_len[19] = {};
        uint16_t cl_code[19] = {};
        Tables() {
            for (int sym = 0; sym < LITLEN; ++sym) len[sym] = sym == 285 ? 1 : sym == 0 ? 2 : sym <= 228 ? 10 : 11;
            canonical(len, code, LITLEN);
            cl_len[1] = cl_len[2] = cl_len[10] = cl_len[11] = 2;
            canonical(cl_len, cl_code, 19);
        }
        static void canonical(const uint8_t* lens, uint16_t* codes, int n) {
            int count[16] = {}, next[16] = {};
            for (int i = 0; i < n; ++i) ++count[lens[i]];
            count[0] = 0;
            for (int bits = 1, c = 0; bits < 16; ++bits) next[bits] = c = (c + count[bits - 1]) << 1;
            for (int i = 0; i < n; ++i)
                if (lens[i]) codes[i] = uint16_t(next[lens[i]]++);
        }
    };
    static const Tables& tables() {
        static const Tables t;
        return t;
    }

    static std::size_t zero_run(const uint8_t* src, std::size_t i, std::size_t len) {
        const std::size_t start = i;
        while (i + 8 <= len) {
            uint64_t w;
            std::memcpy(&w, src + i, 8);
            if (w) return i - start + std::size_t(__builtin_ctzll(w) / 8);
            i += 8;
        }
        while (i < len && !src[i]) ++i;
        return i - start;
    }

    // Deflate's bit order: fields from their low bit, Huffman codes from their high bit.
    class Bits {
    public:
        explicit Bits(uint8_t* out) : out_(out) {}
        void put(uint32_t v, int n) {
            acc_ |= uint64_t(v) << fill_;
            fill_ += n;
            if (fill_ >= 32) flush_some();
        }
        void code(uint32_t c, int n) {
            uint32_t r = 0;
            for (int k = 0; k < n; ++k) r |= ((c >> k) & 1u) << (n - 1 - k);
            put(r, n);
        }
        void flush_some() {
            while (fill_ >= 8) {
                out_[pos_++] = uint8_t(acc_);
                acc_ >>= 8;
                fill_ -= 8;
            }
        }
        std::size_t finish() {
            flush_some();
            if (fill_ > 0) out_[pos_++] = uint8_t(acc_);
            acc_ = 0, fill_ = 0;
            return pos_;
        }

    private:
        uint8_t* out_;
        std::size_t pos_ = 0;
        uint64_t acc_ = 0;
        int fill_ = 0;
    };
};

void deflate_piece(Deflater& d, const uint8_t* src, std::size_t len, bool last, DeflatePiece& piece) {
    piece.len = len;
    piece.adler = libdeflate_adler32(1, src, len);
    const std::size_t used = SparseBlock::suits(src, len) ? SparseBlock::write(src, len, last, d.out)
                                                          : thread_deflater().compress(src, len, last, d.out);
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
    const uint8_t f = choose_filter<4>(r, p, stride);
    o[0] = f;
    apply_filter_bpp<4>(f, r, p, o + 1, stride);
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
