#pragma once
// Where a navigation of the web view may go. The main frame stays on the
// application's own origin; web links leave for the system browser, and
// everything else is refused, so no outside page ever runs in the view.
#include <string>
#include <string_view>

namespace halvane::framework {

// "halvane://localhost"
std::string app_origin();

// True for an address on the application's origin.
bool on_app_origin(std::string_view uri);

enum class Route {
  stay,          // load it in the view
  open_outside,  // refuse it here and hand it to the system browser
  refuse,
};

// A navigation of the main frame (or a subframe) to `uri`.
Route route_navigation(std::string_view uri, bool main_frame);
// A request for a new window showing `uri`.
Route route_new_window(std::string_view uri);

}  // namespace halvane::framework
