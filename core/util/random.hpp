#pragma once
// Unpredictable tokens from the kernel's random source.
#include <cstddef>
#include <string>

namespace halvane {

// `bytes` random bytes as lower-case hexadecimal; throws when the source
// cannot be read.
std::string random_hex(std::size_t bytes);

}  // namespace halvane
