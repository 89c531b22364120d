// Questions put to fontconfig's own index of the host's fonts: which faces cover a
// character (in fontconfig's preference order), and how fontconfig ranks the files
// that offer one family and style.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scene.hpp"

namespace quillmar::fonts {

// The first face, in fontconfig's order for a sans-serif request, that covers c and
// that `accept` takes (it checks coverage by the shaper's own rule). Cached per
// character, and each file is read once per process, so every text drawn from one
// host face shares one buffer.
std::optional<core::FontData> host_face_for(char32_t c, const std::function<bool(const core::FontData&)>& accept);

// Font files (path, face index) in the order fontconfig sorts them for a request of
// `family` at that weight (100..900) and italic or upright; empty when fontconfig
// cannot answer.
std::vector<std::pair<std::string, uint32_t>> fontconfig_order(std::string_view family, uint16_t weight,
                                                               bool italic);

}  // namespace quillmar::fonts
