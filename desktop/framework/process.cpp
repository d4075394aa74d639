#include "desktop/framework/process.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

namespace halvane::framework {

std::optional<std::string> open_with_system(const std::string& target) {
  GError* error = nullptr;
  std::string uri = target;
  // A plain path becomes a file URI; anything with a scheme goes as it is.
  if (!target.empty() && target.front() == '/') {
    gchar* u = g_filename_to_uri(target.c_str(), nullptr, &error);
    if (!u) {
      std::string text = error->message;
      g_error_free(error);
      return text;
    }
    uri = u;
    g_free(u);
  }
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
  std::string text = error ? error->message : "no application opens " + uri;
  if (error) g_error_free(error);
  return text;
}

std::string restart_target() {
  if (const char* image = std::getenv("APPIMAGE"); image && *image) return image;
  return "/proc/self/exe";
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  if (start < all.size()) args.push_back(all.substr(start));
  return args;
}

std::string exec_self() {
  std::string target = restart_target();
  std::vector<std::string> args = own_arguments();
  if (args.empty()) args.push_back(target);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Our sockets are close-on-exec, so the new image binds the single-instance
  // name again and the web processes lose their peer and end.
  ::execv(target.c_str(), argv.data());
  return "couldn't restart " + target + ": " + std::strerror(errno);
}

void restart_process() {
  std::cerr << exec_self() << "\n";
  std::exit(1);
}

}  // namespace halvane::framework
