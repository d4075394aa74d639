#include "tokenizer/regex.hpp"

#include <oniguruma.h>

#include <mutex>

#include "tokenizer/unicode.hpp"
#include "util/error.hpp"

namespace halvane::tokenizer {

namespace {

std::string onig_message(int code, OnigErrorInfo* info) {
  OnigUChar buffer[ONIG_MAX_ERROR_MESSAGE_LEN];
  int n = info ? onig_error_code_to_str(buffer, code, info) : onig_error_code_to_str(buffer, code);
  return std::string(reinterpret_cast<const char*>(buffer), n > 0 ? static_cast<std::size_t>(n) : 0);
}

struct RegionDeleter {
  void operator()(OnigRegion* r) const { onig_region_free(r, 1); }
};

}  // namespace

struct Regex::Impl {
  OnigRegex regex = nullptr;
  ~Impl() {
    if (regex) onig_free(regex);
  }
};

Regex::Regex(std::string_view pattern) : impl_(std::make_unique<Impl>()) {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
  OnigErrorInfo info;
  auto p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = onig_new(&impl_->regex, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                    ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    impl_->regex = nullptr;
    throw Error("invalid regex " + std::string(pattern) + ": " + onig_message(rc, &info));
  }
}

Regex::~Regex() = default;

std::vector<Span> Regex::spans(std::string_view text) const {
  std::vector<Span> out;
  if (text.empty()) {
    out.push_back({0, 0, false});
    return out;
  }
  // One match region per thread, kept: texts are encoded one after another.
  thread_local std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
  auto begin = reinterpret_cast<const OnigUChar*>(text.data());
  auto end = begin + text.size();
  std::size_t from = 0;
  std::size_t prev = 0;
  bool have_last = false;
  std::size_t last_match_end = 0;
  while (from <= text.size()) {
    int rc = onig_search(impl_->regex, begin, end, begin + from, end, region.get(), ONIG_OPTION_NONE);
    if (rc == ONIG_MISMATCH) break;
    if (rc < 0) throw Error("regex search failed: " + onig_message(rc, nullptr));
    auto s = static_cast<std::size_t>(region->beg[0]);
    auto e = static_cast<std::size_t>(region->end[0]);
    if (s == e && have_last && last_match_end == e) {
      from += from < text.size() ? unicode::sequence_length(static_cast<unsigned char>(text[from])) : 1;
      continue;
    }
    from = e;
    have_last = true;
    last_match_end = e;
    if (prev != s) out.push_back({prev, s, false});
    out.push_back({s, e, true});
    prev = e;
  }
  if (prev != text.size()) out.push_back({prev, text.size(), false});
  return out;
}

std::string escape_regex(std::string_view literal) {
  std::string out;
  for (char ch : literal) {
    switch (ch) {
      case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|':
      case '[': case ']': case '{': case '}': case '^': case '$': case '#': case '&':
      case '-': case '~':
        out.push_back('\\');
        break;
      default:
        break;
    }
    out.push_back(ch);
  }
  return out;
}

}  // namespace halvane::tokenizer
