#include "desktop/framework/navigation.hpp"

#include "desktop/context/config.hpp"
#include "util/text.hpp"

namespace halvane::framework {

namespace {

bool web_link(std::string_view uri) {
  std::string lower = text::ascii_lower(std::string(uri.substr(0, 8)));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace

std::string app_origin() { return std::string(context::app_scheme) + "://" + context::app_host; }

bool on_app_origin(std::string_view uri) {
  static const std::string origin = app_origin();
  if (!uri.starts_with(origin)) return false;
  std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

Route route_navigation(std::string_view uri, bool main_frame) {
  if (on_app_origin(uri)) return Route::stay;
  // Our own pages may hold empty frames; nothing else loads inside them.
  if (!main_frame && (uri == "about:blank" || uri == "about:srcdoc")) return Route::stay;
  if (main_frame && web_link(uri)) return Route::open_outside;
  return Route::refuse;
}

Route route_new_window(std::string_view uri) { return web_link(uri) ? Route::open_outside : Route::refuse; }

}  // namespace halvane::framework
