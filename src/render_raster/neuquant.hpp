// NeuQuant neural-network colour quantisation (Dekker, 1994), on RGBA pixels.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillmar::render_raster {

class NeuQuant {
public:
    static constexpr int NETSIZE = 256;

    // Learns a palette of 256 colours from `pixels` (RGBA8, n pixels) looking at
    // one pixel in `sample_factor` (1 = all; 10 is the usual trade-off).
    NeuQuant(const uint8_t* pixels, std::size_t n, int sample_factor);

    // Palette entry i as r, g, b, a.
    std::array<uint8_t, 4> color(int i) const;
    // Index of the palette colour nearest to (r, g, b, a), by the network's own search.
    int index_of(int r, int g, int b, int a) const;

private:
    void learn(const uint8_t* pixels, std::size_t n, int sample_factor);
    int contest(int r, int g, int b, int a);
    void alter_single(int alpha, int i, int r, int g, int b, int a);
    void alter_neighbours(int rad, int i, int r, int g, int b, int a);
    void unbias();
    void build_index();

    // Neuron: r, g, b, a (biased while learning), then its palette position.
    std::array<std::array<int, 5>, NETSIZE> net_{};
    std::array<int, 256> netindex_{};
    std::array<int, NETSIZE> bias_{};
    std::array<int, NETSIZE> freq_{};
    std::array<int, NETSIZE> radpower_{};
    std::array<std::array<uint8_t, 4>, NETSIZE> palette_{};
};

}  // namespace quillmar::render_raster
