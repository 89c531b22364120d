/*
 * Consumes an image and returns it with a field built from the given values and table.
 */
#include "core/scene.hpp"

namespace quillmar::core {

ImageData ImageData::with_field(std::vector<float>&& values, std::vector<uint8_t>&& lut) && {
    ImageData out = std::move(*this);
    out.field = ImageField{make_shared_buf(std::move(values)), make_shared_buf(std::move(lut))};
    return out;
}

} // namespace quillmar::core
