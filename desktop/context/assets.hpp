#pragma once
// The web UI compiled into the executable: a read-only table of Brotli
// streams keyed by URL path, the hashes of the scripts for the content
// security policy, and the window icon as raw pixels. The table is written
// by halvane-pack-assets at build time; nothing in it changes at run time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvane::context {

struct Asset {
  std::string_view key;     // the file's path in the UI's build output, with a leading "/"
  std::string_view stored;  // one Brotli stream (22-bit window)
  std::size_t plain_size = 0;
};

// Hashes that belong to one HTML document only (its inline scripts).
struct DocumentHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

// Rows from the top, 8 bits each for red, green, blue and alpha (not
// premultiplied): width * height * 4 bytes.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string_view rgba;
};

struct AssetSource {
  std::span<const Asset> assets;                    // in ascending order of key
  std::span<const std::string_view> script_hashes;  // "'sha256-…'", ascending
  std::span<const DocumentHashes> document_hashes;
  WindowIcon icon;
};

// The UI this program was built with.
const AssetSource& embedded_assets();

// The asset stored under exactly this key, if any.
const Asset* find_asset(const AssetSource& source, std::string_view key);

// The served bytes; none when the stream does not decompress to its size.
std::optional<std::string> decompress(const Asset& asset);

// By the key's extension: "text/html", "text/javascript", "text/css", …
std::string_view content_type(std::string_view key);

// The configured policy with the script hashes (the list and the
// document's own) added to "script-src", created as "'self'" first when the
// policy has none; "base-uri", "form-action" and "object-src" are added as
// "'none'" when the policy does not name them.
std::string page_policy(std::string_view configured, const AssetSource& source, std::string_view key);

// What the asset handler answers for one request path.
struct Response {
  int status = 200;  // 200, or 404 when nothing can be served
  std::string key;   // the asset served; empty for a 404
  std::string content_type;
  std::string body;
  // Sent as the Content-Security-Policy header; only for HTML documents.
  std::optional<std::string> policy;
};

// Percent-decodes the path, then looks it up as itself, with ".html", with
// "/index.html", and finally as "/index.html". A missing script or style
// sheet answers 404 instead of the entry document, so a broken build shows
// as an error rather than a blank window.
Response serve(const AssetSource& source, std::string_view request_path, std::string_view configured_policy);

// "%2F" and the like decoded; a malformed escape stays as it is. Whatever
// follows "?" or "#" is dropped.
std::string decode_path(std::string_view path);

}  // namespace halvane::context
