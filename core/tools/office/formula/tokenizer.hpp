#pragma once
// Cuts a formula text into tokens.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvane::formula {

struct Tok {
  enum class Kind { Number, Text, Ref, Name, Op, Open, Close, Sep };
  Kind kind = Kind::Number;
  double number = 0;
  // Text: the literal; Name: the identifier in ASCII upper case; Op: the
  // operator; Ref: the sheet name as written (when has_sheet).
  std::string text;
  bool has_sheet = false;
  std::uint32_t row1 = 0, row2 = 0;
  std::uint16_t col1 = 0, col2 = 0;

  friend bool operator==(const Tok&, const Tok&) = default;
};

// A cell reference such as $B$12 as its 0-based (row, column): one to three
// ASCII letters and decimal digits, after trimming and removing every "$";
// the row at least 1 and the column at most XFD.
std::optional<std::pair<std::uint32_t, std::uint16_t>> parse_cell(std::string_view text);

// The tokens of a formula (every leading "=" removed first), or nothing when
// some part cannot be read, ill-formed UTF-8 included.
std::optional<std::vector<Tok>> tokenize(std::string_view formula);

}  // namespace halvane::formula
