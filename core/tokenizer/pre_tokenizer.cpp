#include "tokenizer/pre_tokenizer.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "tokenizer/json_fields.hpp"
#include "tokenizer/regex.hpp"
#include "tokenizer/unicode.hpp"
#include "util/error.hpp"

namespace halvane::tokenizer {

namespace {

using nlohmann::json;
namespace jf = json_fields;

enum class Behavior { removed, isolated, merged_with_previous, merged_with_next, contiguous };

Behavior parse_behavior(const json& j, Behavior fallback) {
  auto text = jf::get_optional_string(j, "behavior");
  if (!text) return fallback;
  if (*text == "Removed") return Behavior::removed;
  if (*text == "Isolated") return Behavior::isolated;
  if (*text == "MergedWithPrevious") return Behavior::merged_with_previous;
  if (*text == "MergedWithNext") return Behavior::merged_with_next;
  if (*text == "Contiguous") return Behavior::contiguous;
  throw Error("unknown split behavior: " + *text);
}

// Each character for which pred holds is a match of its own.
template <class Pred>
std::vector<Span> char_spans(std::string_view s, Pred pred) {
  std::vector<Span> out;
  if (s.empty()) {
    out.push_back({0, 0, false});
    return out;
  }
  std::size_t last = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t b = i;
    char32_t c = unicode::next(s, i);
    if (pred(c)) {
      if (last < b) out.push_back({last, b, false});
      out.push_back({b, i, true});
      last = i;
    }
  }
  if (last < s.size()) out.push_back({last, s.size(), false});
  return out;
}

std::vector<Span> literal_spans(std::string_view s, std::string_view literal) {
  std::vector<Span> out;
  if (s.empty()) {
    out.push_back({0, 0, false});
    return out;
  }
  std::size_t prev = 0;
  for (std::size_t at = s.find(literal); at != std::string_view::npos; at = s.find(literal, prev)) {
    if (prev != at) out.push_back({prev, at, false});
    out.push_back({at, at + literal.size(), true});
    prev = at + literal.size();
  }
  if (prev != s.size()) out.push_back({prev, s.size(), false});
  return out;
}

// Applies a split behaviour to the matches of a pattern and appends the
// resulting non-empty parts of the piece.
void split_piece(const Piece& piece, const std::vector<Span>& spans, Behavior behavior,
                 std::vector<Piece>& out) {
  std::vector<std::pair<std::size_t, std::size_t>> parts;
  parts.reserve(spans.size());
  bool previous = false;
  switch (behavior) {
    case Behavior::isolated:
      for (const Span& s : spans) parts.emplace_back(s.start, s.end);
      break;
    case Behavior::removed:
      for (const Span& s : spans)
        if (!s.is_match) parts.emplace_back(s.start, s.end);
      break;
    case Behavior::contiguous:
      for (const Span& s : spans) {
        if (s.is_match == previous && !parts.empty())
          parts.back().second = s.end;
        else
          parts.emplace_back(s.start, s.end);
        previous = s.is_match;
      }
      break;
    case Behavior::merged_with_previous:
      for (const Span& s : spans) {
        if (s.is_match && !previous && !parts.empty())
          parts.back().second = s.end;
        else
          parts.emplace_back(s.start, s.end);
        previous = s.is_match;
      }
      break;
    case Behavior::merged_with_next:
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->is_match && !previous && !parts.empty())
          parts.back().first = it->start;
        else
          parts.emplace_back(it->start, it->end);
        previous = it->is_match;
      }
      std::reverse(parts.begin(), parts.end());
      break;
  }
  for (auto [b, e] : parts) {
    if (b == e) continue;
    out.push_back({piece.text.substr(b, e - b), sub_span(piece.start_span, b, e)});
  }
}

// Runs a per-piece split over all pieces.
template <class SpansOf>
void split_all(std::vector<Piece>& pieces, Behavior behavior, SpansOf spans_of) {
  std::vector<Piece> out;
  out.reserve(pieces.size() * 2);
  for (const Piece& p : pieces) split_piece(p, spans_of(p.text), behavior, out);
  pieces = std::move(out);
}

void invert(std::vector<Span>& spans) {
  for (Span& s : spans) s.is_match = !s.is_match;
}

class Bert final : public PreTokenizer {
 public:
  void apply(std::vector<Piece>& pieces) const override {
    split_all(pieces, Behavior::removed, [](std::string_view s) { return char_spans(s, unicode::is_whitespace); });
    split_all(pieces, Behavior::isolated, [](std::string_view s) { return char_spans(s, unicode::is_punctuation); });
  }
};

class Whitespace final : public PreTokenizer {
 public:
  // Keeps the runs of \w+ and of [^\w\s]+ and drops the white space.
  void apply(std::vector<Piece>& pieces) const override {
    std::vector<Piece> out;
    for (const Piece& p : pieces) {
      const std::string& s = p.text;
      int run = 0;  // 0 none, 1 word, 2 other
      std::size_t run_start = 0;
      auto flush = [&](std::size_t end) {
        if (run != 0) out.push_back({s.substr(run_start, end - run_start), sub_span(p.start_span, run_start, end)});
      };
      for (std::size_t i = 0; i < s.size();) {
        std::size_t b = i;
        char32_t c = unicode::next(s, i);
        int cls = unicode::is_word(c) ? 1 : unicode::is_whitespace(c) ? 0 : 2;
        if (cls != run) {
          flush(b);
          run = cls;
          run_start = b;
        }
      }
      flush(s.size());
    }
    pieces = std::move(out);
  }
};

class WhitespaceSplit final : public PreTokenizer {
 public:
  void apply(std::vector<Piece>& pieces) const override {
    split_all(pieces, Behavior::removed, [](std::string_view s) { return char_spans(s, unicode::is_whitespace); });
  }
};

class Punctuation final : public PreTokenizer {
 public:
  explicit Punctuation(Behavior b) : behavior_(b) {}
  void apply(std::vector<Piece>& pieces) const override {
    split_all(pieces, behavior_, [](std::string_view s) { return char_spans(s, unicode::is_punctuation); });
  }

 private:
  Behavior behavior_;
};

class Digits final : public PreTokenizer {
 public:
  explicit Digits(bool individual) : individual_(individual) {}
  void apply(std::vector<Piece>& pieces) const override {
    split_all(pieces, individual_ ? Behavior::isolated : Behavior::contiguous,
              [](std::string_view s) { return char_spans(s, unicode::is_numeric); });
  }

 private:
  bool individual_;
};

class CharDelimiter final : public PreTokenizer {
 public:
  explicit CharDelimiter(char32_t c) : delimiter_(c) {}
  void apply(std::vector<Piece>& pieces) const override {
    char32_t d = delimiter_;
    split_all(pieces, Behavior::removed,
              [d](std::string_view s) { return char_spans(s, [d](char32_t c) { return c == d; }); });
  }

 private:
  char32_t delimiter_;
};

class Split final : public PreTokenizer {
 public:
  Split(std::string literal, std::unique_ptr<Regex> regex, Behavior b, bool inverted)
      : literal_(std::move(literal)), regex_(std::move(regex)), behavior_(b), invert_(inverted) {}
  void apply(std::vector<Piece>& pieces) const override {
    split_all(pieces, behavior_, [this](std::string_view s) {
      auto spans = regex_ ? regex_->spans(s) : literal_spans(s, literal_);
      if (invert_) invert(spans);
      return spans;
    });
  }

 private:
  std::string literal_;  // used when regex_ is null
  std::unique_ptr<Regex> regex_;
  Behavior behavior_;
  bool invert_;
};

enum class PrependScheme { always, first, never };

class Metaspace final : public PreTokenizer {
 public:
  Metaspace(char32_t replacement, PrependScheme scheme, bool split)
      : replacement_(replacement), scheme_(scheme), split_(split) {
    unicode::append(replacement_text_, replacement);
  }
  void apply(std::vector<Piece>& pieces) const override {
    std::vector<Piece> out;
    for (Piece& p : pieces) {
      std::string text;
      text.reserve(p.text.size() + 8);
      std::size_t span = 0;
      for (std::size_t k = 0; k < p.text.size(); ++k) {
        if (k == p.start_span) span = text.size();
        if (p.text[k] == ' ')
          text += replacement_text_;
        else
          text.push_back(p.text[k]);
      }
      if (p.start_span >= p.text.size()) span = text.size();
      bool prepend = scheme_ == PrependScheme::always || (scheme_ == PrependScheme::first && span > 0);
      if (prepend && !text.starts_with(replacement_text_)) {
        text.insert(0, replacement_text_);
        if (span > 0) span += replacement_text_.size();
      }
      if (!split_) {
        if (!text.empty()) out.push_back({std::move(text), span});
        continue;
      }
      // Each replacement character begins a piece (the split merges it with
      // what follows).
      for (std::size_t from = 0; from < text.size();) {
        const std::size_t at = text.find(replacement_text_, from + 1);
        const std::size_t end = at == std::string::npos ? text.size() : at;
        out.push_back({text.substr(from, end - from), sub_span(span, from, end)});
        from = end;
      }
    }
    pieces = std::move(out);
  }

 private:
  char32_t replacement_;
  std::string replacement_text_;
  PrependScheme scheme_;
  bool split_;
};

class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  ByteLevelPreTokenizer(bool add_prefix_space, bool use_regex)
      : add_prefix_space_(add_prefix_space),
        regex_(use_regex ? std::make_unique<Regex>(
                               R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)")
                         : nullptr),
        table_(unicode::byte_level_chars()) {}

  void apply(std::vector<Piece>& pieces) const override {
    std::vector<Piece> words;
    for (Piece& p : pieces) {
      if (add_prefix_space_ && !p.text.starts_with(' ')) {
        p.text.insert(0, 1, ' ');
        if (p.start_span > 0) ++p.start_span;
      }
      if (regex_)
        split_piece(p, regex_->spans(p.text), Behavior::isolated, words);
      else if (!p.text.empty())
        words.push_back(std::move(p));
    }
    for (Piece& w : words) {
      std::string mapped(w.text.size() * 2, '\0');
      std::size_t n = 0, span = 0;
      for (std::size_t k = 0; k < w.text.size(); ++k) {
        if (k == w.start_span) span = n;
        const std::string& c = table_[static_cast<unsigned char>(w.text[k])];  // one or two bytes
        mapped[n++] = c[0];
        if (c.size() > 1) mapped[n++] = c[1];
      }
      if (w.start_span >= w.text.size()) span = n;
      mapped.resize(n);
      w.start_span = span;
      w.text = std::move(mapped);
    }
    pieces = std::move(words);
  }

 private:
  bool add_prefix_space_;
  std::unique_ptr<Regex> regex_;
  const std::string* table_;
};

// Cuts where the script changes; spaces take the script of what precedes.
// A text that begins with spaces loses them, as in the reference library.
class UnicodeScripts final : public PreTokenizer {
 public:
  void apply(std::vector<Piece>& pieces) const override {
    std::vector<Piece> out;
    out.reserve(pieces.size() * 2);
    for (const Piece& p : pieces) {
      const std::string& s = p.text;
      std::vector<std::size_t> cuts;
      int last = unicode::script_any;
      bool have_last = false;
      for (std::size_t i = 0; i < s.size();) {
        std::size_t b = i;
        int script = unicode::script_of(unicode::next(s, i));
        if (script == unicode::script_any) continue;
        if (!have_last || script != last) cuts.push_back(b);
        last = script;
        have_last = true;
      }
      cuts.push_back(s.size());
      for (std::size_t k = 0; k + 1 < cuts.size(); ++k)
        if (cuts[k] < cuts[k + 1])
          out.push_back({s.substr(cuts[k], cuts[k + 1] - cuts[k]), sub_span(p.start_span, cuts[k], cuts[k + 1])});
    }
    pieces = std::move(out);
  }
};

// Pieces of `length` characters each, the last one shorter.
class FixedLength final : public PreTokenizer {
 public:
  explicit FixedLength(std::size_t length) : length_(length) {}
  void apply(std::vector<Piece>& pieces) const override {
    std::vector<Piece> out;
    out.reserve(pieces.size() * 2);
    for (const Piece& p : pieces) {
      const std::string& s = p.text;
      std::size_t start = 0, count = 0;
      for (std::size_t i = 0; i < s.size();) {
        i += unicode::sequence_length(static_cast<unsigned char>(s[i]));
        if (++count == length_) {
          out.push_back({s.substr(start, i - start), sub_span(p.start_span, start, i)});
          start = i;
          count = 0;
        }
      }
      if (start < s.size()) out.push_back({s.substr(start), sub_span(p.start_span, start, s.size())});
    }
    pieces = std::move(out);
  }

 private:
  std::size_t length_;
};

class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<const PreTokenizer>> steps) : steps_(std::move(steps)) {}
  void apply(std::vector<Piece>& pieces) const override {
    for (const auto& step : steps_) step->apply(pieces);
  }

 private:
  std::vector<std::unique_ptr<const PreTokenizer>> steps_;
};

char32_t single_char(const std::string& s, std::string_view key) {
  std::size_t i = 0;
  if (s.empty() || !unicode::valid_utf8(s)) throw Error("field `" + std::string(key) + "` must be one character");
  char32_t c = unicode::next(s, i);
  if (i != s.size()) throw Error("field `" + std::string(key) + "` must be one character");
  return c;
}

std::unique_ptr<const PreTokenizer> parse_known(const std::string& type, const json& j) {
  if (type == "BertPreTokenizer") return std::make_unique<Bert>();
  if (type == "Whitespace") return std::make_unique<Whitespace>();
  if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplit>();
  if (type == "Punctuation") return std::make_unique<Punctuation>(parse_behavior(j, Behavior::isolated));
  if (type == "Digits") return std::make_unique<Digits>(jf::get_bool(j, "individual_digits", false));
  if (type == "CharDelimiterSplit")
    return std::make_unique<CharDelimiter>(single_char(jf::require_string(j, "delimiter"), "delimiter"));
  if (type == "ByteLevel")
    return std::make_unique<ByteLevelPreTokenizer>(jf::get_bool(j, "add_prefix_space", true),
                                                   jf::get_bool(j, "use_regex", true));
  if (type == "Metaspace") {
    char32_t replacement = single_char(jf::require_string(j, "replacement"), "replacement");
    PrependScheme scheme = PrependScheme::always;
    if (auto s = jf::get_optional_string(j, "prepend_scheme")) {
      if (*s == "always") scheme = PrependScheme::always;
      else if (*s == "first") scheme = PrependScheme::first;
      else if (*s == "never") scheme = PrependScheme::never;
      else throw Error("unknown prepend_scheme: " + *s);
    }
    // Older files said add_prefix_space; false must agree with the scheme.
    if (jf::get_optional_bool(j, "add_prefix_space") == false && scheme != PrependScheme::never)
      throw Error("add_prefix_space does not match declared prepend_scheme");
    return std::make_unique<Metaspace>(replacement, scheme, jf::get_bool(j, "split", true));
  }
  if (type == "UnicodeScripts") return std::make_unique<UnicodeScripts>();
  if (type == "FixedLength") {
    auto length = jf::get_optional_unsigned(j, "length").value_or(5);
    return std::make_unique<FixedLength>(static_cast<std::size_t>(length));
  }
  if (type == "Split") {
    const json* p = jf::find(j, "pattern");
    if (!p || !p->is_object()) throw Error("missing field `pattern`");
    Behavior behavior = parse_behavior(j, Behavior::removed);
    if (!jf::find(j, "behavior")) throw Error("missing field `behavior`");
    bool inverted = jf::get_bool(j, "invert", false);
    if (auto s = jf::get_optional_string(*p, "String")) {
      if (!s->empty()) return std::make_unique<Split>(*s, nullptr, behavior, inverted);
      return std::make_unique<Split>("", std::make_unique<Regex>(""), behavior, inverted);
    }
    if (auto r = jf::get_optional_string(*p, "Regex"))
      return std::make_unique<Split>("", std::make_unique<Regex>(*r), behavior, inverted);
    throw Error("pattern must be {\"String\": ...} or {\"Regex\": ...}");
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<const PreTokenizer> parse_pre_tokenizer(const json& j) {
  if (j.is_null()) return nullptr;
  std::string type = jf::type_of(j, "pre-tokenizer");
  if (type == "Sequence") {
    const json* list = jf::find(j, "pretokenizers");
    if (!list || !list->is_array()) throw Error("invalid pre-tokenizer Sequence: missing field `pretokenizers`");
    std::vector<std::unique_ptr<const PreTokenizer>> steps;
    for (const json& item : *list)
      if (auto step = parse_pre_tokenizer(item)) steps.push_back(std::move(step));
    return std::make_unique<SequencePreTokenizer>(std::move(steps));
  }
  static const char* const known[] = {"BertPreTokenizer", "Whitespace", "WhitespaceSplit", "Punctuation",
                                      "Digits", "CharDelimiterSplit", "ByteLevel", "Metaspace", "Split",
                                      "UnicodeScripts", "FixedLength"};
  if (std::find(std::begin(known), std::end(known), type) == std::end(known))
    throw Error("unsupported pre-tokenizer: " + type);
  return with_context("invalid pre-tokenizer " + type, [&] { return parse_known(type, j); });
}

}  // namespace halvane::tokenizer
