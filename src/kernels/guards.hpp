// Guards shared by the gridded kernels: the data must cover the grid, and no
// caller-sized buffer may exceed the allocation limit (core::check_alloc).
#pragma once
#include <cstdint>
#include <string>

namespace quillmar::kernels {

// ValueError when a x b overflows or when `len` values cannot fill an a x b grid.
void check_grid(uint64_t len, uint64_t a, uint64_t b, const std::string& name);

// Plain decimal text of a count that may exceed 64 bits.
std::string decimal128(unsigned __int128 v);

// Whether v is finite, with one subtraction (inf - inf and NaN are NaN).
inline bool finite(double v) { return v - v == 0; }

}  // namespace quillmar::kernels
