#include "core/parallel.hpp"

#include <exception>
#include <mutex>
#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <vector>

namespace quillmar::core {

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
    if (n == 0) return;
    if (n == 1) {
        body(0);
        return;
    }
    std::mutex m;
    std::exception_ptr first;
    std::size_t first_index = n;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
            try {
                body(i);
            } catch (...) {
                std::lock_guard<std::mutex> g(m);
                if (i < first_index) {
                    first_index = i;
                    first = std::current_exception();
                }
            }
        }
    });
    if (first) std::rethrow_exception(first);
}

std::size_t pool_size() {
    int c = tbb::info::default_concurrency();
    return c > 0 ? static_cast<std::size_t>(c) : 1;
}

} // namespace quillmar::core
