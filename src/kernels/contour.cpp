/*
 * Produces contour lines and filled-contour pictures from a row-major grid of w x h values. For
 * each level, scan_level runs marching squares over the cell rows, in parallel blocks joined in
 * row order, and emits IsoSeg segments whose two ends carry an identifier of the grid edge they
 * lie on. stitch_polylines then joins segments that share an edge identifier, through EdgeMap,
 * into open or closed polylines tagged with the level index. contour_lines runs the levels in
 * parallel and concatenates them in level order. contourf_image instead interpolates the grid
 * bilinearly at an upsampled pixel raster and colours each pixel by the band its value falls in.
 */
#include "kernels/contour.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "kernels/guards.hpp"

namespace quillmar::kernels {

namespace {

// Marks an empty EdgeMap slot and caps the segment count per level, because segment indices are
// stored as uint32_t.
constexpr uint32_t NONE = std::numeric_limits<uint32_t>::max();

// Rows of cells scanned by one task; blocks are joined in row order, so the
// segments come out in the same order as a single row-major scan.
constexpr uint64_t ROWS_PER_BLOCK = 64;

// p + f (q - p) for finite p, q and f in [0, 1], for ends of opposite sign near
// the largest doubles, where q - p overflows: the ends are halved, which is exact,
// and the doubled result is kept between them.
inline double lerp_halved(double p, double q, double f) {
    const double d = q - p;
    if (finite(d)) return p + f * d;
    return std::clamp((p * 0.5 + f * (q * 0.5 - p * 0.5)) * 2.0, std::min(p, q), std::max(p, q));
}

// 1 where a grid value is >= L (NaN gives 0), for one grid row.
void above_row(const double* z, uint64_t w, double L, uint8_t* out) {
    for (uint64_t i = 0; i < w; ++i) out[i] = z[i] >= L;
}

// memcpy reads eight flag bytes as one word with no alignment requirement on p.
inline uint64_t load8(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Marching squares over cell rows [t0, t1) at level L. Most cells lie wholly
// above or below the level: the corner comparisons are made once per grid value,
// and runs of eight such cells are skipped with one word compare.
void scan_rows(const double* z, uint64_t w, uint64_t t0, uint64_t t1, double L, std::vector<IsoSeg>& out) {
    // Every byte is 1, so a word equal to ONES means eight consecutive corners are at or above the
    // level.
    constexpr uint64_t ONES = 0x0101010101010101ull;
    std::vector<uint8_t> bufA(w), bufB(w);
    uint8_t* top = bufA.data();
    uint8_t* bot = bufB.data();
    // top holds the flags of row t0 before the loop; each pass fills bot for row t + 1, and the
    // swap at the end makes it the next top, so each grid row inside a block is compared once.
    above_row(z + t0 * w, w, L, top);
    for (uint64_t t = t0; t < t1; ++t) {
        const double* r0 = z + t * w;
        const double* r1 = r0 + w;
        above_row(r1, w, L, bot);
        for (uint64_t i = 0; i + 1 < w;) {
            // Eight cells span nine corners (i to i + 8), so the word skip needs nine flags in the
            // row; near the row's end the cell-by-cell path takes over.
            if (i + 9 <= w) {
                const uint64_t a = load8(top + i);
                // Both rows have the same eight flags, all 0 or all 1, and the ninth corner of
                // each row agrees, so cells i to i + 7 are all case 0 or all case 15 and yield
                // nothing.
                if (a == load8(bot + i) && (a == 0 || a == ONES) && top[i + 8] == (a & 1) && bot[i + 8] == (a & 1)) {
                    i += 8;
                    continue;
                }
            }
            // Corner bits are TL = 8, TR = 4, BR = 2, BL = 1; for example only BL above the level
            // gives c = 1, a segment cutting off the bottom-left corner.
            const int c = top[i] << 3 | top[i + 1] << 2 | bot[i + 1] << 1 | bot[i];
            // NaN compares false, so a cell with a NaN corner can still look like
            // case 0 (which yields nothing anyway); other cases check finiteness.
            if (c == 0 || c == 15) {
                ++i;
                continue;
            }
            const double TL = r0[i], TR = r0[i + 1], BR = r1[i + 1], BL = r1[i];
            if (!(finite(TL) && finite(TR) && finite(BR) && finite(BL))) {
                ++i;
                continue;
            }

            const uint64_t p = t * w + i;
            const double fi = static_cast<double>(i), ft = static_cast<double>(t);
            // Fraction of the way from lo to hi at which the level lies, e.g. lo = 1, hi = 3, L =
            // 2 gives 0.5.
            auto frac = [L](double lo, double hi) {
                if (hi == lo) return 0.5;
                const double d = hi - lo;
                // corners of opposite sign near the largest doubles: measure in halves
                if (!finite(d)) return (L * 0.5 - lo * 0.5) / (hi * 0.5 - lo * 0.5);
                return (L - lo) / d;
            };
            // Edge identifiers: top 2p, left 2p + 1, right 2p + 3 and bottom 2p + 2w. The right
            // edge equals the left edge of cell p + 1 (2(p + 1) + 1), and the bottom equals the
            // top of cell p + w, so neighbouring cells name a shared edge alike.
            auto top_x = [&] { return std::pair{Pt{fi + frac(TL, TR), ft}, 2 * p}; };
            auto left = [&] { return std::pair{Pt{fi, ft + frac(TL, BL)}, 2 * p + 1}; };
            auto right = [&] { return std::pair{Pt{fi + 1, ft + frac(TR, BR)}, 2 * p + 3}; };
            auto bottom = [&] { return std::pair{Pt{fi + frac(BL, BR), ft + 1}, 2 * p + 2 * w}; };
            auto seg = [&](std::pair<Pt, uint64_t> A, std::pair<Pt, uint64_t> B) {
                out.push_back({A.first, B.first, A.second, B.second});
            };
            // Complementary cases (c and 15 - c) swap above and below but cross the same two
            // edges, so they share a segment.
            switch (c) {
                case 1: case 14: seg(bottom(), left()); break;
                case 2: case 13: seg(right(), bottom()); break;
                case 3: case 12: seg(right(), left()); break;
                case 4: case 11: seg(top_x(), right()); break;
                case 6: case 9: seg(top_x(), bottom()); break;
                case 7: case 8: seg(top_x(), left()); break;
                default: {  // saddles 5 and 10: the centre decides which corners join
                    double avg = (TL + TR + BR + BL) * 0.25;
                    // a sum past the largest double: quarter each corner first
                    if (!finite(avg)) avg = TL * 0.25 + TR * 0.25 + BR * 0.25 + BL * 0.25;
                    // For c = 10 (TL and BR above) with the centre above, or c = 5 with the centre
                    // below, the two like corners connect through the centre, so the segments cut
                    // off the TR and BL corners.
                    if ((c == 10) == (avg >= L)) {
                        seg(top_x(), right());
                        seg(bottom(), left());
                    } else {
                        seg(left(), top_x());
                        seg(right(), bottom());
                    }
                }
            }
            ++i;
        }
        std::swap(top, bot);
    }
}

// Edge identifier -> the first two segments touching it, open addressing.
class EdgeMap {
public:
    // The capacity is a power of two, at least 16 and at least four times the segment count. Each
    // segment adds at most two keys, so the table stays at most half full and probing always
    // reaches an empty slot.
    explicit EdgeMap(std::size_t nsegs) {
        std::size_t cap = 16;
        while (cap < nsegs * 4) cap <<= 1;
        mask_ = cap - 1;
        keys_.assign(cap, EMPTY);
        slots_.assign(cap, {NONE, NONE});
    }
    // Only the first two segments seen for an edge are kept; any later one is dropped.
    void add(uint64_t edge, uint32_t seg) {
        std::size_t i = find_slot(edge);
        if (keys_[i] == EMPTY) {
            keys_[i] = edge;
            slots_[i].first = seg;
        } else if (slots_[i].second == NONE) {
            slots_[i].second = seg;
        }
    }
    std::pair<uint32_t, uint32_t> get(uint64_t edge) const {
        std::size_t i = find_slot(edge);
        return keys_[i] == EMPTY ? std::pair{NONE, NONE} : slots_[i];
    }

private:
    // The all-ones key marks an unused slot.
    static constexpr uint64_t EMPTY = std::numeric_limits<uint64_t>::max();
    std::size_t find_slot(uint64_t edge) const {
        // A multiplicative hash picks the starting slot, and linear probing moves on to the next
        // slot until it meets this key or an empty one.
        std::size_t i = static_cast<std::size_t>((edge * 0x9E3779B97F4A7C15ull) >> 17) & mask_;
        while (keys_[i] != EMPTY && keys_[i] != edge) i = (i + 1) & mask_;
        return i;
    }
    std::size_t mask_;
    std::vector<uint64_t> keys_;
    std::vector<std::pair<uint32_t, uint32_t>> slots_;
};

// Needs h >= 2, since rows = h - 1 cell rows. A grid of at most 64 cell rows is scanned inline,
// with no task split.
std::vector<IsoSeg> scan_level(const double* z, uint64_t w, uint64_t h, double L) {
    const uint64_t rows = h - 1;
    const uint64_t nblocks = (rows + ROWS_PER_BLOCK - 1) / ROWS_PER_BLOCK;
    if (nblocks <= 1) {
        std::vector<IsoSeg> segs;
        scan_rows(z, w, 0, rows, L, segs);
        return segs;
    }
    std::vector<std::vector<IsoSeg>> parts(static_cast<std::size_t>(nblocks));
    core::parallel_for(static_cast<std::size_t>(nblocks), [&](std::size_t b) {
        const uint64_t t0 = b * ROWS_PER_BLOCK;
        scan_rows(z, w, t0, std::min(rows, t0 + ROWS_PER_BLOCK), L, parts[b]);
    });
    std::size_t total = 0;
    for (const auto& p : parts) total += p.size();
    std::vector<IsoSeg> segs;
    segs.reserve(total);
    for (auto& p : parts) {
        segs.insert(segs.end(), p.begin(), p.end());
        // Swapping with an empty vector frees each block as soon as it is copied, which bounds
        // peak memory during the join.
        std::vector<IsoSeg>().swap(p);
    }
    return segs;
}

}  // namespace

// The first pass starts only at segments with an end edge touched by no other segment, which are
// open-line ends, so each open line is traced whole from one end. Segments left after it lie on
// loops, and the second pass traces them from an arbitrary edge.
std::vector<Polyline> stitch_polylines(const std::vector<IsoSeg>& segs, uint32_t level) {
    std::vector<Polyline> out;
    if (segs.empty()) return out;
    if (segs.size() >= NONE) throw core::InternalError("contour_lines: too many segments for one level");
    EdgeMap map(segs.size());
    for (uint32_t s = 0; s < segs.size(); ++s) {
        map.add(segs[s].a, s);
        map.add(segs[s].b, s);
    }
    std::vector<uint8_t> visited(segs.size(), 0);

    // The walk begins with the segment end on e0 and then repeatedly appends the far end and moves
    // to an unvisited segment on that edge. Reaching e0 again marks the line closed without
    // repeating its first point.
    auto trace = [&](uint32_t s, uint64_t e0) {
        Polyline line{level, false, {}};
        line.points.push_back(segs[s].a == e0 ? segs[s].A : segs[s].B);
        uint64_t e = e0;
        for (;;) {
            visited[s] = 1;
            const IsoSeg& g = segs[s];
            const uint64_t f = g.a == e ? g.b : g.a;
            if (f == e0) {
                line.closed = true;
                break;
            }
            line.points.push_back(g.a == f ? g.A : g.B);
            const auto [s1, s2] = map.get(f);
            uint32_t next = NONE;
            if (s1 != NONE && !visited[s1]) next = s1;
            else if (s2 != NONE && !visited[s2]) next = s2;
            if (next == NONE) break;
            s = next;
            e = f;
        }
        out.push_back(std::move(line));
    };

    auto single = [&](uint64_t edge) { return map.get(edge).second == NONE; };
    for (uint32_t s = 0; s < segs.size(); ++s) {
        if (visited[s]) continue;
        if (single(segs[s].a)) trace(s, segs[s].a);
        else if (single(segs[s].b)) trace(s, segs[s].b);
    }
    for (uint32_t s = 0; s < segs.size(); ++s)
        if (!visited[s]) trace(s, segs[s].a);
    return out;
}

// Returns nothing for a grid with fewer than two rows or columns, or with no levels. Each level
// writes only its own slot, and concatenating the slots keeps level order whatever order the tasks
// ran in.
std::vector<Polyline> contour_lines(std::span<const double> values, uint64_t w, uint64_t h,
                                    std::span<const double> levels) {
    check_grid(values.size(), w, h, "contour_lines");
    if (w <= 1 || h <= 1 || levels.empty()) return {};
    std::vector<std::vector<Polyline>> per_level(levels.size());
    core::parallel_for(levels.size(), [&](std::size_t k) {
        const std::vector<IsoSeg> segs = scan_level(values.data(), w, h, levels[k]);
        per_level[k] = stitch_polylines(segs, static_cast<uint32_t>(k));
    });
    std::size_t total = 0;
    for (const auto& p : per_level) total += p.size();
    std::vector<Polyline> out;
    out.reserve(total);
    for (auto& p : per_level)
        for (auto& line : p) out.push_back(std::move(line));
    return out;
}

// The raster is W = up * (w - 1) + 1 pixels wide; e.g. w = 3 and up = 4 give W = 9, with columns
// 0, 4 and 8 on grid columns. Image row 0 maps to grid row h - 1. Pixels that are skipped keep
// all-zero bytes.
RgbaImage contourf_image(std::span<const double> values, uint64_t w, uint64_t h, std::span<const double> edges,
                         std::span<const uint8_t> band_lut, uint64_t upsample) {
    check_grid(values.size(), w, h, "contourf_image");
    RgbaImage img;
    if (edges.size() <= 1 || w <= 1 || h <= 1) return img;
    const uint64_t up = std::max<uint64_t>(upsample, 1);
    // w and h are bounded by the data, but up is not: size the picture in 128 bits.
    const unsigned __int128 W128 = static_cast<unsigned __int128>(up) * (w - 1) + 1;
    const unsigned __int128 H128 = static_cast<unsigned __int128>(up) * (h - 1) + 1;
    core::check_alloc("contourf_image", decimal128(W128) + " x " + decimal128(H128) + " px",
                      static_cast<double>(W128) * static_cast<double>(H128) * 4.0);
    const auto W = static_cast<uint64_t>(W128), H = static_cast<uint64_t>(H128);
    img.W = W;
    img.H = H;
    img.pixels.assign(static_cast<std::size_t>(W * H * 4), 0);

    const std::size_t nb = edges.size() - 1;
    const double first = edges.front(), last = edges.back();
    // A margin of 1e-9 of the edge span lets values that round just outside the outer edges still
    // be coloured.
    double tol = std::fabs(last - first) * 1e-9;
    if (!finite(tol)) tol = std::fabs(last * 0.5 - first * 0.5) * 2e-9;  // edges spanning past the largest double
    // Ascending edges allow a binary search that finds the same band as the
    // linear walk; anything else (unsorted, NaN) walks.
    bool sorted = true;
    for (std::size_t i = 0; i + 1 < edges.size(); ++i)
        if (!(edges[i] <= edges[i + 1])) sorted = false;
    const double* z = values.data();
    const double fup = static_cast<double>(up);

    auto band_of = [&](double v) -> std::size_t {
        // Counts the inner edges edges[1..nb) that are <= v. With edges {0, 1, 2}, v = 0.5 gives
        // band 0 and v = 1 or 2 gives band 1, so a value on an inner edge joins the band above it.
        if (sorted) return static_cast<std::size_t>(std::upper_bound(edges.begin() + 1, edges.begin() + nb, v) -
                                                    (edges.begin() + 1));
        std::size_t k = 0;
        while (k + 1 < nb && v >= edges[k + 1]) ++k;
        return k;
    };

    // About 65536 pixels per task and at least one row; e.g. W = 1000 gives 65 rows.
    const uint64_t rows_per_task = std::max<uint64_t>(1, 65536 / W);
    const uint64_t ntasks = (H + rows_per_task - 1) / rows_per_task;
    core::parallel_for(static_cast<std::size_t>(ntasks), [&](std::size_t task) {
        const uint64_t ra = task * rows_per_task, re = std::min(H, ra + rows_per_task);
        for (uint64_t r = ra; r < re; ++r) {
            uint8_t* row = img.pixels.data() + r * W * 4;
            const double gy = static_cast<double>(H - 1 - r) / fup;
            const double fr0 = std::floor(gy);
            const double fy = gy - fr0;
            const auto r0 = static_cast<uint64_t>(fr0);
            // On the last grid row fy is 0, so clamping the neighbour to that same row leaves the
            // value unchanged.
            const uint64_t r1 = std::min(r0 + 1, h - 1);
            for (uint64_t c = 0; c < W; ++c) {
                const double gx = static_cast<double>(c) / fup;
                const double fc0 = std::floor(gx);
                const double fx = gx - fc0;
                const auto c0 = static_cast<uint64_t>(fc0);
                const uint64_t c1 = std::min(c0 + 1, w - 1);
                const double z00 = z[r0 * w + c0], z10 = z[r0 * w + c1];
                const double z01 = z[r1 * w + c0], z11 = z[r1 * w + c1];
                if (!(finite(z00) && finite(z10) && finite(z01) && finite(z11))) continue;
                const double a = z00 + fx * (z10 - z00);
                const double b = z01 + fx * (z11 - z01);
                double v = a + fy * (b - a);
                // Finite corners give a finite value unless a difference overflowed.
                if (!finite(v)) v = lerp_halved(lerp_halved(z00, z10, fx), lerp_halved(z01, z11, fx), fy);
                if (v < first - tol || v > last + tol) continue;
                const std::size_t k = band_of(v);
                // Band k reads bytes 4k to 4k + 3 of the table.
                if (4 * k + 3 >= band_lut.size())
                    throw core::ValueError("contourf_image: band_lut has no colour for band " + std::to_string(k) +
                                           "; argument 'band_lut' needs 4 bytes (r, g, b, a) per band, " +
                                           "one band between each pair of edges");
                std::copy_n(band_lut.data() + 4 * k, 4, row + c * 4);
            }
        }
    });
    return img;
}

}  // namespace quillmar::kernels
