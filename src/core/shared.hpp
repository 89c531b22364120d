// Immutable, atomically reference-counted buffers shared between the scene,
// renderers and caches. Identity (the address of the vector) is what caches key on.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

namespace quillmar::core {

template <class T>
using Shared = std::shared_ptr<const std::vector<T>>;

using SharedBytes = Shared<uint8_t>;
using SharedF32 = Shared<float>;

template <class T>
Shared<T> make_shared_buf(std::vector<T>&& v) {
    return std::make_shared<const std::vector<T>>(std::move(v));
}

} // namespace quillmar::core
