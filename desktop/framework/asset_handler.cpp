#include "desktop/framework/asset_handler.hpp"

#include <utility>

namespace halvane::framework {

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

struct Directive {
  std::string name;
  std::string sources;
};

std::vector<Directive> directives(std::string_view policy) {
  std::vector<Directive> out;
  while (!policy.empty()) {
    auto semi = policy.find(';');
    std::string part = trim(policy.substr(0, semi));
    policy = semi == std::string_view::npos ? std::string_view() : policy.substr(semi + 1);
    if (part.empty()) continue;
    auto space = part.find(' ');
    out.push_back({part.substr(0, space), space == std::string::npos ? "" : trim(part.substr(space + 1))});
  }
  return out;
}

void add_sources(std::vector<Directive>& list, const std::string& name, const std::vector<std::string>& hashes) {
  if (hashes.empty()) return;
  for (Directive& d : list)
    if (d.name == name) {
      for (const auto& h : hashes) d.sources += (d.sources.empty() ? "" : " ") + h;
      return;
    }
  Directive d{name, "'self'"};
  for (const auto& h : hashes) d.sources += " " + h;
  list.push_back(std::move(d));
}

}  // namespace

std::optional<std::string> decode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    int hi = hex(path[i + 1]), lo = hex(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

std::string content_type_for(std::string_view key) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},
  };
  for (const auto& [ending, type] : types)
    if (key.ends_with(ending)) return std::string(type);
  return "application/octet-stream";
}

std::string document_policy(std::string_view configured, const std::vector<std::string>& script_hashes,
                            const std::vector<std::string>& style_hashes) {
  std::vector<Directive> list = directives(configured);
  add_sources(list, "script-src", script_hashes);
  add_sources(list, "style-src", style_hashes);
  // These three have no default-src fallback; closed, a stray <base>, <form>
  // or <object> can neither redirect the page's scripts nor post data away.
  for (const char* name : {"base-uri", "form-action", "object-src"}) {
    bool present = false;
    for (const Directive& d : list) present = present || d.name == name;
    if (!present) list.push_back({name, "'none'"});
  }
  std::string out;
  for (const Directive& d : list) {
    if (!out.empty()) out += "; ";
    out += d.name;
    if (!d.sources.empty()) out += " " + d.sources;
  }
  return out;
}

std::optional<ServedAsset> serve_asset(const AssetSource& source, std::string_view raw_path,
                                       std::string_view configured_policy) {
  std::vector<std::string> keys;
  if (std::optional<std::string> p = decode_path(raw_path)) {
    keys = {*p, *p + ".html", *p + "/index.html"};
  }
  keys.emplace_back("/index.html");
  for (const std::string& key : keys) {
    if (!source.load) break;
    std::optional<std::string> body = source.load(key);
    if (!body) continue;
    ServedAsset a;
    a.key = key;
    a.body = std::move(*body);
    a.content_type = content_type_for(key);
    if (key.ends_with(".html")) {
      std::vector<std::string> scripts = source.script_hashes;
      if (auto it = source.document_script_hashes.find(key); it != source.document_script_hashes.end())
        scripts.insert(scripts.end(), it->second.begin(), it->second.end());
      a.policy = document_policy(configured_policy, scripts, source.style_hashes);
    }
    return a;
  }
  return std::nullopt;
}

}  // namespace halvane::framework
