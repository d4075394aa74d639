#pragma once
// The next occurrence of a pattern at or after a position that only moves
// forward. A found (or missing) occurrence stays the answer for every later
// position up to it, so a scan that asks again and again still reads the
// text once: hostile pages cannot make a marker search quadratic.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace halvane::web {

class Finder {
 public:
  Finder(std::string_view hay, std::string pattern) : hay_(hay), pattern_(std::move(pattern)) {}

  // `pos` must not be below a position asked before.
  std::size_t from(std::size_t pos) {
    if (!searched_ || (found_ != std::string_view::npos && found_ < pos)) {
      found_ = hay_.find(pattern_, pos);
      searched_ = true;
    }
    return found_;
  }
  std::size_t size() const { return pattern_.size(); }

 private:
  std::string_view hay_;
  std::string pattern_;
  std::size_t found_ = std::string_view::npos;
  bool searched_ = false;
};

}  // namespace halvane::web
