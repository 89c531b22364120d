// "Nice" tick positions for a linear axis, with labels that share one number of
// decimals across the axis.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace quillmar::layout {

struct Tick {
    double value;
    std::string label;
};

// Ticks in increasing order. Refuses (MemoryError) a request whose ticks would
// not fit the allocation limit; the count is known before anything is built.
std::vector<Tick> nice_ticks(double vmin, double vmax, uint64_t max_ticks);

// The step of 1, 2, 2.5 or 5 times a power of ten that cuts `span` into at most
// n - 1 intervals (10 times the power when none does).
double nice_step(double span, double n);

// Digits after the decimal point that show every multiple of `step` exactly.
int label_decimals(double step);

// Fixed notation with `decimals` digits, ties to even, no "-0".
std::string format_fixed(double v, int decimals);

}  // namespace quillmar::layout
