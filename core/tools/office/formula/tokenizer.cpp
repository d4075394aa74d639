#include "tools/office/formula/tokenizer.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "tools/office/formula/value.hpp"
#include "util/text.hpp"

namespace halvane::formula {
namespace {

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool alphabetic(UChar32 c) {
  if (c < 0x80) return ascii_letter(static_cast<char>(c));
  return u_isUAlphabetic(c);
}

bool alphanumeric(UChar32 c) {
  if (c < 0x80) return ascii_letter(static_cast<char>(c)) || ascii_digit(static_cast<char>(c));
  if (u_isUAlphabetic(c)) return true;
  auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) { out_.reserve(s.size() / 3 + 2); }

  std::optional<std::vector<Tok>> run() {
    while (i_ < s_.size()) {
      auto [c, next] = at(i_);
      if (c < 0) return std::nullopt;
      if (is_space(static_cast<char32_t>(c))) {
        i_ = next;
      } else if (c == '"') {
        if (!text()) return std::nullopt;
      } else if (ascii_digit(static_cast<char>(c)) ||
                 (c == '.' && i_ + 1 < s_.size() && ascii_digit(s_[i_ + 1]))) {
        if (!number()) return std::nullopt;
      } else if (c == '\'') {
        if (!quoted_sheet()) return std::nullopt;
      } else if (c == '$' || c == '_' || alphabetic(c)) {
        if (!identifier()) return std::nullopt;
      } else if (!op(static_cast<char>(c))) {
        return std::nullopt;
      }
    }
    return std::move(out_);
  }

 private:
  // The code point at byte i (negative when ill-formed) and the next index.
  std::pair<UChar32, std::size_t> at(std::size_t i) const {
    const auto* p = reinterpret_cast<const uint8_t*>(s_.data());
    int32_t k = static_cast<int32_t>(i), n = static_cast<int32_t>(s_.size());
    UChar32 c;
    U8_NEXT(p, k, n, c);
    return {c, static_cast<std::size_t>(k)};
  }

  char peek(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

  bool text() {
    std::string lit;
    std::size_t j = i_ + 1;
    while (true) {
      if (j >= s_.size()) return false;
      auto [c, next] = at(j);
      if (c < 0) return false;
      if (c == '"') {
        if (peek(next) == '"') {
          lit += '"';
          j = next + 1;
          continue;
        }
        j = next;
        break;
      }
      lit.append(s_.substr(j, next - j));
      j = next;
    }
    Tok t;
    t.kind = Tok::Kind::Text;
    t.text = std::move(lit);
    out_.push_back(std::move(t));
    i_ = j;
    return true;
  }

  bool number() {
    std::size_t j = i_;
    while (j < s_.size() && (ascii_digit(s_[j]) || s_[j] == '.')) ++j;
    char e = peek(j), after = peek(j + 1);
    if ((e == 'e' || e == 'E') && (ascii_digit(after) || after == '+' || after == '-')) {
      j += 2;
      while (j < s_.size() && ascii_digit(s_[j])) ++j;
    }
    auto v = read_number(s_.substr(i_, j - i_));
    if (!v) return false;
    Tok t;
    t.kind = Tok::Kind::Number;
    t.number = *v;
    out_.push_back(std::move(t));
    i_ = j;
    return true;
  }

  // A run of alphanumerics and "$" from byte j; ill-formed bytes end it.
  std::size_t cell_run(std::size_t j) const {
    while (j < s_.size()) {
      auto [c, next] = at(j);
      if (c < 0 || !(c == '$' || alphanumeric(c))) break;
      j = next;
    }
    return j;
  }

  bool quoted_sheet() {
    std::size_t close = s_.find('\'', i_ + 1);
    if (close == std::string_view::npos || peek(close + 1) != '!') return false;
    for (std::size_t j = i_ + 1; j < close;) {
      auto [c, next] = at(j);
      if (c < 0) return false;
      j = next;
    }
    std::string sheet(s_.substr(i_ + 1, close - i_ - 1));
    std::size_t start = close + 2, end = cell_run(start);
    return reference(std::move(sheet), true, s_.substr(start, end - start), end);
  }

  bool identifier() {
    std::size_t j = i_;
    while (j < s_.size()) {
      auto [c, next] = at(j);
      if (c < 0 || !(c == '$' || c == '.' || c == '_' || alphanumeric(c))) break;
      j = next;
    }
    std::string_view ident = s_.substr(i_, j - i_);
    if (peek(j) == '!') {
      std::size_t start = j + 1, end = cell_run(start);
      return reference(std::string(ident), true, s_.substr(start, end - start), end);
    }
    return reference({}, false, ident, j);
  }

  // The cell part read as a reference (or a range after ":"); without a
  // sheet, what is not a reference becomes a name.
  bool reference(std::string sheet, bool has_sheet, std::string_view part, std::size_t end) {
    auto cell = parse_cell(part);
    if (cell && peek(end) != '(') {
      Tok t;
      t.kind = Tok::Kind::Ref;
      t.text = std::move(sheet);
      t.has_sheet = has_sheet;
      t.row1 = t.row2 = cell->first;
      t.col1 = t.col2 = cell->second;
      if (peek(end) == ':') {
        std::size_t start = end + 1;
        end = cell_run(start);
        auto second = parse_cell(s_.substr(start, end - start));
        if (!second) return false;
        t.row2 = second->first;
        t.col2 = second->second;
      }
      out_.push_back(std::move(t));
      i_ = end;
      return true;
    }
    if (has_sheet) return false;
    Tok t;
    t.kind = Tok::Kind::Name;
    t.text = std::string(part);
    for (char& ch : t.text) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    out_.push_back(std::move(t));
    i_ = end;
    return true;
  }

  bool op(char c) {
    Tok t;
    char d = peek(i_ + 1);
    if ((c == '<' && (d == '=' || d == '>')) || (c == '>' && d == '=')) {
      t.kind = Tok::Kind::Op;
      t.text = {c, d};
      i_ += 2;
      out_.push_back(std::move(t));
      return true;
    }
    switch (c) {
      case '%': case '&': case '*': case '+': case '-': case '/': case '<': case '=': case '>': case '^':
        t.kind = Tok::Kind::Op;
        t.text = std::string(1, c);
        break;
      case '(': t.kind = Tok::Kind::Open; break;
      case ')': t.kind = Tok::Kind::Close; break;
      case ',': case ';': t.kind = Tok::Kind::Sep; break;
      default: return false;
    }
    ++i_;
    out_.push_back(std::move(t));
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<Tok> out_;
};

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint16_t>> parse_cell(std::string_view text) {
  std::string s;
  for (char c : text::trim(text)) {
    if (c != '$') s += c;
  }
  std::size_t letters = 0;
  while (letters < s.size() && ascii_letter(s[letters])) ++letters;
  if (letters < 1 || letters > 3 || letters == s.size()) return std::nullopt;
  std::uint32_t col = 0;
  for (std::size_t k = 0; k < letters; ++k) {
    char c = s[k];
    int v = (c >= 'a' ? c - 'a' : c - 'A') + 1;
    col = col * 26 + static_cast<std::uint32_t>(v);
  }
  std::uint64_t row = 0;
  for (std::size_t k = letters; k < s.size(); ++k) {
    if (!ascii_digit(s[k])) return std::nullopt;
    row = row * 10 + static_cast<std::uint64_t>(s[k] - '0');
    if (row > 0xFFFFFFFFull) return std::nullopt;
  }
  if (row < 1 || col > 16384) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(row - 1), static_cast<std::uint16_t>(col - 1)};
}

std::optional<std::vector<Tok>> tokenize(std::string_view formula) {
  while (!formula.empty() && formula.front() == '=') formula.remove_prefix(1);
  return Lexer(formula).run();
}

}  // namespace halvane::formula
