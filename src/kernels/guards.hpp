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

// Shortest text that reads back as the same double, for error messages.
std::string shortest(double v);

}  // namespace quillmar::kernels
