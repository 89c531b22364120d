// The published NeuQuant network, learning schedule and search, with a fourth
// (alpha) channel carried alongside red, green and blue.
#include "render_raster/neuquant.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/parallel.hpp"

namespace quillmar::render_raster {

namespace {

constexpr int NETSIZE = NeuQuant::NETSIZE;
// The sampling step is one of these primes that does not divide n, so it is coprime with n and the
// walk visits every pixel before repeating.
constexpr int PRIME1 = 499, PRIME2 = 491, PRIME3 = 487, PRIME4 = 503;
constexpr std::size_t MIN_PICTURE_PIXELS = PRIME4;
constexpr int MAXNETPOS = NETSIZE - 1;
constexpr int NETBIASSHIFT = 4;
constexpr int NCYCLES = 100;
constexpr int INTBIASSHIFT = 16;
constexpr int INTBIAS = 1 << INTBIASSHIFT;
constexpr int GAMMASHIFT = 10;
constexpr int BETASHIFT = 10;
// BETA = 65536 >> 10 = 64 and BETAGAMMA = 65536 << 0 = 65536.
constexpr int BETA = INTBIAS >> BETASHIFT;
constexpr int BETAGAMMA = INTBIAS << (GAMMASHIFT - BETASHIFT);
constexpr int INITRAD = NETSIZE >> 3;
constexpr int RADIUSBIASSHIFT = 6;
constexpr int RADIUSBIAS = 1 << RADIUSBIASSHIFT;
// INITRAD = 256 >> 3 = 32 neurons, held as 32 * 64 = 2048 with six fractional bits.
constexpr int INITRADIUS = INITRAD * RADIUSBIAS;
constexpr int RADIUSDEC = 30;
constexpr int ALPHABIASSHIFT = 10;
constexpr int INITALPHA = 1 << ALPHABIASSHIFT;
constexpr int RADBIASSHIFT = 8;
constexpr int RADBIAS = 1 << RADBIASSHIFT;
constexpr int ALPHARADBSHIFT = ALPHABIASSHIFT + RADBIASSHIFT;
constexpr int ALPHARADBIAS = 1 << ALPHARADBSHIFT;

}  // namespace

NeuQuant::NeuQuant(const uint8_t* pixels, std::size_t n, int sample_factor) {
    for (int i = 0; i < NETSIZE; ++i) {
        // Colours start on the grey diagonal as published; alpha starts opaque,
        // so on opaque frames the network behaves exactly like the RGB original.
        int v = (i << (NETBIASSHIFT + 8)) / NETSIZE;
        net_[i] = {v, v, v, 255 << NETBIASSHIFT, 0};
        // Every neuron starts with the same frequency, 65536 / 256 = 256.
        freq_[i] = INTBIAS / NETSIZE;
        bias_[i] = 0;
    }
    // With no pixels the network stays the grey ramp.
    if (n > 0) learn(pixels, n, sample_factor);
    unbias();
    for (int i = 0; i < NETSIZE; ++i)
        palette_[i] = {uint8_t(net_[i][0]), uint8_t(net_[i][1]), uint8_t(net_[i][2]), uint8_t(net_[i][3])};
    build_index();
}

std::array<uint8_t, 4> NeuQuant::color(int i) const { return palette_[std::size_t(i)]; }

// Finds both the plain L1 nearest neuron and the nearest after subtracting bias >> 12, then
// returns the biased winner, which favours neurons seldom chosen. Every neuron's frequency decays
// by 1/1024 while its bias grows; the plain winner then gains frequency and loses bias.
int NeuQuant::contest(int r, int g, int b, int a) {
    int bestd = 0x7fffffff, bestbiasd = bestd;
    int bestpos = -1, bestbiaspos = -1;
    for (int i = 0; i < NETSIZE; ++i) {
        const auto& n = net_[i];
        int dist = std::abs(n[0] - r) + std::abs(n[1] - g) + std::abs(n[2] - b) + std::abs(n[3] - a);
        if (dist < bestd) bestd = dist, bestpos = i;
        int biasdist = dist - (bias_[i] >> (INTBIASSHIFT - NETBIASSHIFT));
        if (biasdist < bestbiasd) bestbiasd = biasdist, bestbiaspos = i;
        int betafreq = freq_[i] >> BETASHIFT;
        freq_[i] -= betafreq;
        bias_[i] += betafreq << GAMMASHIFT;
    }
    freq_[bestpos] += BETA;
    bias_[bestpos] -= BETAGAMMA;
    return bestbiaspos;
}

void NeuQuant::alter_single(int alpha, int i, int r, int g, int b, int a) {
    auto& n = net_[i];
    // alpha is out of 1024: at the starting alpha of 1024 the winner moves fully onto the sample.
    n[0] -= (alpha * (n[0] - r)) / INITALPHA;
    n[1] -= (alpha * (n[1] - g)) / INITALPHA;
    n[2] -= (alpha * (n[2] - b)) / INITALPHA;
    n[3] -= (alpha * (n[3] - a)) / INITALPHA;
}

void NeuQuant::alter_neighbours(int rad, int i, int r, int g, int b, int a) {
    // lo and hi are exclusive and clamped, so neighbours stay inside 0..255.
    int lo = std::max(i - rad, -1);
    int hi = std::min(i + rad, NETSIZE);
    int j = i + 1, k = i - 1, q = 0;
    auto move = [&](std::array<int, 5>& p, int w) {
        // 64-bit products: weights reach 2^18 and biased channels 2^12.
        p[0] -= int((int64_t(w) * (p[0] - r)) / ALPHARADBIAS);
        p[1] -= int((int64_t(w) * (p[1] - g)) / ALPHARADBIAS);
        p[2] -= int((int64_t(w) * (p[2] - b)) / ALPHARADBIAS);
        p[3] -= int((int64_t(w) * (p[3] - a)) / ALPHARADBIAS);
    };
    while (j < hi || k > lo) {
        int w = radpower_[std::size_t(++q)];
        if (j < hi) move(net_[std::size_t(j++)], w);
        if (k > lo) move(net_[std::size_t(k--)], w);
    }
}

void NeuQuant::learn(const uint8_t* pixels, std::size_t n, int sample_factor) {
    if (n < MIN_PICTURE_PIXELS) sample_factor = 1;
    if (sample_factor < 1) sample_factor = 1;
    // sample_factor 10 gives alphadec 33.
    const int alphadec = 30 + ((sample_factor - 1) / 3);
    const std::size_t samplepixels = n / std::size_t(sample_factor);
    // About NCYCLES schedule steps over the sampled pixels, at least one sample each.
    const std::size_t delta = std::max<std::size_t>(1, samplepixels / NCYCLES);
    int alpha = INITALPHA;
    int radius = INITRADIUS;
    int rad = radius >> RADIUSBIASSHIFT;
    // A radius of one neuron moves no neighbours.
    if (rad <= 1) rad = 0;
    auto set_radpower = [&] {
        // Weight falls off quadratically: with alpha 1024 and rad 32, i = 0 gives 1024 * 256 =
        // 2^18, a full move under ALPHARADBIAS.
        for (int i = 0; i < rad; ++i) radpower_[std::size_t(i)] = alpha * (((rad * rad - i * i) * RADBIAS) / (rad * rad));
    };
    set_radpower();
    std::size_t step;
    if (n % PRIME1 != 0) step = PRIME1;
    else if (n % PRIME2 != 0) step = PRIME2;
    else if (n % PRIME3 != 0) step = PRIME3;
    else step = PRIME4;
    // For n below the prime, the remainder is still coprime with n; for n = 1 it is 0 and the only
    // pixel repeats.
    step %= n;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < samplepixels;) {
        const uint8_t* p = pixels + pos * 4;
        int r = p[0] << NETBIASSHIFT, g = p[1] << NETBIASSHIFT, b = p[2] << NETBIASSHIFT, a = p[3] << NETBIASSHIFT;
        int j = contest(r, g, b, a);
        alter_single(alpha, j, r, g, b, a);
        if (rad) alter_neighbours(rad, j, r, g, b, a);
        pos += step;
        if (pos >= n) pos -= n;
        ++i;
        // Every delta samples the learning rate shrinks by 1/alphadec and the radius by 1/30: 2048
        // becomes 1980, rad 30.
        if (i % delta == 0) {
            core::cancel_point();
            alpha -= alpha / alphadec;
            radius -= radius / RADIUSDEC;
            rad = radius >> RADIUSBIASSHIFT;
            if (rad <= 1) rad = 0;
            set_radpower();
        }
    }
}

void NeuQuant::unbias() {
    for (int i = 0; i < NETSIZE; ++i) {
        for (int c = 0; c < 4; ++c) {
            // Rounds off the four bias bits: 2056 gives 129, 2055 gives 128.
            int v = (net_[i][c] + (1 << (NETBIASSHIFT - 1))) >> NETBIASSHIFT;
            net_[i][c] = std::clamp(v, 0, 255);
        }
        // Field 4 keeps the palette position so index_of can report it after sorting.
        net_[i][4] = i;
    }
}

// Sorts the network on green and indexes the first neuron of each green value.
void NeuQuant::build_index() {
    // A selection sort on green; netindex_[g] gets the midpoint of the run of neurons with green
    // g, and greens with no neuron get the start of the next run.
    int previouscol = 0, startpos = 0;
    for (int i = 0; i < NETSIZE; ++i) {
        int smallpos = i, smallval = net_[i][1];
        for (int j = i + 1; j < NETSIZE; ++j)
            if (net_[j][1] < smallval) smallpos = j, smallval = net_[j][1];
        if (i != smallpos) std::swap(net_[i], net_[smallpos]);
        if (smallval != previouscol) {
            netindex_[std::size_t(previouscol)] = (startpos + i) >> 1;
            for (int j = previouscol + 1; j < smallval; ++j) netindex_[std::size_t(j)] = i;
            previouscol = smallval;
            startpos = i;
        }
    }
    // The last run and every green above it resolve to the top neuron.
    netindex_[std::size_t(previouscol)] = (startpos + MAXNETPOS) >> 1;
    for (int j = previouscol + 1; j < 256; ++j) netindex_[std::size_t(j)] = MAXNETPOS;
}

int NeuQuant::index_of(int r, int g, int b, int a) const {
    int bestd = 1 << 30, best = 0;
    // Searches outward from the green entry in both directions, stopping a direction once the
    // green difference alone reaches the best distance.
    int i = netindex_[std::size_t(std::clamp(g, 0, 255))], j = i - 1;
    // Adds channel differences one at a time, giving up as soon as the partial sum reaches the
    // best; the result is the learning-order position in p[4].
    auto consider = [&](const std::array<int, 5>& p, int dist) {
        dist = std::abs(dist) + std::abs(p[0] - r);
        if (dist >= bestd) return;
        dist += std::abs(p[2] - b);
        if (dist >= bestd) return;
        dist += std::abs(p[3] - a);
        if (dist < bestd) bestd = dist, best = p[4];
    };
    while (i < NETSIZE || j >= 0) {
        if (i < NETSIZE) {
            const auto& p = net_[std::size_t(i)];
            int dist = p[1] - g;
            if (dist >= bestd) {
                i = NETSIZE;
            } else {
                ++i;
                consider(p, dist);
            }
        }
        if (j >= 0) {
            const auto& p = net_[std::size_t(j)];
            int dist = g - p[1];
            if (dist >= bestd) {
                j = -1;
            } else {
                --j;
                consider(p, dist);
            }
        }
    }
    return best;
}

}  // namespace quillmar::render_raster
