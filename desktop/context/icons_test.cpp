// Every icon file the configuration lists exists beside it and holds what
// its name says: a packaging step reads the list and takes each file.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "desktop/context/config.hpp"

namespace halvane::context {
namespace {

std::string icon_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t big_endian32(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

std::uint32_t little_endian(const std::string& s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | std::uint8_t(s[at + i]);
  return v;
}

// The PNG's side length when it decodes whole and is square, else 0.
int png_side(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return 0;
  image.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  const bool whole = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
  png_image_free(&image);
  return whole && image.width == image.height ? int(image.width) : 0;
}

TEST(Icons, EveryListedIconIsARealImageOfItsKind) {
  const std::string folder = std::string(HALVANE_SOURCE_DIR) + "/desktop/";
  const std::vector<std::pair<std::string, int>> pngs = {
      {"icons/32x32.png", 32}, {"icons/128x128.png", 128}, {"icons/128x128@2x.png", 256}, {"icons/icon.png", 512}};
  std::size_t checked = 0;
  for (const std::string& icon : app_config().bundle.icons) {
    SCOPED_TRACE(icon);
    const std::string bytes = icon_file(folder + icon);
    ASSERT_GT(bytes.size(), 16u) << "missing or empty";
    if (icon.ends_with(".png")) {
      int side = 0;
      for (const auto& [name, size] : pngs)
        if (name == icon) side = size;
      EXPECT_EQ(png_side(bytes), side);
    } else if (icon.ends_with(".ico")) {
      ASSERT_EQ(little_endian(bytes, 0, 2), 0u);
      ASSERT_EQ(little_endian(bytes, 2, 2), 1u) << "an icon resource";
      const std::uint32_t count = little_endian(bytes, 4, 2);
      ASSERT_GT(count, 0u);
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 16 * i;
        const std::uint32_t width = std::uint8_t(bytes[entry]), size = little_endian(bytes, entry + 8, 4),
                            offset = little_endian(bytes, entry + 12, 4);
        ASSERT_LE(std::size_t(offset) + size, bytes.size());
        EXPECT_EQ(png_side(bytes.substr(offset, size)), width == 0 ? 256 : int(width));
      }
    } else if (icon.ends_with(".icns")) {
      ASSERT_EQ(bytes.substr(0, 4), "icns");
      ASSERT_EQ(big_endian32(bytes, 4), bytes.size());
      std::size_t images = 0;
      for (std::size_t at = 8; at < bytes.size(); at += big_endian32(bytes, at + 4)) {
        const std::uint32_t length = big_endian32(bytes, at + 4);
        ASSERT_GE(length, 8u);
        ASSERT_LE(at + length, bytes.size());
        EXPECT_GT(png_side(bytes.substr(at + 8, length - 8)), 0) << bytes.substr(at, 4);
        ++images;
      }
      EXPECT_GT(images, 0u);
    } else {
      ADD_FAILURE() << "an icon of an unknown kind";
    }
    ++checked;
  }
  EXPECT_EQ(checked, 6u);
}

}  // namespace
}  // namespace halvane::context
