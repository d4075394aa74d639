#pragma once
// The system opener: hands a file, folder or URL to "xdg-open", which opens
// it with the desktop's default application; it does not wait for that
// application.
#include "desktop/shell/app_state.hpp"

namespace halvane::shell {

Opener system_opener();

}  // namespace halvane::shell
