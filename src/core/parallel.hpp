// The process-wide worker pool. Every parallel loop in the module goes through
// parallel_for so tasks only ever write their own output slot. Nested calls
// (a band task inside a frame task) are allowed.
#pragma once
#include <cstddef>
#include <functional>

namespace quillmar::core {

// Runs body(i) for i in [0, n), possibly concurrently. Exceptions thrown by a
// task are captured; the first one (lowest index) is rethrown after all tasks end.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

// Number of workers the pool uses (processors available to the process).
std::size_t pool_size();

} // namespace quillmar::core
