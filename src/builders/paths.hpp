// Paths given as vertex arrays with per-vertex codes (the encoding plotting
// front ends such as matplotlib use), turned into model paths and marker nodes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/scene.hpp"

namespace quillmar::builders {

// Vertex codes: one per vertex. A curve's codes repeat on each of its vertices.
enum PathCode : uint8_t { STOP = 0, MOVETO = 1, LINETO = 2, CURVE3 = 3, CURVE4 = 4, CLOSEPOLY = 79 };

// n vertices as interleaved x, y pairs; `codes` (n entries) may be null for a
// polyline. `t` maps each vertex before it is stored. Elements with a
// non-finite point are dropped and the path restarts with a MoveTo at the next
// drawable point. Throws ValueError on an unknown code, a code count that
// differs from the vertex count, or a curve cut short by the end of the data.
core::Path coded_path(const double* xy, std::size_t n, const uint8_t* codes, std::size_t ncodes,
                      const core::Transform& t);

// A Markers node stamping `shape` at each finite centre (x, y). With `colors`
// (4 bytes r, g, b, a per marker) each marker gets its own fill, dropped
// together with its point; n is the number of markers considered.
core::MarkersNode path_markers_node(core::Path&& shape, const double* xs, const double* ys, std::size_t n,
                                    const uint8_t* colors, std::optional<core::Color> fill);

}  // namespace quillmar::builders
