#pragma once
// A ZIP archive assembled in memory, entry by entry in the order added.
//
// Every entry is written the same way, so the same parts always give the same
// bytes: deflate at level 6 (or copied as already compressed), the time stamp
// 1980-01-01 00:00:00, no encryption, no extra fields, no data descriptors and
// no padding. There is no ZIP64: an archive that would need it is refused.
#include <cstdint>
#include <string>
#include <string_view>

namespace halvane::office {

// An entry's data as it lies in an archive, for copying it unchanged.
struct RawEntry {
  std::uint16_t method = 8;  // 0 stored, 8 deflated
  std::uint32_t crc = 0;
  std::uint64_t size = 0;    // uncompressed
  std::string_view data;     // compressed
};

class ZipWriter {
 public:
  // Adds `content` deflated at level 6.
  void add(std::string_view name, std::string_view content);
  // Adds an entry whose compressed data is already at hand.
  void add_raw(std::string_view name, const RawEntry& entry);
  // Appends the central directory and hands over the archive's bytes; the
  // writer is empty afterwards.
  std::string finish();

 private:
  std::string archive_;
  std::string central_;
  std::uint32_t entries_ = 0;
};

// The CRC-32 that ZIP stores for `bytes`.
std::uint32_t crc32(std::string_view bytes);

// The raw deflate stream of `bytes` at compression level 6 (or `level`).
std::string deflate(std::string_view bytes, int level = 6);

}  // namespace halvane::office
