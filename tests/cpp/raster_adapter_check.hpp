// The rasteriser adapter built from source for a check program of its own: the
// worker pool is replaced by a serial loop, and failures are counted. Include it
// once, in the program's only source file.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "render_raster/raster.cpp"

namespace quillmar::core {

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
    for (std::size_t i = 0; i < n; ++i) body(i);
}

}  // namespace quillmar::core

using namespace quillmar::render_raster;

namespace {

int failures = 0;

[[maybe_unused]] void check(bool ok, const std::string& what) {
    if (!ok) {
        std::printf("FAIL %s\n", what.c_str());
        ++failures;
    }
}

}  // namespace
