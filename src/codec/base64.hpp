// Standard Base64 (RFC 4648 alphabet, with padding).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace quillmar::codec {

std::string base64(const uint8_t* data, std::size_t n);

}  // namespace quillmar::codec
