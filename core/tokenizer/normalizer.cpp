#include "tokenizer/normalizer.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "tokenizer/json_fields.hpp"
#include "tokenizer/precompiled.hpp"
#include "tokenizer/regex.hpp"
#include "tokenizer/unicode.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace halvane::tokenizer {

namespace {

using nlohmann::json;
namespace jf = json_fields;

bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

std::string lowercase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) unicode::append_lowercase(out, unicode::next(s, i));
  return out;
}

// Drops the marks that pred names, lower-casing the rest when asked.
template <class Pred>
std::string drop_marks(std::string_view s, bool lower, Pred pred) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = unicode::next(s, i);
    if (pred(c)) continue;
    if (lower)
      unicode::append_lowercase(out, c);
    else
      unicode::append(out, c);
  }
  return out;
}

class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean, bool chinese, bool strip, bool lower)
      : clean_(clean), chinese_(chinese), strip_(strip), lower_(lower) {}

  std::string apply(std::string_view s) const override {
    std::string text;
    if (clean_ || chinese_) {
      text.reserve(s.size() + 8);
      for (std::size_t i = 0; i < s.size();) {
        char32_t c = unicode::next(s, i);
        if (clean_) {
          if (c == 0 || c == 0xFFFD) continue;
          // Tab and line ends count as white space, other controls go.
          if (c != '\t' && c != '\n' && c != '\r' && unicode::is_other(c)) continue;
          if (unicode::is_whitespace(c)) c = ' ';
        }
        if (chinese_ && is_chinese_char(c)) {
          text.push_back(' ');
          unicode::append(text, c);
          text.push_back(' ');
        } else {
          unicode::append(text, c);
        }
      }
    } else {
      text.assign(s);
    }
    if (strip_) return drop_marks(unicode::normalize(text, unicode::Form::nfd), lower_, unicode::is_mark_nonspacing);
    if (lower_) return lowercase(text);
    return text;
  }


 private:
  bool clean_, chinese_, strip_, lower_;
};

class Lowercase final : public Normalizer {
 public:
  std::string apply(std::string_view s) const override { return lowercase(s); }
};

class StripAccents final : public Normalizer {
 public:
  std::string apply(std::string_view s) const override { return drop_marks(s, false, unicode::is_mark); }
};

class UnicodeForm final : public Normalizer {
 public:
  explicit UnicodeForm(unicode::Form form) : form_(form) {}
  std::string apply(std::string_view s) const override { return unicode::normalize(s, form_); }
  // Composition may fold the following marks into the first character.
  std::size_t start_span(std::string_view s, std::size_t span) const override {
    if (span == 0) return 0;
    std::string head = apply(s.substr(0, span));
    std::string all = apply(s);
    if (all.starts_with(head)) return head.size();
    return all.empty() ? 0 : unicode::sequence_length(static_cast<unsigned char>(all[0]));
  }

 private:
  unicode::Form form_;
};

class Replace final : public Normalizer {
 public:
  Replace(std::string literal, std::unique_ptr<Regex> regex, std::string content)
      : literal_(std::move(literal)), regex_(std::move(regex)), content_(std::move(content)) {}

  std::string apply(std::string_view s) const override {
    std::string out;
    out.reserve(s.size());
    if (!regex_) {
      std::size_t from = 0;
      for (;;) {
        auto at = s.find(literal_, from);
        if (at == std::string_view::npos) break;
        out.append(s.substr(from, at - from));
        out += content_;
        from = at + literal_.size();
      }
      out.append(s.substr(from));
      return out;
    }
    for (const Span& span : regex_->spans(s)) {
      if (span.is_match)
        out += content_;
      else
        out.append(s.substr(span.start, span.end - span.start));
    }
    return out;
  }

  // A replacement stands for the first character of what it replaced.
  std::size_t start_span(std::string_view s, std::size_t span) const override {
    std::size_t out = 0;
    auto take = [&](std::size_t b, std::size_t e, bool match) {
      if (b >= span) return false;
      out += match ? content_.size() : std::min(e, span) - b;
      return true;
    };
    if (regex_) {
      for (const Span& x : regex_->spans(s))
        if (!take(x.start, x.end, x.is_match)) break;
      return out;
    }
    std::size_t from = 0;
    for (auto at = s.find(literal_); at != std::string_view::npos; at = s.find(literal_, from)) {
      if (!take(from, at, false) || !take(at, at + literal_.size(), true)) return out;
      from = at + literal_.size();
    }
    take(from, s.size(), false);
    return out;
  }

 private:
  std::string literal_;  // used when regex_ is null
  std::unique_ptr<Regex> regex_;
  std::string content_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string apply(std::string_view s) const override {
    if (s.empty()) return {};
    std::string out = prefix_;
    out.append(s);
    return out;
  }
  std::size_t start_span(std::string_view s, std::size_t span) const override {
    return span == 0 || s.empty() ? 0 : prefix_.size() + span;
  }

 private:
  std::string prefix_;
};

class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  std::string apply(std::string_view s) const override {
    std::size_t b = 0, e = s.size();
    if (left_) {
      while (b < e) {
        std::size_t i = b;
        if (!unicode::is_whitespace(unicode::next(s, i))) break;
        b = i;
      }
    }
    if (right_) {
      while (e > b) {
        std::size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t i = start;
        if (!unicode::is_whitespace(unicode::next(s, i))) break;
        e = start;
      }
    }
    return std::string(s.substr(b, e - b));
  }

  std::size_t start_span(std::string_view s, std::size_t span) const override {
    const std::size_t kept = apply(s).size();
    if (!left_) return std::min(span, kept);
    std::size_t stripped = 0;
    while (stripped < s.size()) {
      std::size_t i = stripped;
      if (!unicode::is_whitespace(unicode::next(s, i))) break;
      stripped = i;
    }
    return span > stripped ? std::min(span - stripped, kept) : 0;
  }

 private:
  bool left_, right_;
};

// The control characters that sentencepiece's NMT rules drop and the
// spaces they turn into plain ones.
class Nmt final : public Normalizer {
 public:
  static bool dropped(char32_t c) {
    return (c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F || c == 0x8F || c == 0x9F;
  }
  static bool spacing(char32_t c) {
    return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x1680 || (c >= 0x200B && c <= 0x200F) ||
           c == 0x2028 || c == 0x2029 || c == 0x2581 || c == 0xFEFF || c == 0xFFFD;
  }
  std::string apply(std::string_view s) const override {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
      std::size_t b = i;
      char32_t c = unicode::next(s, i);
      if (dropped(c)) continue;
      if (spacing(c))
        out.push_back(' ');
      else
        out.append(s.substr(b, i - b));
    }
    return out;
  }
};

// Each byte of the text as the printable character GPT-2's table gives it.
class ByteLevelNormalizer final : public Normalizer {
 public:
  std::string apply(std::string_view s) const override {
    const std::string* table = unicode::byte_level_chars();
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char b : s) out += table[b];
    return out;
  }
};

class Precompiled final : public Normalizer {
 public:
  explicit Precompiled(std::string_view blob) : map_(blob) {}
  std::string apply(std::string_view s) const override { return map_.apply(s); }
  std::size_t start_span(std::string_view s, std::size_t span) const override {
    return span == 0 ? 0 : map_.start_span(s);
  }

 private:
  Charsmap map_;
};

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<const Normalizer>> steps) : steps_(std::move(steps)) {}
  std::string apply(std::string_view s) const override {
    std::string text(s);
    for (const auto& step : steps_) text = step->apply(text);
    return text;
  }

  std::size_t start_span(std::string_view s, std::size_t span) const override {
    std::string text(s);
    for (const auto& step : steps_) {
      span = step->start_span(text, span);
      text = step->apply(text);
    }
    return span;
  }

 private:
  std::vector<std::unique_ptr<const Normalizer>> steps_;
};

}  // namespace

std::unique_ptr<const Normalizer> parse_normalizer(const json& j) {
  if (j.is_null()) return nullptr;
  std::string type = jf::type_of(j, "normalizer");
  // A nested record reports its own problem, so a sequence adds no context.
  if (type == "Sequence") {
    const json* list = jf::find(j, "normalizers");
    if (!list || !list->is_array()) throw Error("invalid normalizer Sequence: missing field `normalizers`");
    std::vector<std::unique_ptr<const Normalizer>> steps;
    for (const json& item : *list)
      if (auto step = parse_normalizer(item)) steps.push_back(std::move(step));
    return std::make_unique<SequenceNormalizer>(std::move(steps));
  }
  static const char* const known[] = {"BertNormalizer", "Lowercase", "StripAccents", "NFC", "NFD",
                                      "NFKC", "NFKD", "Prepend", "Strip", "Replace",
                                      "Nmt", "ByteLevel", "Precompiled"};
  if (std::find(std::begin(known), std::end(known), type) == std::end(known))
    throw Error("unsupported normalizer: " + type);
  return with_context("invalid normalizer " + type, [&]() -> std::unique_ptr<const Normalizer> {
    if (type == "BertNormalizer") {
      bool lower = jf::get_bool(j, "lowercase", true);
      auto strip = jf::get_optional_bool(j, "strip_accents");
      return std::make_unique<BertNormalizer>(jf::get_bool(j, "clean_text", true),
                                              jf::get_bool(j, "handle_chinese_chars", true),
                                              strip.value_or(lower), lower);
    }
    if (type == "Lowercase") return std::make_unique<Lowercase>();
    if (type == "Nmt") return std::make_unique<Nmt>();
    if (type == "ByteLevel") return std::make_unique<ByteLevelNormalizer>();
    if (type == "Precompiled") {
      std::string text = jf::require_string(j, "precompiled_charsmap");
      std::string blob;
      try {
        blob = base64::decode(text);
      } catch (const Error& e) {
        throw Error("precompiled_charsmap is not Base64: " + error_text(e));
      }
      return std::make_unique<Precompiled>(blob);
    }
    if (type == "StripAccents") return std::make_unique<StripAccents>();
    if (type == "NFC") return std::make_unique<UnicodeForm>(unicode::Form::nfc);
    if (type == "NFD") return std::make_unique<UnicodeForm>(unicode::Form::nfd);
    if (type == "NFKC") return std::make_unique<UnicodeForm>(unicode::Form::nfkc);
    if (type == "NFKD") return std::make_unique<UnicodeForm>(unicode::Form::nfkd);
    if (type == "Prepend") return std::make_unique<Prepend>(jf::require_string(j, "prepend"));
    if (type == "Strip")
      return std::make_unique<Strip>(jf::get_bool(j, "strip_left", true), jf::get_bool(j, "strip_right", true));
    if (type == "Replace") {
      const json* p = jf::find(j, "pattern");
      if (!p || !p->is_object()) throw Error("missing field `pattern`");
      std::string content = jf::require_string(j, "content");
      if (auto s = jf::get_optional_string(*p, "String")) {
        if (!s->empty()) return std::make_unique<Replace>(*s, nullptr, content);
        return std::make_unique<Replace>("", std::make_unique<Regex>(""), content);
      }
      if (auto r = jf::get_optional_string(*p, "Regex"))
        return std::make_unique<Replace>("", std::make_unique<Regex>(*r), content);
      throw Error("pattern must be {\"String\": ...} or {\"Regex\": ...}");
    }
    throw Error("unsupported normalizer: " + type);
  });
}

}  // namespace halvane::tokenizer
