#pragma once
// Small real PNG files for tests and benchmarks that hand images to real
// readers: 8-bit RGB, one IDAT chunk, zlib-compressed.
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace halvane::testing {

struct Rgb {
  std::uint8_t r, g, b;
};

// A width x height image whose pixel (x, y) is colour(x, y).
inline std::string png(std::uint32_t width, std::uint32_t height,
                       const std::function<Rgb(std::uint32_t, std::uint32_t)>& colour) {
  auto be = [](std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(v >> s & 0xFF);
  };
  auto chunk = [&](std::string& out, std::string_view type, const std::string& data) {
    be(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type) + data;
    out += body;
    be(out, static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                               static_cast<uInt>(body.size()))));
  };
  std::string raw;
  raw.reserve((1 + 3 * static_cast<std::size_t>(width)) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    raw += '\0';
    for (std::uint32_t x = 0; x < width; ++x) {
      Rgb c = colour(x, y);
      raw += static_cast<char>(c.r);
      raw += static_cast<char>(c.g);
      raw += static_cast<char>(c.b);
    }
  }
  uLongf size = ::compressBound(static_cast<uLong>(raw.size()));
  std::string z(size, '\0');
  ::compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
  z.resize(size);
  std::string ihdr;
  be(ihdr, width);
  be(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  std::string out = "\x89PNG\r\n\x1a\n";
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

// One colour all over.
inline std::string solid_png(std::uint32_t width, std::uint32_t height, Rgb c) {
  return png(width, height, [c](std::uint32_t, std::uint32_t) { return c; });
}

}  // namespace halvane::testing
