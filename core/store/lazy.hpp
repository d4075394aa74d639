#pragma once
// A value kept as the JSON text it was stored as and parsed the first time
// it is read, so that reading many records costs only what their readers
// look at. The text lives in the record itself (no shared block to allocate
// per record); a copy copies the text and whatever has been parsed. The
// first read is safe from any number of threads: each may parse, one result
// is kept.
#include <atomic>
#include <memory>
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
  Lazy(T value) : present_(true), value_(new T(std::move(value))) {}
  static Lazy from_text(std::string text, Parser parse) {
    Lazy out;
    out.present_ = true;
    out.text_ = std::move(text);
    out.parse_ = parse;
    return out;
  }

  Lazy(const Lazy& other) : present_(other.present_), text_(other.text_), parse_(other.parse_) {
    if (const T* v = other.value_.load(std::memory_order_acquire)) value_.store(new T(*v), std::memory_order_relaxed);
  }
  Lazy(Lazy&& other) noexcept
      : present_(std::exchange(other.present_, false)),
        text_(std::move(other.text_)),
        parse_(other.parse_),
        value_(other.value_.exchange(nullptr, std::memory_order_acq_rel)) {}
  Lazy& operator=(const Lazy& other) {
    if (this != &other) *this = Lazy(other);
    return *this;
  }
  Lazy& operator=(Lazy&& other) noexcept {
    if (this != &other) {
      delete value_.exchange(other.value_.exchange(nullptr, std::memory_order_acq_rel), std::memory_order_acq_rel);
      present_ = std::exchange(other.present_, false);
      text_ = std::move(other.text_);
      parse_ = other.parse_;
    }
    return *this;
  }
  ~Lazy() { delete value_.load(std::memory_order_acquire); }

  bool has_value() const { return present_; }
  explicit operator bool() const { return has_value(); }
  // Throws the parser's error when the stored text does not read; a later
  // read tries again.
  const T& operator*() const {
    if (const T* v = value_.load(std::memory_order_acquire)) return *v;
    auto made = std::make_unique<T>(parse_(text_));
    const T* expected = nullptr;
    if (value_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
      return *made.release();
    return *expected;  // another thread's parse won
  }
  const T* operator->() const { return &**this; }

  friend bool operator==(const Lazy& a, const Lazy& b) {
    if (a.present_ != b.present_) return false;
    if (!a.present_) return true;
    const bool unparsed = !a.value_.load(std::memory_order_acquire) && !b.value_.load(std::memory_order_acquire);
    if (unparsed && a.parse_ == b.parse_ && a.text_ == b.text_) return true;
    return *a == *b;
  }

 private:
  bool present_ = false;
  std::string text_;
  Parser parse_ = nullptr;
  mutable std::atomic<const T*> value_{nullptr};
};

}  // namespace halvane::store
