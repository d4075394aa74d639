#pragma once
// White space as the agents' texts are trimmed: ASCII white space and the
// Unicode space characters.
#include "util/white_space.hpp"

namespace halvane::providers::cli_agent {

using utf8::space_at;
using utf8::space_before_end;
using utf8::trim;
using utf8::trim_end;
using utf8::trim_start;

}  // namespace halvane::providers::cli_agent
