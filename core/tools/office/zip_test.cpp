#include "tools/office/zip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace halvane::office {
namespace {

std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
  return v;
}

std::string inflate_raw(std::string_view data, std::size_t size) {
  std::string out(size, '\0');
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -MAX_WBITS), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(zs.total_out, size);
  inflateEnd(&zs);
  return out;
}

struct Entry {
  std::string name, content;
};

// Walks the archive by its central directory and checks every field that
// must be fixed, returning the entries in archive order.
std::vector<Entry> read_archive(const std::string& zip) {
  std::vector<Entry> entries;
  EXPECT_GE(zip.size(), 22u);
  std::size_t eocd = zip.size() - 22;
  EXPECT_EQ(le(zip, eocd, 4), 0x06054b50u);
  std::uint32_t count = le(zip, eocd + 10, 2), cd_size = le(zip, eocd + 12, 4), cd_at = le(zip, eocd + 16, 4);
  EXPECT_EQ(le(zip, eocd + 8, 2), count);
  EXPECT_EQ(le(zip, eocd + 20, 2), 0u);  // no comment
  EXPECT_EQ(cd_at + cd_size, eocd);
  std::size_t at = cd_at, expected_local = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(le(zip, at, 4), 0x02014b50u);
    EXPECT_EQ(le(zip, at + 8, 2), 0u) << "flags";
    EXPECT_EQ(le(zip, at + 10, 2), 8u) << "deflate";
    EXPECT_EQ(le(zip, at + 12, 2), 0u) << "DOS time";
    EXPECT_EQ(le(zip, at + 14, 2), 0x0021u) << "DOS date 1980-01-01";
    std::uint32_t crc = le(zip, at + 16, 4), csize = le(zip, at + 20, 4), usize = le(zip, at + 24, 4);
    std::uint32_t name_len = le(zip, at + 28, 2);
    EXPECT_EQ(le(zip, at + 30, 2), 0u) << "extra";
    EXPECT_EQ(le(zip, at + 32, 2), 0u) << "comment";
    std::uint32_t local = le(zip, at + 42, 4);
    EXPECT_EQ(local, expected_local) << "entries follow one another without padding";
    std::string name = zip.substr(at + 46, name_len);
    // The local header repeats the same fields.
    EXPECT_EQ(le(zip, local, 4), 0x04034b50u);
    EXPECT_EQ(zip.substr(local + 4, 26), zip.substr(at + 6, 26));
    EXPECT_EQ(zip.substr(local + 30, name_len), name);
    std::string content = inflate_raw(std::string_view(zip).substr(local + 30 + name_len, csize), usize);
    EXPECT_EQ(::crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())),
              crc);
    expected_local = local + 30 + name_len + csize;
    entries.push_back({name, content});
    at += 46 + name_len;
  }
  EXPECT_EQ(expected_local, cd_at);
  EXPECT_EQ(at, eocd);
  return entries;
}

TEST(ZipWriter, WritesEntriesInOrderWithFixedFields) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  ZipWriter zip;
  zip.add("[Content_Types].xml", "<Types/>");
  zip.add("word/document.xml", big);
  zip.add("empty", "");
  zip.add("a/b", "\x00\x01\xff");
  std::string bytes = zip.finish();
  auto entries = read_archive(bytes);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "[Content_Types].xml");
  EXPECT_EQ(entries[0].content, "<Types/>");
  EXPECT_EQ(entries[1].name, "word/document.xml");
  EXPECT_EQ(entries[1].content, big);
  EXPECT_EQ(entries[2].name, "empty");
  EXPECT_EQ(entries[2].content, "");
  EXPECT_EQ(entries[3].content, "\x00\x01\xff");
  EXPECT_LT(bytes.size(), big.size() / 3) << "compressed";
}

TEST(ZipWriter, SameInputSameBytesAndRawCopy) {
  auto make = [] {
    ZipWriter zip;
    zip.add("x.xml", "<x>hello hello hello</x>");
    return zip.finish();
  };
  std::string a = make();
  EXPECT_EQ(a, make());

  // The entry data is zlib's level-6 stream: compress2 wraps the same
  // stream in a two-byte header and a four-byte checksum.
  std::string sample;
  for (int i = 0; i < 5000; ++i) sample += std::to_string(i * 7919 % 1000) + " words, ";
  auto zlib_body = [&](int level) {
    uLongf n = compressBound(static_cast<uLong>(sample.size()));
    std::string out(n, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n,
                        reinterpret_cast<const Bytef*>(sample.data()), static_cast<uLong>(sample.size()), level),
              Z_OK);
    return out.substr(2, n - 6);
  };
  EXPECT_EQ(deflate(sample), zlib_body(6));
  EXPECT_NE(deflate(sample), zlib_body(1));

  std::string text = "<x>hello hello hello</x>";
  std::string data = deflate(text);
  ZipWriter copy;
  copy.add_raw("x.xml", RawEntry{8, crc32(text), text.size(), data});
  EXPECT_EQ(copy.finish(), a);
}

TEST(ZipWriter, EmptyArchiveIsJustTheEnd) {
  ZipWriter zip;
  std::string bytes = zip.finish();
  EXPECT_EQ(bytes.size(), 22u);
  EXPECT_TRUE(read_archive(bytes).empty());
}

}  // namespace
}  // namespace halvane::office
