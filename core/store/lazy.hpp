#pragma once
// A value kept as the JSON text it was stored as and parsed the first time
// it is read, so that reading many records costs only what their readers
// look at. Copies share the text and the parsed value, which never changes
// once made; the first read is safe from any number of threads.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvane::store {

template <class T>
class Lazy {
 public:
  using Parser = T (*)(std::string_view);

  Lazy() = default;
  Lazy(std::nullopt_t) {}
  Lazy(T value) : state_(std::make_shared<State>()) {
    std::call_once(state_->once, [&] { state_->value.emplace(std::move(value)); });
  }
  static Lazy from_text(std::string text, Parser parse) {
    Lazy out;
    out.state_ = std::make_shared<State>();
    out.state_->text = std::move(text);
    out.state_->parse = parse;
    return out;
  }

  bool has_value() const { return state_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // Throws the parser's error when the stored text does not read; a later
  // read tries again.
  const T& operator*() const {
    State& s = *state_;
    std::call_once(s.once, [&s] { s.value.emplace(s.parse(s.text)); });
    return *s.value;
  }
  const T* operator->() const { return &**this; }

  friend bool operator==(const Lazy& a, const Lazy& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || a.state_ == b.state_ || *a == *b;
  }

 private:
  struct State {
    std::string text;
    Parser parse = nullptr;
    std::once_flag once;
    std::optional<T> value;
  };
  std::shared_ptr<State> state_;
};

}  // namespace halvane::store
