#pragma once
// Building small workbooks for the formula tests.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/office/formula/book.hpp"
#include "tools/office/formula/tokenizer.hpp"

namespace halvane::formula {

inline void PrintTo(const Val& v, std::ostream* os) {
  if (v.is_number()) {
    *os << "number " << v.cached();
  } else if (v.is_text()) {
    *os << "text \"" << v.str() << "\"";
  } else if (v.is_bool()) {
    *os << (v.boolean() ? "TRUE" : "FALSE");
  } else if (v.is_empty()) {
    *os << "empty";
  } else {
    *os << "error " << error_text(v.error());
  }
}

namespace testing_support {

inline Cell F(std::string text) { return Formula{std::move(text)}; }

// One cell: "A1" (on Sheet1) or "Data!A1", and what it holds.
struct In {
  std::string ref;
  Cell cell;
};

inline CellKey key_of(const std::string& ref) {
  std::string sheet = "Sheet1", cell = ref;
  if (auto bang = ref.rfind('!'); bang != std::string::npos) {
    sheet = ref.substr(0, bang);
    cell = ref.substr(bang + 1);
  }
  auto rc = parse_cell(cell);
  EXPECT_TRUE(rc) << ref;
  return {sheet, rc ? rc->first : 0, rc ? rc->second : std::uint16_t{0}};
}

inline Cells cells_of(const std::vector<In>& in) {
  Cells out;
  for (const auto& c : in) out[key_of(c.ref)] = c.cell;
  return out;
}

inline std::optional<Val> ask(const Book& book, const std::string& ref) {
  CellKey k = key_of(ref);
  return book.value(k.sheet, k.row, k.col);
}

// The value of one formula written in Sheet1!ZZ1000 beside the given cells.
inline std::optional<Val> eval_in(std::vector<In> cells, const std::string& formula) {
  cells.push_back({"ZZ1000", F(formula)});
  Book book(cells_of(cells));
  return ask(book, "ZZ1000");
}

}  // namespace testing_support
}  // namespace halvane::formula
