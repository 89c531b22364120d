/*
 * Validates grid sizes and prints wide counts: check_grid tests a x b for overflow before
 * comparing it with len, so each failure gets its own ValueError message.
 */
#include "kernels/guards.hpp"

#include "core/errors.hpp"

namespace quillmar::kernels {

using core::decimal;

void check_grid(uint64_t len, uint64_t a, uint64_t b, const std::string& name) {
    uint64_t cells = 0;
    if (__builtin_mul_overflow(a, b, &cells))
        throw core::ValueError(name + ": grid shape " + decimal(a) + "x" + decimal(b) + " overflows");
    if (len < cells)
        throw core::ValueError(name + ": grid is " + decimal(a) + "x" + decimal(b) + " = " + decimal(cells) +
                               " values but only " + decimal(len) +
                               " were given; rows must all be the same length");
}

std::string decimal128(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v != 0) {
        // Digits come out lowest first and go to the front: 120 yields 0, then 2, then 1.
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return s;
}

}  // namespace quillmar::kernels
