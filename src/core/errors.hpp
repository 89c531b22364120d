// Exceptions thrown by the libraries; the binding maps each to a Python exception
// carrying the same message text.
#pragma once
#include <stdexcept>
#include <string>

namespace quillmar::core {

// -> ValueError
struct ValueError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// -> MemoryError (an allocation refused up front, before anything is built)
struct MemoryError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// -> the module's internal-error class (derived from BaseException)
struct InternalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Largest single allocation a caller-sized request may ask for.
inline constexpr double ALLOC_LIMIT_BYTES = 4e9;

// Throws MemoryError "{name} would allocate {description} ({x.x} GB, limit 4 GB);
// reduce the resolution or the bin count" when bytes > 4e9.
void check_alloc(const std::string& name, const std::string& description, double bytes);

// Plain decimal text of an unsigned count (no exponent, no grouping).
std::string decimal(unsigned long long v);
// Shortest text that reads back as the same double, for error messages.
std::string shortest(double v);

} // namespace quillmar::core
