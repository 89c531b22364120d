// Separable box (area-average) filter taps for resampling images.
#pragma once
#include <cstdint>
#include <vector>

namespace quillmar::core {

struct AxisTaps {
    struct Tap {
        uint32_t index;
        float weight;
    };
    std::vector<uint32_t> offsets;  // dst length + 1 entries
    std::vector<Tap> taps;

    static AxisTaps box_filter(uint32_t a, uint32_t b);
};

}  // namespace quillmar::core
