// SHA-256 (FIPS 180-4), for the stable names the service derives from its
// keys (thread keys, request ids). Here rather than from a crypto library so
// that the service builds without one; nothing secret is hashed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

std::array<uint8_t, 32> sha256(std::string_view data);

// Lower-case hex of the SHA-256 of data (64 characters).
std::string sha256_hex(std::string_view data);

}  // namespace tarnwick
