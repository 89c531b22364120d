/*
 * Message helpers for the exceptions: an up-front allocation check that throws MemoryError, and
 * number-to-text conversion for messages.
 */
#include "core/errors.hpp"

#include <charconv>
#include <cstdio>

namespace quillmar::core {

// For 5e9 bytes the message reads 5.0 GB; exactly 4e9 passes.
void check_alloc(const std::string& name, const std::string& description, double bytes) {
    if (!(bytes > ALLOC_LIMIT_BYTES)) return;
    char gb[64];
    std::snprintf(gb, sizeof gb, "%.1f", bytes / 1e9);
    throw MemoryError(name + " would allocate " + description + " (" + gb +
                      " GB, limit 4 GB); reduce the resolution or the bin count");
}

std::string decimal(unsigned long long v) { return std::to_string(v); }

std::string shortest(double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

} // namespace quillmar::core
