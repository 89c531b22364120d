#include "kernels/binning.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "kernels/guards.hpp"
#include "kernels/ranges.hpp"

namespace quillmar::kernels {

using core::decimal;
using core::shortest;

namespace {

// Truncation toward zero into an index capped at `last`; negative and NaN give 0.
// Checking against the cap first keeps the conversion in the signed range, which
// is one instruction; the allocation guard keeps `last` far below 2^53, so the
// cap itself is exact as a double.
inline uint64_t trunc_index(double q, uint64_t last, double flast) {
    if (!(q > 0)) return 0;
    if (q >= flast) return last;
    return static_cast<uint64_t>(static_cast<int64_t>(q));
}

// Counts items into `nbins` bins; bin_of(i) returns the bin of item i, or nbins
// for an item that is not counted (a spare slot, so the loop has no branch).
// Large inputs are split into chunks with private integer counts that are added
// up afterwards: integer sums do not depend on the order, so the result equals
// the sequential count exactly.
// The loads of the input arrays `in` are prefetched: the increments form store
// chains that otherwise keep too few loads in flight to stream from memory.
template <class BinOf>
std::vector<double> count_bins(std::size_t nitems, std::size_t nbins, std::array<const double*, 2> in,
                               BinOf bin_of) {
    constexpr std::size_t AHEAD = 128;
    constexpr std::size_t MIN_CHUNK = std::size_t{1} << 16;
    constexpr double PRIVATE_BYTES_LIMIT = 64e6;
    std::size_t chunks = std::min<std::size_t>(core::pool_size() * 2, nitems / MIN_CHUNK);
    if (static_cast<double>(chunks) * static_cast<double>(nbins) * 8 > PRIVATE_BYTES_LIMIT) chunks = 1;
    chunks = std::max<std::size_t>(chunks, 1);

    const std::size_t per = (nitems + chunks - 1) / chunks;
    std::vector<std::vector<uint64_t>> priv(chunks);
    auto count_chunk = [&](std::size_t c) {
        std::vector<uint64_t> cnt(nbins + 1, 0);
        uint64_t* cp = cnt.data();
        const std::size_t a = c * per, e = std::min(nitems, a + per);
        std::size_t i = a;
        for (const std::size_t ahead_end = e > AHEAD ? e - AHEAD : 0; i < ahead_end; ++i) {
            __builtin_prefetch(in[0] + i + AHEAD);
            __builtin_prefetch(in[1] + i + AHEAD);
            ++cp[bin_of(i)];
        }
        for (; i < e; ++i) ++cp[bin_of(i)];
        priv[c] = std::move(cnt);
    };
    if (chunks == 1) count_chunk(0);
    else core::parallel_for(chunks, count_chunk);

    std::vector<double> out(nbins);
    for (std::size_t b = 0; b < nbins; ++b) {
        uint64_t s = 0;
        for (const auto& p : priv) s += p[b];
        out[b] = static_cast<double>(s);
    }
    return out;
}

}  // namespace

Histogram histogram(std::span<const double> values, uint64_t bins, std::optional<std::pair<double, double>> range,
                    bool density) {
    const uint64_t n = std::max<uint64_t>(bins, 1);
    core::check_alloc("histogram", decimal(n) + " bins", (2.0 * static_cast<double>(n) + 1.0) * 8.0);

    double lo = 0, hi = 1;
    if (range) {
        lo = range->first;
        hi = range->second;
    } else if (auto r = data_range(values)) {
        lo = r->first;
        hi = r->second;
    }
    if (!std::isfinite(lo) || !std::isfinite(hi)) lo = 0, hi = 1;
    if (lo == hi) hi = lo + 1;
    const double fn = static_cast<double>(n);
    double w = (hi - lo) / fn;
    // Ends of opposite sign near the largest doubles overflow hi - lo, or the
    // last edge n * w + lo. Halves of the ends are exact and their span is
    // finite, so there the bins are measured in halves (s = 0.5); elsewhere
    // s = 1 and every product with s is exact, leaving the results as they are.
    double s = 1.0;
    if (!std::isfinite(w) || !std::isfinite(fn * w + lo)) {
        s = 0.5;
        w = (hi * s - lo * s) / fn;
    }
    const double lo_s = lo * s;

    Histogram h;
    h.edges.resize(n + 1);
    if (s == 1.0) {
        for (uint64_t i = 0; i <= n; ++i) h.edges[i] = static_cast<double>(i) * w + lo;
    } else {
        // Rounding may carry the doubled edge a step past an end: clamp into the range.
        const double mn = std::min(lo, hi), mx = std::max(lo, hi);
        for (uint64_t i = 0; i <= n; ++i)
            h.edges[i] = std::clamp((static_cast<double>(i) * w + lo_s) * 2.0, mn, mx);
    }

    const double* v = values.data();
    const uint64_t last = n - 1;
    const double flast = static_cast<double>(last);
    // The halving is chosen at compile time: the ordinary loop has no extra multiply.
    auto count = [&](auto halved) {
        return count_bins(values.size(), n, {v, v}, [=](std::size_t i) -> uint64_t {
            const double x = v[i];
            // lo and hi are finite, so this also skips NaN and the infinities.
            if (!(x >= lo && x <= hi)) return n;
            if constexpr (decltype(halved)::value) return trunc_index((x * 0.5 - lo_s) / w, last, flast);
            else return trunc_index((x - lo) / w, last, flast);
        });
    };
    h.counts = s == 1.0 ? count(std::false_type{}) : count(std::true_type{});
    if (density) {
        double total = 0;
        for (double c : h.counts) total += c;
        if (s == 1.0) {
            const double norm = w * total;
            if (norm != 0)
                for (double& c : h.counts) c /= norm;
        } else if (total != 0) {
            // the bin width is 2w, too wide to multiply by the total
            for (double& c : h.counts) c = c / total / w * 0.5;
        }
        // Bins a few subnormals wide: a density beyond the largest double.
        for (double c : h.counts)
            if (!std::isfinite(c))
                throw core::ValueError("histogram: with bins " + shortest(std::fabs(w) / s) +
                                       " wide the density passes the largest float; argument 'density' needs "
                                       "wider bins (a wider 'range' or fewer 'bins')");
    }
    return h;
}

std::vector<double> hist2d(std::span<const double> xs, std::span<const double> ys, uint64_t nx, uint64_t ny,
                           double xlo, double xhi, double ylo, double yhi) {
    if (nx == 0 || ny == 0)
        throw core::ValueError("hist2d needs at least one bin on each axis; got nx=0 or ny=0");
    core::check_alloc("hist2d", decimal(nx) + " x " + decimal(ny) + " bins",
                      static_cast<double>(nx) * static_cast<double>(ny) * 8.0);
    // A span that overflows (ends of opposite sign near the largest doubles) is
    // measured in halves, as in histogram; s = 1 keeps every other result as it is.
    auto axis = [](double lo, double hi, double& s, double& lo_s, double& d) {
        s = 1.0;
        d = lo < hi ? hi - lo : 1.0;
        if (!std::isfinite(d) && std::isfinite(lo) && std::isfinite(hi)) {
            s = 0.5;
            d = hi * s - lo * s;
        }
        lo_s = lo * s;
    };
    double kx, xlo_s, dx, ky, ylo_s, dy;
    axis(xlo, xhi, kx, xlo_s, dx);
    axis(ylo, yhi, ky, ylo_s, dy);
    const double fnx = static_cast<double>(nx), fny = static_cast<double>(ny);
    const double* px = xs.data();
    const double* py = ys.data();
    const uint64_t cells = nx * ny;
    const uint64_t xlast = nx - 1, ylast = ny - 1;
    const double fxlast = static_cast<double>(xlast), fylast = static_cast<double>(ylast);
    // The scaled loop is a separate instance: the ordinary one has no extra multiplies.
    auto count = [&](auto scaled) {
        return count_bins(std::min(xs.size(), ys.size()), static_cast<std::size_t>(cells), {px, py},
                          [=](std::size_t i) -> uint64_t {
            const double x = px[i], y = py[i];
            // the bounds may be anything, so finiteness is checked on its own
            if (!(std::isfinite(x) && std::isfinite(y))) return cells;
            if (!(ylo <= y && y <= yhi && xlo <= x && x <= xhi)) return cells;
            uint64_t ix, iy;
            if constexpr (decltype(scaled)::value) {
                ix = trunc_index((x * kx - xlo_s) / dx * fnx, xlast, fxlast);
                iy = trunc_index((y * ky - ylo_s) / dy * fny, ylast, fylast);
            } else {
                ix = trunc_index((x - xlo) / dx * fnx, xlast, fxlast);
                iy = trunc_index((y - ylo) / dy * fny, ylast, fylast);
            }
            return iy * nx + ix;
        });
    };
    return kx == 1.0 && ky == 1.0 ? count(std::false_type{}) : count(std::true_type{});
}

namespace {

constexpr double DMAX = std::numeric_limits<double>::max();

// The range of one axis, widened when it is empty. Widening an end next to the
// largest doubles stops there instead of overflowing.
void hex_axis(double lo, double hi, double& mn, double& mx) {
    mn = std::min(lo, hi);
    mx = std::max(lo, hi);
    if (mx > mn) return;
    if (mn == 0 && mx == 0) {
        mn = -0.1;
        mx = 0.1;
    } else {
        mn -= std::fabs(mn) * 0.1;
        mx += std::fabs(mx) * 0.1;
        if (mn == -INFINITY && std::isfinite(lo)) mn = -DMAX;
        if (mx == INFINITY && std::isfinite(hi)) mx = DMAX;
    }
}

// One lattice axis. Samples are measured as u = (v * s - org_s) / step_s and cell
// i sits at org + i * step. s is 1 (and org_s, step_s are org and step) unless the
// span overflows; then the axis is laid out in halves of its ends, which stay
// finite, with the padding stopped at the largest doubles.
struct LatticeAxis {
    double org, step;  // as returned: the lattice origin and spacing
    double s, org_s, step_s;
    double at(double i) const {
        if (s == 1.0) return org + i * step;
        // the doubled position may round a step past the largest double
        return std::clamp((org_s + i * step_s) * 2.0, -DMAX, DMAX);
    }
};

LatticeAxis lattice_axis(double mn, double mx, double n, bool pad, const char* name, const char* lo_arg,
                         const char* hi_arg, uint64_t min_gridsize) {
    LatticeAxis a{};
    a.s = 1.0;
    double lo = mn, hi = mx;
    if (pad) {
        const double p = (hi - lo) * 1e-9;
        lo -= p;
        hi += p;
    }
    a.org = a.org_s = lo;
    a.step = a.step_s = (hi - lo) / n;
    if (std::isfinite(a.step) && std::isfinite(lo) && std::isfinite(hi)) return a;
    if (!(std::isfinite(mn) && std::isfinite(mx))) return a;  // non-finite bounds stay as they come

    a.s = 0.5;
    lo = mn * 0.5;
    hi = mx * 0.5;
    if (pad) {
        const double p = (hi - lo) * 1e-9;
        lo = std::max(lo - p, -DMAX * 0.5);
        hi = std::min(hi + p, DMAX * 0.5);
    }
    a.org_s = lo;
    a.org = lo * 2.0;
    a.step_s = (hi - lo) / n;
    a.step = a.step_s * 2.0;
    if (!std::isfinite(a.step))
        throw core::ValueError(std::string("hexbin: the ") + name + " range from " + shortest(mn) + " to " +
                               shortest(mx) + " is too wide for one cell of finite width; " +
                               "argument 'gridsize' must be at least " + decimal(min_gridsize) +
                               ", or narrow '" + lo_arg + "' and '" + hi_arg + "'");
    return a;
}

}  // namespace

Hexbin hexbin(std::span<const double> xs, std::span<const double> ys, uint64_t gridsize, double xlo, double xhi,
              double ylo, double yhi) {
    const uint64_t nx = std::max<uint64_t>(gridsize, 1);
    const double fnx = static_cast<double>(nx);
    const double fny = std::max(std::floor(fnx / 1.7320508075688772), 1.0);
    // Counts (8 bytes) and listed cells (24 bytes) for both lattices, checked in
    // floating point before any index arithmetic can overflow.
    {
        const auto ny128 = static_cast<unsigned __int128>(fny);
        const unsigned __int128 nx128 = nx;
        const double cells = (fnx + 1) * (fny + 1) + fnx * fny;
        core::check_alloc("hexbin",
                          "two lattices of " + decimal128(nx128 + 1) + " x " + decimal128(ny128 + 1) + " and " +
                              decimal128(nx128) + " x " + decimal128(ny128) + " cells",
                          cells * 32.0);
    }
    const auto ny = static_cast<uint64_t>(fny);

    double xmin, xmax, ymin, ymax;
    hex_axis(xlo, xhi, xmin, xmax);
    hex_axis(ylo, yhi, ymin, ymax);
    // Padding in x only. An x span beyond the largest double needs two cells, a
    // y span two rows, which start at gridsize 4.
    const LatticeAxis ax = lattice_axis(xmin, xmax, fnx, true, "x", "xlo", "xhi", 2);
    const LatticeAxis ay = lattice_axis(ymin, ymax, fny, false, "y", "ylo", "yhi", 4);
    const double xs_s = ax.s, xorg = ax.org_s, sx = ax.step_s;
    const double ys_s = ay.s, yorg = ay.org_s, sy = ay.step_s;

    const uint64_t na = (nx + 1) * (ny + 1), nb = nx * ny;
    const double* px = xs.data();
    const double* py = ys.data();
    // One index space: lattice A first, then lattice B at offset na.
    const uint64_t dropped = na + nb;
    // The scaled loop is a separate instance: the ordinary one has no extra multiplies.
    auto count = [&](auto scaled) {
        return count_bins(std::min(xs.size(), ys.size()), static_cast<std::size_t>(na + nb), {px, py},
                          [=](std::size_t i) -> uint64_t {
            const double x = px[i], y = py[i];
            if (!(std::isfinite(x) && std::isfinite(y))) return dropped;
            double u, t;
            if constexpr (decltype(scaled)::value) {
                u = (x * xs_s - xorg) / sx;
                t = (y * ys_s - yorg) / sy;
            } else {
                u = (x - xorg) / sx;
                t = (y - yorg) / sy;
            }
            const double ia = std::round(u), ja = std::round(t);
            const double da = (u - ia) * (u - ia) + 3 * ((t - ja) * (t - ja));
            const double ib = std::floor(u), jb = std::floor(t);
            const double db = (u - ib - 0.5) * (u - ib - 0.5) + 3 * ((t - jb - 0.5) * (t - jb - 0.5));
            if (db >= da) {
                if (ia >= 0 && ia < fnx + 1 && ja >= 0 && ja < fny + 1)
                    return static_cast<uint64_t>(ia) * (ny + 1) + static_cast<uint64_t>(ja);
                return dropped;
            }
            if (ib >= 0 && ib < fnx && jb >= 0 && jb < fny)
                return na + static_cast<uint64_t>(ib) * ny + static_cast<uint64_t>(jb);
            return dropped;
        });
    };
    const std::vector<double> counts =
        xs_s == 1.0 && ys_s == 1.0 ? count(std::false_type{}) : count(std::true_type{});

    Hexbin out;
    out.sx = ax.step;
    out.sy = ay.step;
    out.cells.reserve(static_cast<std::size_t>(na + nb));
    for (uint64_t ja = 0; ja <= ny; ++ja)
        for (uint64_t ia = 0; ia <= nx; ++ia)
            out.cells.push_back({ax.at(static_cast<double>(ia)), ay.at(static_cast<double>(ja)),
                                 counts[ia * (ny + 1) + ja]});
    for (uint64_t jb = 0; jb < ny; ++jb)
        for (uint64_t ib = 0; ib < nx; ++ib)
            out.cells.push_back({ax.at(static_cast<double>(ib) + 0.5), ay.at(static_cast<double>(jb) + 0.5),
                                 counts[na + ib * ny + jb]});
    return out;
}

}  // namespace quillmar::kernels
