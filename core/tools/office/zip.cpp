#include "tools/office/zip.hpp"

#include <algorithm>
#include <limits>

#include <zlib.h>

#include "util/error.hpp"

namespace halvane::office {
namespace {

constexpr std::uint16_t dos_time = 0;
constexpr std::uint16_t dos_date = 0x0021;  // 1980-01-01
constexpr std::uint16_t version = 20;       // 2.0: deflate
constexpr std::uint64_t max32 = std::numeric_limits<std::uint32_t>::max();

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}

[[noreturn]] void too_large() { throw Error("the archive is too large for a ZIP file without ZIP64"); }

std::uint32_t size32(std::uint64_t n) {
  if (n >= max32) too_large();
  return static_cast<std::uint32_t>(n);
}

}  // namespace

std::uint32_t crc32(std::string_view bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    auto chunk = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    crc = ::crc32(crc, p, chunk);
    p += chunk;
    left -= chunk;
  }
  return static_cast<std::uint32_t>(crc);
}

std::string deflate(std::string_view bytes, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw Error("cannot start the deflate compressor");
  constexpr std::size_t chunk = std::size_t{1} << 30;  // what one zlib call takes at most
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(bytes.size())));
  std::size_t in_done = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    std::size_t in_now = std::min(bytes.size() - in_done, chunk);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + in_done));
    zs.avail_in = static_cast<uInt>(in_now);
    if (zs.total_out == out.size()) out.resize(out.size() + 4096);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(std::min(out.size() - zs.total_out, chunk));
    bool last = in_done + in_now == bytes.size();
    rc = ::deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
    in_done += in_now - zs.avail_in;
    if (rc == Z_BUF_ERROR) rc = Z_OK;  // no progress possible this round; go on with more room
  }
  std::size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw Error("deflate failed");
  out.resize(written);
  return out;
}

void ZipWriter::add(std::string_view name, std::string_view content) {
  size32(content.size());  // refuse before compressing, not after
  std::string data = deflate(content);
  add_raw(name, RawEntry{8, crc32(content), content.size(), data});
}

void ZipWriter::add_raw(std::string_view name, const RawEntry& e) {
  if (name.size() > 0xFFFF) throw Error("a ZIP entry name is too long");
  if (entries_ == 0xFFFF) too_large();
  std::uint32_t offset = size32(archive_.size());
  std::uint32_t csize = size32(e.data.size()), usize = size32(e.size);
  if (archive_.size() + 30 + name.size() + e.data.size() >= max32) too_large();

  // The fields the local header and the central directory entry share.
  std::string common;
  put16(common, version);  // version needed to extract
  put16(common, 0);        // flags
  put16(common, e.method);
  put16(common, dos_time);
  put16(common, dos_date);
  put32(common, e.crc);
  put32(common, csize);
  put32(common, usize);
  put16(common, static_cast<std::uint16_t>(name.size()));
  put16(common, 0);  // extra field length

  put32(archive_, 0x04034b50);
  archive_ += common;
  archive_ += name;
  archive_ += e.data;

  put32(central_, 0x02014b50);
  put16(central_, version);  // version made by
  central_ += common;
  put16(central_, 0);  // comment length
  put16(central_, 0);  // disk number
  put16(central_, 0);  // internal attributes
  put32(central_, 0);  // external attributes
  put32(central_, offset);
  central_ += name;
  ++entries_;
}

std::string ZipWriter::finish() {
  std::uint32_t offset = size32(archive_.size());
  std::uint32_t size = size32(central_.size());
  if (std::uint64_t{offset} + size + 22 >= max32) too_large();
  archive_ += central_;
  put32(archive_, 0x06054b50);
  put16(archive_, 0);  // this disk
  put16(archive_, 0);  // disk of the central directory
  put16(archive_, static_cast<std::uint16_t>(entries_));
  put16(archive_, static_cast<std::uint16_t>(entries_));
  put32(archive_, size);
  put32(archive_, offset);
  put16(archive_, 0);  // comment length
  std::string out = std::move(archive_);
  archive_.clear();
  central_.clear();
  entries_ = 0;
  return out;
}

}  // namespace halvane::office
