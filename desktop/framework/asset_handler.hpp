#pragma once
// How the application scheme answers a page's request from the embedded
// assets: the path is percent-decoded and looked up as itself, with
// ".html", with "/index.html", and finally as "/index.html"; HTML documents
// carry the content security policy with the script hashes added.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::framework {

// The embedded assets as the framework sees them.
struct AssetSource {
  // The plain bytes stored under `key` ("/index.html"); nothing when there
  // is no such asset or it cannot be decompressed.
  std::function<std::optional<std::string>(std::string_view key)> load;
  // "'sha256-…'" texts, in stored order.
  std::vector<std::string> script_hashes;
  std::vector<std::string> style_hashes;
  // Hashes that belong to one document only, by key.
  std::map<std::string, std::vector<std::string>, std::less<>> document_script_hashes;
};

struct ServedAsset {
  std::string key;
  std::string body;
  std::string content_type;
  std::optional<std::string> policy;  // the Content-Security-Policy header
};

// Percent-decodes a URL path; nothing for a broken escape or a NUL byte.
std::optional<std::string> decode_path(std::string_view path);

std::string content_type_for(std::string_view key);

// The policy served with a document: the configured policy, the hashes
// added to "script-src" (created with 'self' first when missing) and
// "style-src", and the directives that do not fall back to "default-src"
// closed unless the policy sets them.
std::string document_policy(std::string_view configured, const std::vector<std::string>& script_hashes,
                            const std::vector<std::string>& style_hashes);

// Nothing only when even "/index.html" cannot be served.
std::optional<ServedAsset> serve_asset(const AssetSource& source, std::string_view raw_path,
                                       std::string_view configured_policy);

}  // namespace halvane::framework
