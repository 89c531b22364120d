// Checks of the PNG piece compressor: every piece it makes, alone or chained,
// must inflate with zlib to exactly its input, non-final pieces must end like a
// sync flush, and the rewrite of a final block must refuse anything that does
// not parse as a complete stream of the stated length.
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/deflate.hpp"

using quillmar::codec::end_as_sync_flush;
using quillmar::codec::PieceDeflater;
using Bytes = std::vector<uint8_t>;

namespace {

// Shared by every check; main turns any nonzero count into exit status 1.
int failures = 0;

void check(bool ok, const std::string& what) {
    if (!ok) {
        ++failures;
        std::printf("FAIL: %s\n", what.c_str());
    }
}

// Inflates raw deflate data; `ended` tells whether a final block was reached.
// Returns false on any inflate error or on input left over.
bool inflate_raw(const Bytes& z, Bytes& out, bool& ended) {
    z_stream s{};
    // Window bits of -15 select raw deflate, with no zlib header or checksum around the data.
    if (inflateInit2(&s, -15) != Z_OK) return false;
    // At 1100 bytes out per byte in plus 1024, the buffer exceeds deflate's largest expansion of
    // about 1032 to 1, so one inflate call cannot run out of room; 1000 input bytes get 1,101,024
    // bytes.
    out.assign(z.size() * 1100 + 1024, 0);
    s.next_in = const_cast<Bytef*>(z.data());
    s.avail_in = uInt(z.size());
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    // A sync flush makes inflate hand over everything it can decode without needing a final block,
    // so an open stream still returns Z_OK.
    const int rc = inflate(&s, Z_SYNC_FLUSH);
    ended = rc == Z_STREAM_END;
    // Z_BUF_ERROR with all input used means inflate simply had nothing more to do; any input left
    // unread, such as bytes after a final block, counts as failure.
    const bool ok = (rc == Z_OK || rc == Z_STREAM_END || (rc == Z_BUF_ERROR && s.avail_in == 0)) && s.avail_in == 0;
    // Trims the buffer to the bytes inflate actually wrote.
    out.resize(out.size() - s.avail_out);
    inflateEnd(&s);
    return ok;
}

Bytes piece(PieceDeflater& d, const Bytes& src, bool last) {
    Bytes buf;
    // compress returns the piece's byte count, and the resize keeps exactly that many bytes of
    // buf.
    const std::size_t n = d.compress(src.data(), src.size(), last, buf);
    buf.resize(n);
    return buf;
}

Bytes piece_zlib(const Bytes& src, bool last) {
    Bytes buf;
    // The static fallback compressor, called with the same arguments and the same return contract
    // as the member compress.
    const std::size_t n = PieceDeflater::compress_zlib(src.data(), src.size(), last, buf);
    buf.resize(n);
    return buf;
}

bool ends_with_sync_marker(const Bytes& z) {
    // These four bytes are the empty stored block that a zlib sync flush appends.
    static const uint8_t m[4] = {0, 0, 0xff, 0xff};
    return z.size() >= 4 && std::memcmp(z.data() + z.size() - 4, m, 4) == 0;
}

// Inputs of the kinds the compressor meets: empty, tiny, runs, incompressible,
// text-like, and filtered image rows.
std::vector<std::pair<std::string, Bytes>> inputs() {
    // A fixed seed gives every run the same inputs, so any failure can be reproduced.
    std::mt19937 rng(12345);
    std::vector<std::pair<std::string, Bytes>> v;
    v.push_back({"empty", {}});
    v.push_back({"one byte", {0x42}});
    v.push_back({"zeros 262144", Bytes(262144, 0)});
    Bytes rnd(262144);
    for (auto& b : rnd) b = uint8_t(rng());
    v.push_back({"random 262144", rnd});
    v.push_back({"random 1000", Bytes(rnd.begin(), rnd.begin() + 1000)});
    Bytes text;
    const std::string words[] = {"alpha ", "beta ", "gamma ", "delta ", "axis ", "tick ", "label\n"};
    while (text.size() < 200000) {
        const std::string& w = words[rng() % 7];
        text.insert(text.end(), w.begin(), w.end());
    }
    v.push_back({"text", text});
    Bytes rows;
    // Each row is a filter byte followed by 700 four-byte pixels: 1 + 4 * 700 = 2801 bytes.
    const std::size_t line = 1 + 4 * 700;
    for (std::size_t y = 0; rows.size() < 262144; ++y)
        for (std::size_t x = 0; x < line; ++x)
            rows.push_back(x == 0 ? uint8_t(y % 5) : (x / 37 + y) % 11 == 0 ? uint8_t(rng() % 7) : uint8_t(0));
    // Cuts the last partial row so the input is exactly 262144 bytes.
    rows.resize(262144);
    v.push_back({"filtered rows", rows});
    Bytes mixed(rnd.begin(), rnd.begin() + 60000);
    mixed.insert(mixed.end(), 70000, 0xff);
    mixed.insert(mixed.end(), text.begin(), text.begin() + 90000);
    v.push_back({"mixed", mixed});
    return v;
}

void single_pieces() {
    // One deflater serves every input and both flags, so each compress call must stand on its own.
    PieceDeflater d;
    for (const auto& [name, src] : inputs()) {
        for (bool use_zlib : {false, true}) {
            const std::string tag = name + (use_zlib ? " (zlib)" : "");
            const Bytes mid = use_zlib ? piece_zlib(src, false) : piece(d, src, false);
            const Bytes last = use_zlib ? piece_zlib(src, true) : piece(d, src, true);
            check(ends_with_sync_marker(mid), tag + ": a non-final piece ends with 00 00 FF FF");
            Bytes out;
            bool ended = true;
            check(inflate_raw(mid, out, ended) && out == src && !ended,
                  tag + ": a non-final piece inflates to its input without ending the stream");
            check(inflate_raw(last, out, ended) && out == src && ended,
                  tag + ": a final piece inflates to its input and ends the stream");
            // The piece can be followed by another one.
            Bytes both = mid;
            // mid is followed by last in one buffer; because mid ends like a sync flush, the pair
            // must decode to src twice.
            both.insert(both.end(), last.begin(), last.end());
            Bytes twice = src;
            twice.insert(twice.end(), src.begin(), src.end());
            check(inflate_raw(both, out, ended) && out == twice && ended, tag + ": two pieces chain");
        }
        // The fast compressor's own output is kept, not replaced by the fallback
        // (the two compressors never agree byte for byte on these inputs).
        if (src.size() > 1000) check(piece(d, src, false) != piece_zlib(src, false), name + ": not the fallback");
    }
}

void chained_pieces() {
    PieceDeflater d;
    const auto in = inputs();
    Bytes z, want;
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Only the last input gets last = true, so the chained stream ends exactly once, even with
        // the empty and one-byte pieces in the middle.
        const Bytes p = piece(d, in[i].second, i + 1 == in.size());
        z.insert(z.end(), p.begin(), p.end());
        want.insert(want.end(), in[i].second.begin(), in[i].second.end());
    }
    Bytes out;
    bool ended = false;
    check(inflate_raw(z, out, ended) && out == want && ended, "every kind of piece chained into one stream");
}

// Final-block streams from zlib itself, of each block type, are rewritten too.
void rewrite_of_every_block_type() {
    Bytes src;
    // A pattern of (i * 7) % 13, plus 100 on every thousandth byte.
    for (int i = 0; i < 50000; ++i) src.push_back(uint8_t((i * 7) % 13 + (i % 1000 == 0 ? 100 : 0)));
    struct Kind {
        const char* name;
        int level, strategy;
    } kinds[] = {{"stored", 0, Z_DEFAULT_STRATEGY}, {"fixed", 6, Z_FIXED}, {"dynamic", 6, Z_DEFAULT_STRATEGY}};
    for (const Kind& k : kinds) {
        z_stream s{};
        deflateInit2(&s, k.level, Z_DEFLATED, -15, 8, k.strategy);
        Bytes z(deflateBound(&s, uLong(src.size())) + 8);
        s.next_in = src.data();
        s.avail_in = uInt(src.size());
        s.next_out = z.data();
        s.avail_out = uInt(z.size());
        deflate(&s, Z_FINISH);
        const std::size_t n = z.size() - s.avail_out;
        deflateEnd(&s);
        // Leaves five spare bytes past the n-byte stream, as every call to end_as_sync_flush here
        // does, for the rewrite to grow into.
        z.resize(n + 5);
        // The third argument is the stated uncompressed length; a result of 0 means the stream was
        // refused, anything else is the new size.
        const std::size_t m = end_as_sync_flush(z.data(), n, src.size());
        check(m > 0, std::string(k.name) + ": rewritten");
        z.resize(m);
        Bytes out;
        bool ended = true;
        // !ended: the rewritten final block must no longer end the stream.
        check(m > 0 && inflate_raw(z, out, ended) && out == src && !ended,
              std::string(k.name) + ": rewritten stream inflates to the input and stays open");
    }
}

void refusals() {
    PieceDeflater d;
    Bytes src;
    for (int i = 0; i < 30000; ++i) src.push_back(uint8_t((i * i) % 251));
    const Bytes z = piece(d, src, true);
    auto attempt = [&](Bytes data, std::size_t size, std::size_t len) {
        // Pads to size + 5 without ever shrinking, so a size below data.size() can model a
        // truncated stream.
        data.resize(std::max(data.size(), size + 5));
        return end_as_sync_flush(data.data(), size, len);
    };
    check(attempt(z, z.size(), src.size()) > 0, "the untouched stream is accepted");
    // A stated length one above the real length must be refused.
    check(attempt(z, z.size(), src.size() + 1) == 0, "a stream shorter than stated is refused");
    // A stated length one below the real length must be refused too.
    check(attempt(z, z.size(), src.size() - 1) == 0, "a stream longer than stated is refused");
    check(attempt(z, z.size() - 1, src.size()) == 0, "a truncated stream is refused");
    Bytes extra = z;
    extra.push_back(0);
    check(attempt(extra, extra.size(), src.size()) == 0, "a byte after the final block is refused");
    const Bytes mid = piece(d, src, false);
    check(attempt(mid, mid.size(), src.size()) == 0, "a stream without a final block is refused");
    Bytes noise(4000);
    std::mt19937 rng(7);
    for (auto& b : noise) b = uint8_t(rng());
    check(attempt(noise, noise.size(), 10000) == 0, "noise is refused");

    // Whatever a damaged stream does, an accepted rewrite must be a valid,
    // open stream of exactly the stated length.
    int accepted = 0, bad = 0;
    // Flips every third bit; a 100-byte stream yields 267 damaged copies.
    for (std::size_t bit = 0; bit < z.size() * 8; bit += 3) {
        Bytes damaged = z;
        damaged[bit / 8] = uint8_t(damaged[bit / 8] ^ (1u << (bit % 8)));
        damaged.resize(damaged.size() + 5);
        // Passes the undamaged length z.size(), not the padded size, as the stream size.
        const std::size_t m = end_as_sync_flush(damaged.data(), z.size(), src.size());
        if (m == 0) continue;
        ++accepted;
        damaged.resize(m);
        Bytes out;
        bool ended = true;
        // Counts any accepted rewrite that fails to inflate, inflates to a different length, or
        // still ends the stream.
        if (!inflate_raw(damaged, out, ended) || out.size() != src.size() || ended) ++bad;
    }
    // Without this check, a rewrite that refused everything would pass the next one vacuously.
    check(accepted > 0, "some damaged streams still parse (the check below is not empty)");
    check(bad == 0, "accepted damaged streams inflate to the stated length (" + std::to_string(bad) + " of " +
                        std::to_string(accepted) + " did not)");
}

}  // namespace

int main() {
    // Each group builds its own deflater, so the four can run in any order.
    single_pieces();
    chained_pieces();
    rewrite_of_every_block_type();
    refusals();
    // A nonzero exit status marks the run as failed; the individual FAIL lines have already been
    // printed.
    if (failures) {
        std::printf("%d codec checks failed\n", failures);
        return 1;
    }
    std::printf("all codec checks passed\n");
    return 0;
}
