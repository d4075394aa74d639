#pragma once
// Small text helpers the tools share.
#include <string_view>

namespace halvane::tools::text {

// Without Unicode white space (the White_Space property) at either end.
// Invalid UTF-8 at an end is kept as it is.
std::string_view trim_space(std::string_view s);

}  // namespace halvane::tools::text
