// The one rewrite of the package libxlsxwriter saved: docProps/app.xml names
// this application, numbers that need all 17 significant digits get them
// back, and every other entry is copied raw.
#include <zlib.h>

#include <cstdint>
#include <cstring>

#include "tools/office/xlsx.hpp"
#include "tools/office/zip.hpp"
#include "util/error.hpp"

namespace halvane::office::xlsx {
namespace {

// Limit of 256 MiB on the unpacked size an entry declares, checked before that much memory is
// allocated.
constexpr std::size_t max_part = std::size_t{256} << 20;

[[noreturn]] void broken() { throw Error("the saved workbook is not a readable ZIP archive"); }

// Reads a little-endian number of up to four bytes, highest byte first: 50 4B 05 06 gives
// 0x06054b50. Reading past the end throws, so callers can pass offsets taken from the archive.
std::uint32_t le(std::string_view s, std::size_t at, int bytes) {
  if (at + static_cast<std::size_t>(bytes) > s.size()) broken();
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

std::string inflate_raw(const RawEntry& e) {
  if (e.method == 0) return std::string(e.data);
  if (e.method != 8 || e.size > max_part) broken();
  std::string out(static_cast<std::size_t>(e.size), '\0');
  z_stream z{};
  // Negative window bits select raw deflate: ZIP entries carry no zlib header or checksum.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) broken();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(e.data.data()));
  z.avail_in = static_cast<uInt>(e.data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The output buffer has exactly the declared size, so one call must reach the end of the stream;
  // a longer or shorter result is refused below. inflateEnd runs before that check because
  // broken() throws.
  int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  if (rc != Z_STREAM_END || z.total_out != e.size) broken();
  return out;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// Puts the exact texts into the <v> of the named cells.
std::string patch_numbers(std::string_view xml, const std::map<std::string, std::string, std::less<>>& exact) {
  std::string out;
  out.reserve(xml.size() + exact.size() * 2);
  std::size_t at = 0;
  while (true) {
    std::size_t c = xml.find("<c r=\"", at);
    if (c == std::string_view::npos) break;
    std::size_t name_start = c + 6;
    std::size_t name_end = xml.find('"', name_start);
    if (name_end == std::string_view::npos) break;
    auto it = exact.find(xml.substr(name_start, name_end - name_start));
    std::size_t cell_end = xml.find("</c>", name_end);
    std::size_t v = xml.find("<v>", name_end);
    std::size_t v_end = v == std::string_view::npos ? v : xml.find("</v>", v);
    // A closing </v> beyond this cell's </c> belongs to a later cell, so a cell without a value
    // never takes its neighbour's. Such cells, and those not in `exact`, are copied unchanged.
    if (it == exact.end() || cell_end == std::string_view::npos || v_end == std::string_view::npos ||
        v_end > cell_end) {
      out.append(xml.substr(at, name_end - at));
      at = name_end;
      continue;
    }
    // Copies through "<v>" (three characters), then swaps the number: with B7 mapped to
    // 0.30000000000000004, <v>0.3</v> becomes <v>0.30000000000000004</v>. The closing tag goes out
    // with the next append.
    out.append(xml.substr(at, v + 3 - at));
    out += it->second;
    at = v_end;
  }
  out.append(xml.substr(at));
  return out;
}

}  // namespace

std::string rewrite_package(std::string_view zip, const ExactNumbers& exact) {
  if (zip.size() < 22) broken();
  // The end record is 22 bytes plus a comment of at most 65535, so its signature is searched
  // backwards from the last place it can start.
  std::size_t eocd = zip.size() - 22;
  while (le(zip, eocd, 4) != 0x06054b50u) {
    if (eocd == 0 || zip.size() - eocd > 22 + 65535) broken();
    --eocd;
  }
  // Entries are walked through the central directory, whose sizes and checksum are filled in even
  // where a local header leaves them to a trailing descriptor.
  std::uint32_t count = le(zip, eocd + 10, 2);
  std::size_t at = le(zip, eocd + 16, 4);
  ZipWriter out;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (le(zip, at, 4) != 0x02014b50u) broken();
    RawEntry e;
    e.method = static_cast<std::uint16_t>(le(zip, at + 10, 2));
    e.crc = le(zip, at + 16, 4);
    std::uint32_t packed = le(zip, at + 20, 4);
    e.size = le(zip, at + 24, 4);
    std::size_t name_len = le(zip, at + 28, 2);
    std::size_t skip = name_len + le(zip, at + 30, 2) + le(zip, at + 32, 2);
    std::size_t local = le(zip, at + 42, 4);
    if (at + 46 + name_len > zip.size()) broken();
    std::string name(zip.substr(at + 46, name_len));
    at += 46 + skip;
    if (le(zip, local, 4) != 0x04034b50u) broken();
    // The local header has its own name and extra-field lengths, and the extra field may differ
    // from the directory's, so the data offset is computed from these.
    std::size_t data = local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2);
    if (data + packed > zip.size()) broken();
    e.data = zip.substr(data, packed);
    if (name == "docProps/app.xml") {
      std::string text = inflate_raw(e);
      replace_all(text, "<Application>Microsoft Excel</Application>", "<Application>Halvane</Application>");
      out.add(name, text);
    } else if (auto it = exact.find(name); it != exact.end() && !it->second.empty()) {
      // A whole sheet compressed again: the fastest level keeps this step
      // from costing more than the writer's own.
      std::string xml = patch_numbers(inflate_raw(e), it->second);
      std::string packed_again = deflate(xml, 1);
      // The checksum and size are those of the patched text; the directory's values describe the
      // old one.
      out.add_raw(name, RawEntry{8, crc32(xml), xml.size(), packed_again});
    } else {
      out.add_raw(name, e);
    }
  }
  return out.finish();
}

}  // namespace halvane::office::xlsx
