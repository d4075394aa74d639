#pragma once
// The engine operations the dispatcher reaches through its seams, as far as
// the engine carries them.
#include "engine/operations.hpp"

namespace halvane::shell {

engine::ops::Pending engine_operations();

}  // namespace halvane::shell
