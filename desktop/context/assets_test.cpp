#include "desktop/context/assets.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"
#include "util/base64.hpp"

namespace halvane::context {

// Packed at build time from testdata/dist and testdata/icon.png.
const AssetSource& fixture_assets();

namespace {

namespace fs = std::filesystem;

const fs::path fixture = fs::path(HALVANE_SOURCE_DIR) / "desktop/context/testdata/dist";
constexpr std::string_view configured = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string sha256_text(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return "'sha256-" + base64::encode({reinterpret_cast<const char*>(digest), sizeof digest}) + "'";
}

// The window size that a Brotli stream header announces, in bits; 17 stands
// for every size up to 17.
int window_bits(std::string_view stream) {
  auto bit = [&](int i) { return (static_cast<unsigned char>(stream[i / 8]) >> (i % 8)) & 1; };
  if (!bit(0)) return 16;
  int n = bit(1) | bit(2) << 1 | bit(3) << 2;
  return 17 + n;
}

TEST(Assets, LookupChainServesTheAssetOrTheEntryDocument) {
  struct Case {
    std::string path;
    int status;
    std::string key;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"", 200, "/index.html", "text/html"},
      {"/", 200, "/index.html", "text/html"},
      {"/index.html", 200, "/index.html", "text/html"},
      {"index.html", 200, "/index.html", "text/html"},
      {"/index.html?v=2#routing", 200, "/index.html", "text/html"},
      {"/connections", 200, "/index.html", "text/html"},
      {"/deep/link/with/parts", 200, "/index.html", "text/html"},
      {"/about", 200, "/about.html", "text/html"},
      {"/guide", 200, "/guide/index.html", "text/html"},
      {"/guide/", 200, "/guide/index.html", "text/html"},
      {"/assets/core-Co7g8h9i.js", 200, "/assets/core-Co7g8h9i.js", "text/javascript"},
      {"/assets/%63ore-Co7g8h9i.js", 200, "/assets/core-Co7g8h9i.js", "text/javascript"},
      {"/assets/index-Cs4d5e6f.css", 200, "/assets/index-Cs4d5e6f.css", "text/css"},
      {"/assets/missing-AAAAAAAA.png", 200, "/index.html", "text/html"},
      {"/%zz", 200, "/index.html", "text/html"},
      {"/trailing%", 200, "/index.html", "text/html"},
      {"/nul%00", 200, "/index.html", "text/html"},
      // A missing script or style sheet is an error, not the entry document.
      {"/assets/index-OLDHASH1.js", 404, "", "text/plain"},
      {"/assets/chunk.mjs", 404, "", "text/plain"},
      {"/assets/index-OLDHASH1.css", 404, "", "text/plain"},
      {"/assets/index-OLDHASH1.js?x=1", 404, "", "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Response r = serve(fixture_assets(), c.path, configured);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.key, c.key);
    EXPECT_EQ(r.content_type, c.type);
    if (c.status == 200) {
      EXPECT_EQ(r.body, read(fixture / c.key.substr(1)));
    }
    // Only HTML documents carry the policy, every one of them.
    EXPECT_EQ(r.policy.has_value(), c.key.ends_with(".html"));
  }
}

TEST(Assets, ContentTypesFollowTheExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html"},       {"/assets/a.js", "text/javascript"}, {"/assets/a.mjs", "text/javascript"},
      {"/assets/a.css", "text/css"},      {"/a.svg", "image/svg+xml"},          {"/a.png", "image/png"},
      {"/a.json", "application/json"},    {"/a.woff2", "font/woff2"},           {"/a.wasm", "application/wasm"},
      {"/LICENSE", "application/octet-stream"}, {"/.js", "application/octet-stream"},
      {"/a.js.map", "application/json"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(content_type(key), type) << key;
}

TEST(Assets, PolicyAddsTheScriptHashesToScriptSrc) {
  const AssetSource& source = fixture_assets();
  std::string hashes;
  for (std::string_view h : source.script_hashes) hashes += " " + std::string(h);

  const std::string closed = "; base-uri 'none'; form-action 'none'; object-src 'none'";
  // No script-src configured: one is made with 'self' first.
  Response page = serve(source, "/connections", configured);
  ASSERT_TRUE(page.policy);
  EXPECT_EQ(*page.policy, std::string(configured) + "; script-src 'self'" + hashes + closed);

  // A configured script-src keeps its sources and gets the hashes after them.
  EXPECT_EQ(page_policy("script-src 'self' blob: ;style-src 'self'", source, "/index.html"),
            "script-src 'self' blob:" + hashes + "; style-src 'self'" + closed);

  // A document's own inline-script hashes follow the list.
  EXPECT_EQ(page_policy("default-src 'self'", source, "/about.html"),
            "default-src 'self'; script-src 'self'" + hashes + " " + sha256_text("window.about = 1;") + closed);
}

TEST(Assets, PolicyClosesWhatDoesNotFallBackUnlessConfigured) {
  const AssetSource& source = fixture_assets();
  std::string policy = page_policy("script-src 'self'; object-src 'self'; form-action https:", source, "/x.html");
  EXPECT_NE(policy.find("; object-src 'self'"), std::string::npos) << policy;
  EXPECT_NE(policy.find("; form-action https:"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("object-src 'none'"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("form-action 'none'"), std::string::npos) << policy;
  EXPECT_TRUE(policy.ends_with("; base-uri 'none'")) << policy;
}

TEST(Assets, StreamThatDoesNotDecompressCountsAsMissing) {
  const AssetSource& good = fixture_assets();
  const Asset* index = find_asset(good, "/index.html");
  const Asset* script = find_asset(good, "/assets/core-Co7g8h9i.js");
  ASSERT_TRUE(index && script);
  // Brotli has no checksum: a cut stream is the corruption it reliably notices.
  std::string broken(script->stored.substr(0, script->stored.size() / 2));
  const Asset assets[] = {
      {"/assets/core-Co7g8h9i.js", broken, script->plain_size},
      {"/index.html", index->stored, index->plain_size},
      {"/settings.html", script->stored, script->plain_size + 1},  // decodes to a different size
  };
  AssetSource source{assets, {}, {}, {}};
  EXPECT_EQ(serve(source, "/assets/core-Co7g8h9i.js", "").status, 404);
  Response fallback = serve(source, "/settings", "");
  EXPECT_EQ(fallback.status, 200);
  EXPECT_EQ(fallback.key, "/index.html");

  const Asset only_broken[] = {{"/index.html", broken, script->plain_size}};
  AssetSource nothing{only_broken, {}, {}, {}};
  EXPECT_EQ(serve(nothing, "/", "").status, 404);
}

TEST(AssetPacker, OutputReadsBackAsTheBuildOutput) {
  ASSERT_GE(sodium_init(), 0);
  const AssetSource& source = fixture_assets();

  std::set<std::string> files;
  std::vector<std::string> expected_hashes;
  for (const auto& entry : fs::recursive_directory_iterator(fixture)) {
    if (!entry.is_regular_file()) continue;
    std::string key = "/" + fs::relative(entry.path(), fixture).generic_string();
    files.insert(key);
    std::string plain = read(entry.path());
    if (key.ends_with(".js")) expected_hashes.push_back(sha256_text(plain));

    SCOPED_TRACE(key);
    const Asset* asset = find_asset(source, key);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->plain_size, plain.size());
    EXPECT_EQ(decompress(*asset), plain);
    EXPECT_LE(window_bits(asset->stored), 22);
  }
  std::set<std::string> keys;
  for (const Asset& a : source.assets) keys.insert(std::string(a.key));
  EXPECT_EQ(keys, files);
  EXPECT_TRUE(std::is_sorted(source.assets.begin(), source.assets.end(),
                             [](const Asset& a, const Asset& b) { return a.key < b.key; }));

  std::sort(expected_hashes.begin(), expected_hashes.end());
  std::vector<std::string> hashes(source.script_hashes.begin(), source.script_hashes.end());
  EXPECT_EQ(hashes, expected_hashes);
  for (const std::string& h : hashes) EXPECT_EQ(h.size(), 53u) << h;

  // Every document is in the map; only the one with an inline script has hashes.
  std::set<std::string> documents;
  for (const DocumentHashes& d : source.document_hashes) {
    documents.insert(std::string(d.key));
    std::vector<std::string> got(d.hashes.begin(), d.hashes.end());
    if (d.key == "/about.html")
      EXPECT_EQ(got, std::vector<std::string>{sha256_text("window.about = 1;")});
    else
      EXPECT_TRUE(got.empty()) << d.key;
  }
  EXPECT_EQ(documents, (std::set<std::string>{"/about.html", "/guide/index.html", "/index.html"}));

  // testdata/icon.png has pixel (x, y) = (8x, 8y, xy mod 256, 255 - 4x - 3y).
  ASSERT_EQ(source.icon.width, 32u);
  ASSERT_EQ(source.icon.height, 32u);
  ASSERT_EQ(source.icon.rgba.size(), 4096u);
  for (unsigned y = 0; y < 32; ++y)
    for (unsigned x = 0; x < 32; ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(source.icon.rgba.data()) + (y * 32 + x) * 4;
      ASSERT_EQ(p[0], 8 * x);
      ASSERT_EQ(p[1], 8 * y);
      ASSERT_EQ(p[2], (x * y) & 255);
      ASSERT_EQ(p[3], 255 - 4 * x - 3 * y);
    }
}

// Runs the packer as the build does; its exit status and what it wrote on
// standard error.
std::pair<int, std::string> pack(const fs::path& dist, const fs::path& out) {
  fs::path err = out;
  err += ".err";
  std::string command = std::string(HALVANE_BINARY_DIR) + "/desktop/context/halvane-pack-assets --name t --dist '" +
                        dist.string() + "' --icon '" + HALVANE_SOURCE_DIR + "/desktop/icons/32x32.png' --out '" +
                        out.string() + "' 2>'" + err.string() + "'";
  int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read(err)};
}

TEST(AssetPacker, RefusesABuildOutputWithoutTheEntryDocumentAndKeepsAnUnchangedSource) {
  halvane::testing::TempDir dir{"pack"};
  fs::create_directories(dir / "dist" / "assets");
  std::ofstream(dir / "dist" / "assets" / "index-AAAA.js") << "export {};\n";
  auto [status, err] = pack(dir / "dist", dir / "out.cpp");
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("holds no index.html"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir / "out.cpp"));

  std::ofstream(dir / "dist" / "index.html") << "<div id=\"root\"></div>\n";
  ASSERT_EQ(pack(dir / "dist", dir / "out.cpp").first, 0);
  auto written = fs::last_write_time(dir / "out.cpp");
  fs::last_write_time(dir / "out.cpp", written - std::chrono::hours(1));
  ASSERT_EQ(pack(dir / "dist", dir / "out.cpp").first, 0);
  EXPECT_EQ(fs::last_write_time(dir / "out.cpp"), written - std::chrono::hours(1));
}

TEST(AssetPacker, ApplicationTableHasTheEntryDocumentAndA32PixelIcon) {
  const AssetSource& app = embedded_assets();
  Response r = serve(app, "/", configured);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_EQ(app.icon.width * app.icon.height * 4, app.icon.rgba.size());
  EXPECT_EQ(app.icon.rgba.size(), 4096u);
}

}  // namespace
}  // namespace halvane::context
