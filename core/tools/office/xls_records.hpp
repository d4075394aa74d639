#pragma once
// The records the .xls helper writes and the extractor reads: one byte of
// kind, then for cells the row and column (32 bits each), then the value: a
// 64-bit integer, a double, or a 32-bit length and that many bytes of text.
// A sheet record is a length and the sheet's name; the end record is the
// kind alone and comes only after the whole workbook. Integers are in the
// machine's own order: both ends are the same build.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace halvane::office::read::xls {

// The helper's only argument, so that it is not started by accident.
inline constexpr std::string_view helper_flag = "--cells-as-records";
// Its exit code for a file FreeXL does not open as a workbook.
inline constexpr int not_a_workbook = 2;

enum class Kind : char { sheet = 'S', text = 'T', integer = 'I', number = 'D', end = 'E' };

struct Record {
  Kind kind = Kind::end;
  std::uint32_t row = 0, col = 0;
  std::int64_t integer = 0;
  double number = 0;
  std::string text;
};

template <class T>
void put_raw(std::string& out, T v) {
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.append(b, sizeof v);
}

inline void put_sheet(std::string& out, std::string_view name) {
  out += static_cast<char>(Kind::sheet);
  put_raw(out, static_cast<std::uint32_t>(name.size()));
  out += name;
}

inline void put_cell(std::string& out, Kind kind, std::uint32_t row, std::uint32_t col) {
  out += static_cast<char>(kind);
  put_raw(out, row);
  put_raw(out, col);
}

// parse() results besides a record's size.
inline constexpr std::size_t incomplete = 0, too_long = SIZE_MAX, malformed = SIZE_MAX - 1;

// Reads the first record of `in` into `r` and gives its size; a text longer
// than `max_text` is refused before it arrives.
inline std::size_t parse(std::string_view in, std::size_t max_text, Record& r) {
  if (in.empty()) return incomplete;
  std::size_t at = 1;
  auto take = [&](auto& v) {
    if (in.size() - at < sizeof v) return false;
    std::memcpy(&v, in.data() + at, sizeof v);
    at += sizeof v;
    return true;
  };
  auto take_text = [&]() -> std::size_t {
    std::uint32_t n = 0;
    if (!take(n)) return incomplete;
    if (n > max_text) return too_long;
    if (in.size() - at < n) return incomplete;
    r.text.assign(in.data() + at, n);
    at += n;
    return at;
  };
  r.kind = static_cast<Kind>(in[0]);
  switch (r.kind) {
    case Kind::end:
      return at;
    case Kind::sheet:
      return take_text();
    case Kind::text:
    case Kind::integer:
    case Kind::number:
      if (!take(r.row) || !take(r.col)) return incomplete;
      if (r.kind == Kind::text) return take_text();
      if (r.kind == Kind::integer) return take(r.integer) ? at : incomplete;
      return take(r.number) ? at : incomplete;
  }
  return malformed;
}

}  // namespace halvane::office::read::xls
