#pragma once
#include <string>

namespace halvane::framework {

// The script put into the application's pages before their own scripts
// run: it defines window.__HALVANE_BRIDGE__, which carries `token` in a
// closure the page cannot read back.
std::string bridge_script(const std::string& token);

}  // namespace halvane::framework
