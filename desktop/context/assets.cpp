#include "desktop/context/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace halvane::context {

namespace {

bool has_extension(std::string_view key, std::string_view extension) {
  std::size_t slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  return name.size() > extension.size() && name.ends_with(extension);
}

// A script or style sheet is never answered by the entry document: the
// browser would run HTML as a module and leave the window blank.
bool names_code(std::string_view path) {
  return has_extension(path, ".js") || has_extension(path, ".mjs") || has_extension(path, ".css");
}

}  // namespace

const Asset* find_asset(const AssetSource& source, std::string_view key) {
  auto it = std::lower_bound(source.assets.begin(), source.assets.end(), key,
                             [](const Asset& a, std::string_view k) { return a.key < k; });
  if (it == source.assets.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> decompress(const Asset& asset) {
  // One byte of room beyond the stored size tells a longer stream from an exact one.
  std::string plain(asset.plain_size + 1, '\0');
  std::size_t size = plain.size();
  BrotliDecoderResult result =
      BrotliDecoderDecompress(asset.stored.size(), reinterpret_cast<const std::uint8_t*>(asset.stored.data()), &size,
                              reinterpret_cast<std::uint8_t*>(plain.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size) return std::nullopt;
  plain.resize(size);
  return plain;
}

std::string_view content_type(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  for (const auto& [extension, type] : types)
    if (has_extension(key, extension)) return type;
  return "application/octet-stream";
}

std::string page_policy(std::string_view configured, const AssetSource& source, std::string_view key) {
  std::vector<std::string_view> hashes(source.script_hashes.begin(), source.script_hashes.end());
  for (const DocumentHashes& document : source.document_hashes)
    if (document.key == key) hashes.insert(hashes.end(), document.hashes.begin(), document.hashes.end());

  std::vector<std::string> directives;
  bool has_script_src = false;
  // These three do not fall back to default-src, so a policy that leaves
  // them out lets injected markup set a base URL, post a form or embed a
  // plugin; each is shut unless the configuration names it.
  struct Closed {
    std::string_view name;
    bool named = false;
  };
  Closed closed[] = {{"base-uri"}, {"form-action"}, {"object-src"}};
  for (std::size_t start = 0; start <= configured.size();) {
    std::size_t end = configured.find(';', start);
    if (end == std::string_view::npos) end = configured.size();
    std::string_view directive = text::trim_ascii(configured.substr(start, end - start));
    start = end + 1;
    if (directive.empty()) continue;
    std::string text(directive);
    std::string_view name = directive.substr(0, directive.find_first_of(" \t"));
    for (Closed& c : closed)
      if (name == c.name) c.named = true;
    if (name == "script-src") {
      has_script_src = true;
      for (std::string_view h : hashes) text += " " + std::string(h);
    }
    directives.push_back(std::move(text));
  }
  if (!has_script_src) {
    std::string text = "script-src 'self'";
    for (std::string_view h : hashes) text += " " + std::string(h);
    directives.push_back(std::move(text));
  }
  for (const Closed& c : closed)
    if (!c.named) directives.push_back(std::string(c.name) + " 'none'");
  std::string policy;
  for (const std::string& d : directives) policy += (policy.empty() ? "" : "; ") + d;
  return policy;
}

std::string decode_path(std::string_view path) {
  return text::percent_decode(path.substr(0, path.find_first_of("?#")));
}

Response serve(const AssetSource& source, std::string_view request_path, std::string_view configured_policy) {
  std::string path = decode_path(request_path);
  if (path.empty() || path == "/") path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();

  auto answer = [&](const std::string& key) -> std::optional<Response> {
    const Asset* asset = find_asset(source, key);
    if (!asset) return std::nullopt;
    std::optional<std::string> body = decompress(*asset);
    if (!body) return std::nullopt;
    Response r;
    r.key = key;
    r.content_type = std::string(content_type(key));
    r.body = std::move(*body);
    if (key.ends_with(".html")) r.policy = page_policy(configured_policy, source, key);
    return r;
  };

  for (const std::string& key : {path, path + ".html", (folder == "/" ? "" : folder) + "/index.html"})
    if (auto r = answer(key)) return std::move(*r);
  if (!names_code(path))
    if (auto r = answer("/index.html")) return std::move(*r);
  Response missing;
  missing.status = 404;
  missing.content_type = "text/plain";
  missing.body = "not found: " + path;
  return missing;
}

}  // namespace halvane::context
