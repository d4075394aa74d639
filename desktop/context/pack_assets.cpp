// halvane-pack-assets: turns the web UI's build output into a C++ source
// that compiles it into the executable. Runs on the build machine before
// anything that embeds the UI.
//
//   halvane-pack-assets --name FUNCTION --dist DIR --icon PNG --out FILE
//
// Every file under DIR becomes one Brotli stream (quality 11, 22-bit window)
// keyed by "/" and its path below DIR; every script adds the SHA-256 hash
// text that the content security policy lists; every HTML document gets the
// hashes of its inline scripts; the PNG becomes the window icon's raw RGBA
// pixels. FILE defines `const AssetSource& FUNCTION()` and is rewritten only
// when its text changes, so an unchanged UI recompiles nothing.
#include <brotli/encode.h>
#include <png.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/base64.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace {

struct Packed {
  std::string key;
  std::string stored;
  std::size_t plain_size = 0;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string hash_text(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return "'sha256-" + halvane::base64::encode({reinterpret_cast<const char*>(digest), sizeof digest}) + "'";
}

std::string compress(const std::string& plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("Brotli compression failed");
  out.resize(size);
  return out;
}

// Whether the attribute text of an opening tag carries a src attribute.
bool has_src(std::string_view attributes) {
  for (std::size_t at = attributes.find("src"); at != std::string_view::npos; at = attributes.find("src", at + 1)) {
    bool starts = at > 0 && halvane::text::is_ascii_space(attributes[at - 1]);
    std::size_t after = at + 3;
    while (after < attributes.size() && halvane::text::is_ascii_space(attributes[after])) ++after;
    if (starts && after < attributes.size() && attributes[after] == '=') return true;
  }
  return false;
}

// The hash texts of the inline scripts of an HTML document.
std::vector<std::string> inline_script_hashes(const std::string& html) {
  std::vector<std::string> hashes;
  std::string folded = halvane::text::ascii_lower(html);
  std::size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    std::size_t tag_end = folded.find('>', at);
    if (tag_end == std::string::npos) break;
    std::string_view attributes(folded.data() + at + 7, tag_end - at - 7);
    std::size_t close = folded.find("</script", tag_end);
    if (close == std::string::npos) break;
    if (!has_src(attributes)) hashes.push_back(hash_text(std::string_view(html).substr(tag_end + 1, close - tag_end - 1)));
    at = close;
  }
  return hashes;
}

bool is_script(const std::string& key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;
};

Icon read_icon(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    throw std::runtime_error("cannot read the icon " + path.string() + ": " + image.message);
  image.format = PNG_FORMAT_RGBA;
  Icon icon;
  icon.width = image.width;
  icon.height = image.height;
  icon.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    throw std::runtime_error("cannot decode the icon " + path.string() + ": " + message);
  }
  return icon;
}

// Octal escapes always take three digits, so no following byte can run on.
void write_bytes(std::ostream& out, std::string_view bytes) {
  static const char* digits = "01234567";
  std::string line;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    line += '\\';
    line += digits[b >> 6];
    line += digits[(b >> 3) & 7];
    line += digits[b & 7];
    if (line.size() >= 4 * 40 || i + 1 == bytes.size()) {
      out << "    \"" << line << "\"\n";
      line.clear();
    }
  }
  if (bytes.empty()) out << "    \"\"\n";
}

std::string literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string generate(const std::string& name, const std::vector<Packed>& assets,
                     const std::vector<std::string>& script_hashes,
                     const std::map<std::string, std::vector<std::string>>& documents, const Icon& icon) {
  std::ostringstream out;
  out << "// Generated by halvane-pack-assets; do not edit.\n"
      << "#include \"desktop/context/assets.hpp\"\n\n"
      << "namespace halvane::context {\n\nnamespace {\n\n"
      << "using namespace std::string_view_literals;\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "// " << assets[i].key << "\n"
        << "constexpr std::string_view stored_" << i << " = \n";
    write_bytes(out, assets[i].stored);
    out << "    \"\"sv;\n\n";
  }
  out << "constexpr Asset assets[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i)
    out << "    {" << literal(assets[i].key) << ", stored_" << i << ", " << assets[i].plain_size << "},\n";
  out << "};\n\n";
  out << "constexpr std::string_view script_hashes[] = {\n";
  for (const auto& h : script_hashes) out << "    " << literal(h) << ",\n";
  if (script_hashes.empty()) out << "    \"\",\n";
  out << "};\n\n";
  std::size_t d = 0;
  for (const auto& [key, hashes] : documents) {
    out << "constexpr std::string_view document_" << d++ << "[] = {";
    for (const auto& h : hashes) out << literal(h) << ", ";
    out << "\"\"};\n";
  }
  out << "\nconstexpr DocumentHashes documents[] = {\n";
  d = 0;
  for (const auto& [key, hashes] : documents)
    out << "    {" << literal(key) << ", {document_" << d++ << ", " << hashes.size() << "}},\n";
  if (documents.empty()) out << "    {\"\", {}},\n";
  out << "};\n\n"
      << "constexpr std::string_view icon_rgba = \n";
  write_bytes(out, icon.rgba);
  out << "    \"\"sv;\n\n"
      << "constexpr AssetSource source{\n"
      << "    {assets, " << assets.size() << "},\n"
      << "    {script_hashes, " << script_hashes.size() << "},\n"
      << "    {documents, " << documents.size() << "},\n"
      << "    {" << icon.width << ", " << icon.height << ", icon_rgba},\n"
      << "};\n\n"
      << "}  // namespace\n\n"
      << "const AssetSource& " << name << "() { return source; }\n\n"
      << "}  // namespace halvane::context\n";
  return out.str();
}

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "halvane-pack-assets: " << problem << "\n"
            << "usage: halvane-pack-assets --name FUNCTION --dist DIR --icon PNG --out FILE\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  fs::path dist, icon_path, out_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) usage(arg + " needs a value");
    std::string value = argv[++i];
    if (arg == "--name")
      name = value;
    else if (arg == "--dist")
      dist = value;
    else if (arg == "--icon")
      icon_path = value;
    else if (arg == "--out")
      out_path = value;
    else
      usage("unknown option " + arg);
  }
  if (name.empty() || dist.empty() || icon_path.empty() || out_path.empty()) usage("every option is needed");

  try {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    if (!fs::is_regular_file(dist / "index.html"))
      throw std::runtime_error(dist.string() + " holds no index.html: the web UI is not built");

    std::vector<Packed> assets;
    std::vector<std::string> script_hashes;
    std::map<std::string, std::vector<std::string>> documents;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dist))
      if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      std::string key = "/" + fs::relative(file, dist).generic_string();
      std::string plain = read_file(file);
      if (key.ends_with(".html")) documents[key] = inline_script_hashes(plain);
      if (is_script(key)) script_hashes.push_back(hash_text(plain));
      assets.push_back({key, compress(plain), plain.size()});
    }
    std::sort(assets.begin(), assets.end(), [](const Packed& a, const Packed& b) { return a.key < b.key; });
    std::sort(script_hashes.begin(), script_hashes.end());

    std::string text = generate(name, assets, script_hashes, documents, read_icon(icon_path));
    std::error_code ec;
    if (fs::exists(out_path, ec) && read_file(out_path) == text) return 0;
    fs::create_directories(out_path.parent_path());
    fs::path temp = out_path;
    temp += ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out.flush()) throw std::runtime_error("cannot write " + temp.string());
    }
    fs::rename(temp, out_path);
  } catch (const std::exception& e) {
    std::cerr << "halvane-pack-assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
