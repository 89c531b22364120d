#include "codec/deflate.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <cstring>
#include <new>

#include "core/errors.hpp"

namespace quillmar::codec {

namespace {

[[noreturn]] void deflate_failed() { throw core::InternalError("deflate of an in-memory buffer cannot fail"); }

// LSB-first bit reader. Bytes past the end read as zero; callers compare the
// consumed position with the size before trusting anything.
class Bits {
public:
    Bits(const uint8_t* p, std::size_t n) : p_(p), n_(n) {}

    // Leaves at least 56 bits in the buffer.
    void refill() {
        if (pos_ + 8 <= n_) {
            uint64_t v;
            std::memcpy(&v, p_ + pos_, 8);
            buf_ |= v << cnt_;  // little-endian hosts; see the check below
            pos_ += (63 - cnt_) >> 3;
            cnt_ |= 56;
            return;
        }
        while (cnt_ <= 56) {
            buf_ |= uint64_t(pos_ < n_ ? p_[pos_] : 0) << cnt_;
            ++pos_;
            cnt_ += 8;
        }
    }
    uint64_t peek() const { return buf_; }
    uint32_t take(unsigned n) {
        const uint32_t v = uint32_t(buf_ & ((uint64_t(1) << n) - 1));
        drop(n);
        return v;
    }
    void drop(unsigned n) {
        buf_ >>= n;
        cnt_ -= n;
    }
    // Bits consumed so far.
    uint64_t consumed() const { return uint64_t(pos_) * 8 - cnt_; }
    void align() { drop(cnt_ & 7); }
    void seek_byte(std::size_t b) {
        pos_ = b;
        buf_ = 0;
        cnt_ = 0;
    }
    // Far enough past the end that the stream cannot be valid.
    bool overrun() const { return pos_ > n_ + 16; }

private:
    const uint8_t* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
    uint64_t buf_ = 0;
    unsigned cnt_ = 0;
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the bit reader's 8-byte loads assume little-endian");

// Canonical Huffman code: a table for codes of up to FAST bits, canonical
// walking for longer ones (and for bit patterns no code uses).
struct Huffman {
    static constexpr unsigned FAST = 10;
    uint16_t fast[1u << FAST];  // symbol << 4 | length, 0 when not resolved here
    uint16_t count[16];
    uint16_t symbol[320];

    // For a literal/length code: how many whole literal codes (up to two) the
    // next RUN bits hold, and their bits, as count << 8 | bits; 0 when the first
    // code is no literal or is longer. Small, as a block's table is built anew.
    static constexpr unsigned RUN = 9;
    uint16_t run[1u << RUN];

    // Fills `run` from `fast`; call after build.
    void build_runs() {
        for (unsigned p = 0; p < (1u << RUN); ++p) {
            unsigned bits = 0, n = 0;
            while (n < 2) {
                // bits past the window read as zero: a code is taken only when it
                // lies wholly inside, and then the zeros are no part of it
                const unsigned e = fast[(p >> bits) & ((1u << FAST) - 1)];
                const unsigned len = e & 15;
                if (!len || (e >> 4) >= 256 || bits + len > RUN) break;
                bits += len;
                ++n;
            }
            run[p] = uint16_t(n << 8 | bits);
        }
    }

    // False for an over-subscribed code; incomplete codes are accepted and fail
    // only when an unused pattern is met.
    bool build(const uint8_t* lengths, unsigned n) {
        std::fill(std::begin(count), std::end(count), uint16_t(0));
        for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
        count[0] = 0;
        int left = 1;
        for (unsigned len = 1; len < 16; ++len) {
            left = left * 2 - count[len];
            if (left < 0) return false;
        }
        uint16_t offs[16];
        uint16_t next[16];
        offs[1] = 0;
        for (unsigned len = 1; len < 15; ++len) offs[len + 1] = uint16_t(offs[len] + count[len]);
        unsigned code = 0;
        for (unsigned len = 1; len < 16; ++len) {
            code = (code + count[len - 1]) << 1;
            next[len] = uint16_t(code);
        }
        std::fill(std::begin(fast), std::end(fast), uint16_t(0));
        for (unsigned s = 0; s < n; ++s) {
            const unsigned len = lengths[s];
            if (len == 0) continue;
            symbol[offs[len]++] = uint16_t(s);
            const unsigned c = next[len]++;
            if (len > FAST) continue;
            unsigned rev = 0;
            for (unsigned i = 0; i < len; ++i) rev |= ((c >> i) & 1u) << (len - 1 - i);
            for (unsigned i = rev; i < (1u << FAST); i += 1u << len) fast[i] = uint16_t(s << 4 | len);
        }
        return true;
    }

    // The next symbol, or -1 for a pattern the code does not use. The reader
    // must hold at least 15 bits.
    int decode(Bits& br) const {
        const uint64_t bits = br.peek();
        const unsigned e = fast[bits & ((1u << FAST) - 1)];
        if (e & 15) {
            br.drop(e & 15);
            return int(e >> 4);
        }
        int code = 0, first = 0, index = 0;
        for (unsigned len = 1; len < 16; ++len) {
            code |= int((bits >> (len - 1)) & 1);
            const int c = count[len];
            if (code - c < first) {
                br.drop(len);
                return symbol[index + (code - first)];
            }
            index += c;
            first = (first + c) << 1;
            code <<= 1;
        }
        return -1;
    }
};

constexpr uint16_t LEN_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t LEN_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t DIST_BASE[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t CL_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct FixedCodes {
    Huffman lit, dist;
    FixedCodes() {
        uint8_t l[288];
        std::fill(l, l + 144, uint8_t(8));
        std::fill(l + 144, l + 256, uint8_t(9));
        std::fill(l + 256, l + 280, uint8_t(7));
        std::fill(l + 280, l + 288, uint8_t(8));
        lit.build(l, 288);
        lit.build_runs();
        uint8_t d[30];
        std::fill(d, d + 30, uint8_t(5));
        dist.build(d, 30);
    }
};

const FixedCodes& fixed_codes() {
    static const FixedCodes codes;
    return codes;
}

// Reads a dynamic block's code lengths into lit and dist.
bool read_dynamic(Bits& br, Huffman& lit, Huffman& dist) {
    br.refill();
    const unsigned hlit = br.take(5) + 257, hdist = br.take(5) + 1, hclen = br.take(4) + 4;
    if (hlit > 286 || hdist > 30) return false;
    uint8_t cl[19] = {};
    for (unsigned i = 0; i < hclen; ++i) {
        br.refill();
        cl[CL_ORDER[i]] = uint8_t(br.take(3));
    }
    Huffman clh;
    if (!clh.build(cl, 19)) return false;
    uint8_t lens[320] = {};
    unsigned i = 0;
    while (i < hlit + hdist) {
        br.refill();
        const int sym = clh.decode(br);
        if (sym < 0) return false;
        if (sym < 16) {
            lens[i++] = uint8_t(sym);
            continue;
        }
        uint8_t val = 0;
        unsigned rep;
        if (sym == 16) {
            if (i == 0) return false;
            val = lens[i - 1];
            rep = 3 + br.take(2);
        } else if (sym == 17) {
            rep = 3 + br.take(3);
        } else {
            rep = 11 + br.take(7);
        }
        if (i + rep > hlit + hdist) return false;
        std::fill(lens + i, lens + i + rep, val);
        i += rep;
    }
    if (lens[256] == 0) return false;  // no end-of-block code
    if (!lit.build(lens, hlit) || !dist.build(lens + hlit, hdist)) return false;
    lit.build_runs();
    return true;
}

// Walks the symbols of one Huffman-coded block up to its end-of-block code.
bool walk_symbols(Bits& br, const Huffman& lit, const Huffman& dist, uint64_t& produced, uint64_t limit) {
    for (;;) {
        br.refill();
        // Runs of literals a table lookup at a time: four lookups take at most
        // 4 * RUN bits of the 56, leaving the 15 a single symbol needs.
        static_assert(4 * Huffman::RUN + 15 <= 56);
        for (int k = 0; k < 4; ++k) {
            const unsigned e = lit.run[br.peek() & ((1u << Huffman::RUN) - 1)];
            if (!(e >> 8)) break;
            produced += e >> 8;
            br.drop(e & 255);
        }
        if (produced > limit) return false;
        int sym = lit.decode(br);
        if (unsigned(sym) < 256) {
            if (++produced > limit) return false;
            continue;
        }
        if (sym < 0) return false;
        if (sym == 256) return true;
        const unsigned k = unsigned(sym - 257);
        if (k >= 29) return false;
        br.refill();  // length extra, distance code and its extra: 33 bits at most
        const uint32_t length = LEN_BASE[k] + br.take(LEN_EXTRA[k]);
        const int ds = dist.decode(br);
        if (ds < 0 || ds >= 30) return false;
        const uint32_t d = DIST_BASE[ds] + br.take(DIST_EXTRA[ds]);
        if (d > produced) return false;
        produced += length;
        if (produced > limit) return false;
    }
}

// The reader is copied in and out so its state stays in registers.
bool walk_block(Bits& br, const Huffman& lit, const Huffman& dist, uint64_t& produced, uint64_t limit) {
    Bits local = br;
    uint64_t n = produced;
    const bool ok = walk_symbols(local, lit, dist, n, limit);
    br = local;
    produced = n;
    return ok;
}

}  // namespace

std::size_t end_as_sync_flush(uint8_t* data, std::size_t size, std::size_t uncompressed) {
    Bits br(data, size);
    uint64_t produced = 0;
    uint64_t final_header = 0;
    Huffman lit, dist;
    for (;;) {
        if (br.overrun()) return 0;
        br.refill();
        const uint64_t header = br.consumed();
        const bool final = br.take(1) != 0;
        const unsigned type = br.take(2);
        if (type == 0) {
            br.align();
            br.refill();
            const uint32_t len = br.take(16), nlen = br.take(16);
            if (len != (~nlen & 0xffffu)) return 0;
            const uint64_t at = br.consumed() / 8;
            if (at + len > size) return 0;
            br.seek_byte(std::size_t(at + len));
            produced += len;
            if (produced > uncompressed) return 0;
        } else if (type == 1) {
            if (!walk_block(br, fixed_codes().lit, fixed_codes().dist, produced, uncompressed)) return 0;
        } else if (type == 2) {
            if (!read_dynamic(br, lit, dist) || !walk_block(br, lit, dist, produced, uncompressed)) return 0;
        } else {
            return 0;
        }
        if (final) {
            final_header = header;
            break;
        }
    }
    const uint64_t end = br.consumed();
    if (produced != uncompressed || (end + 7) / 8 != size) return 0;
    if (end % 8 && (data[end / 8] >> (end % 8)) != 0) return 0;  // padding must be zero

    data[final_header / 8] = uint8_t(data[final_header / 8] & ~(1u << (final_header % 8)));
    // An empty stored block: three zero header bits at `end`, padding to the
    // byte, then LEN 0000 and NLEN FFFF.
    const std::size_t aligned = std::size_t((end + 3 + 7) / 8);
    if (aligned > size) data[size] = 0;
    static const uint8_t tail[4] = {0x00, 0x00, 0xff, 0xff};
    std::memcpy(data + aligned, tail, 4);
    return aligned + 4;
}

PieceDeflater::PieceDeflater(int level) : level_(std::clamp(level, 1, 9)) {
    ld_ = libdeflate_alloc_compressor(level_);
    if (!ld_) throw std::bad_alloc();
}

PieceDeflater::~PieceDeflater() { libdeflate_free_compressor(ld_); }

PieceDeflater& thread_deflater(int level) {
    thread_local std::unique_ptr<PieceDeflater> cache[10];
    std::unique_ptr<PieceDeflater>& d = cache[std::clamp(level, 1, 9)];
    if (!d) d = std::make_unique<PieceDeflater>(level);
    return *d;
}

std::size_t PieceDeflater::compress(const uint8_t* src, std::size_t len, bool last, std::vector<uint8_t>& out) {
    const std::size_t bound = libdeflate_deflate_compress_bound(ld_, len);
    if (out.size() < bound + 5) out.resize(bound + 5);
    std::size_t n = libdeflate_deflate_compress(ld_, src, len, out.data(), bound);
    if (n && !last) n = end_as_sync_flush(out.data(), n, len);
    if (n == 0) return compress_zlib(src, len, last, out, level_);
    return n;
}

std::size_t PieceDeflater::compress_zlib(const uint8_t* src, std::size_t len, bool last, std::vector<uint8_t>& out,
                                         int level) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) deflate_failed();
    struct End {
        z_stream* z;
        ~End() { deflateEnd(z); }
    } end{&zs};
    const std::size_t room = len + len / 64 + 128;
    if (out.size() < room) out.resize(room);
    zs.next_in = const_cast<Bytef*>(src);
    std::size_t in_left = len;
    std::size_t used = 0;
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        if (used == out.size()) out.resize(out.size() + std::max<std::size_t>(4096, out.size()));
        const uInt in_now = uInt(std::min<std::size_t>(in_left, 1u << 30));
        zs.avail_in = in_now;
        zs.next_out = out.data() + used;
        zs.avail_out = uInt(std::min<std::size_t>(out.size() - used, 1u << 30));
        const std::size_t before = zs.avail_out;
        // Pieces are far below 2^30 bytes; the slicing keeps this safe for any size.
        const int rc = deflate(&zs, in_left > in_now ? Z_NO_FLUSH : flush);
        in_left -= in_now - zs.avail_in;
        used += before - zs.avail_out;
        if (rc == Z_STREAM_ERROR) deflate_failed();
        if (last) {
            if (rc == Z_STREAM_END) break;
        } else if (in_left == 0 && zs.avail_in == 0 && zs.avail_out != 0) {
            break;  // sync flush complete: all output delivered
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) deflate_failed();
    }
    return used;
}

}  // namespace quillmar::codec
