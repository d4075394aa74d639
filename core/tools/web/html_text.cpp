#include "tools/web/html_text.hpp"

#include "tools/web/finder.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace halvane::web {
namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "#65", "#x41": the scalar value, if the name is a well-formed number.
std::optional<std::uint32_t> numeric_reference(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  int base = 10;
  std::string_view digits = name.substr(1);
  if (digits[0] == 'x' || digits[0] == 'X') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
    if (value > 0x10FFFF) return std::nullopt;  // at most 8 digits: no overflow before this
  }
  if (value >= 0xD800 && value <= 0xDFFF) return std::nullopt;
  return value;
}

std::optional<std::string_view> named_reference(std::string_view name) {
  struct Entry {
    std::string_view name, text;
  };
  static constexpr std::array<Entry, 10> table{{{"lt", "<"},
                                                {"gt", ">"},
                                                {"amp", "&"},
                                                {"quot", "\""},
                                                {"apos", "'"},
                                                {"#39", "'"},
                                                {"nbsp", " "},
                                                {"mdash", "\xE2\x80\x94"},
                                                {"ndash", "\xE2\x80\x93"},
                                                {"hellip", "\xE2\x80\xA6"}}};
  for (const auto& e : table) {
    if (e.name == name) return e.text;
  }
  return std::nullopt;
}

// A "<" opens a tag only when a letter, "/", "!" or "?" follows it (or
// nothing does), as in browsers: "a < b" is text, not the start of a tag
// that would swallow everything up to the next ">".
bool opens_tag(std::string_view s, std::size_t lt) {
  if (lt + 1 >= s.size()) return true;
  char c = s[lt + 1];
  return is_alpha(c) || c == '/' || c == '!' || c == '?';
}

// Pass 1: one element kind dropped with its content. The first closing
// marker ends it (nesting is not counted). A self-closed opening tag
// ("<svg .../>") drops only itself, and a head whose "</head>" was left out
// ends where the body begins, so neither takes the rest of the page along.
// `lower` is the lower-cased copy of `text`; both are rewritten alike, so one
// copy serves every element kind.
void drop_element(std::string& text, std::string& lower, std::string_view name) {
  const std::string open = "<" + std::string(name);
  std::size_t at = lower.find(open);
  if (at == std::string::npos) return;
  Finder close(lower, "</" + std::string(name) + ">");
  Finder tag_end(lower, ">");
  std::optional<Finder> body;
  if (name == "head") body.emplace(lower, "<body");

  std::string out, out_lower;
  out.reserve(text.size());
  out_lower.reserve(text.size());
  auto keep = [&](std::size_t from, std::size_t to) {
    out.append(text, from, to - from);
    out_lower.append(lower, from, to - from);
  };
  std::size_t pos = 0;
  for (; at != std::string::npos; at = lower.find(open, pos)) {
    std::size_t after = at + open.size();
    if (after < lower.size() && is_alnum(lower[after])) {  // "<header" is not "<head"
      keep(pos, after);
      pos = after;
      continue;
    }
    keep(pos, at);
    std::size_t gt = tag_end.from(after);
    if (gt != std::string::npos && gt > after && lower[gt - 1] == '/') {
      pos = gt + 1;
      continue;
    }
    std::size_t end = close.from(at);
    std::size_t resume = end == std::string::npos ? end : end + close.size();
    if (body) {
      std::size_t b = body->from(after);
      if (b != std::string::npos && b < end) resume = b;  // the body tag itself stays
    }
    pos = resume;
    if (resume == std::string::npos) break;  // unclosed: the rest is gone
  }
  if (pos != std::string::npos) keep(pos, text.size());
  text = std::move(out);
  lower = std::move(out_lower);
}

bool is_break_tag(std::string_view n) {
  static constexpr std::array<std::string_view, 11> names{
      "p", "br", "tr", "ul", "ol", "div", "pre", "table", "section", "article", "blockquote"};
  for (auto b : names) {
    if (b == n) return true;
  }
  return false;
}

// Pass 2: tags become line breaks, heading marks, list bullets and cell
// separators; every other tag disappears.
std::string lay_out_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    std::size_t lt = text.find('<', pos);
    while (lt != std::string_view::npos && !opens_tag(text, lt)) lt = text.find('<', lt + 1);
    if (lt == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, lt - pos));
    std::size_t gt = text.find('>', lt + 1);
    std::string_view body = gt == std::string_view::npos
                                ? (lt + 1 < n ? text.substr(lt + 1, n - 1 - (lt + 1)) : "")
                                : text.substr(lt + 1, gt - lt - 1);
    const bool closing = lt + 1 < n && text[lt + 1] == '/';
    std::size_t k = 0;
    while (k < body.size() && body[k] == '/') ++k;
    std::string name;
    while (k < body.size() && is_alnum(body[k])) name += static_cast<char>(body[k++] | 0x20);
    // Digits are unchanged by "| 0x20", letters are lower-cased.
    if (is_break_tag(name)) {
      out += '\n';
    } else if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
      out += '\n';
      if (!closing) {
        out.append(static_cast<std::size_t>(name[1] - '0'), '#');
        out += ' ';
      }
    } else if (name == "li") {
      if (!closing) out += "\n- ";
    } else if (name == "td" || name == "th") {
      out += " | ";
    }
    if (gt == std::string_view::npos) break;
    pos = gt + 1;
  }
  return out;
}

}  // namespace

std::string decode_entities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, amp - pos));
    // Only a ";" within 10 bytes can end a reference; looking further would
    // make a page full of "&" quadratic.
    std::size_t semi = text.substr(0, std::min(text.size(), amp + 11)).find(';', amp + 1);
    if (semi != std::string_view::npos) {
      std::string_view name = text.substr(amp + 1, semi - amp - 1);
      if (auto named = named_reference(name)) {
        out.append(*named);
        pos = semi + 1;
        continue;
      }
      if (auto cp = numeric_reference(name)) {
        // A NUL in the text would cut it short for many readers.
        utf8::append(out, *cp == 0 ? 0xFFFD : *cp);
        pos = semi + 1;
        continue;
      }
    }
    out += '&';
    pos = amp + 1;
  }
  return out;
}

std::string strip_tags(std::string_view html) {
  std::string kept;
  kept.reserve(html.size());
  bool in_tag = false;
  for (std::size_t i = 0; i < html.size(); ++i) {
    char c = html[i];
    if (in_tag) {
      if (c == '>') in_tag = false;
    } else if (c == '<' && opens_tag(html, i)) {
      in_tag = true;
    } else if (c != '>') {
      kept += c;
    }
  }
  return text::collapse_spaces(decode_entities(kept));
}

std::string html_to_text(std::string_view html) {
  static constexpr std::array<std::string_view, 9> dropped{
      "script", "style", "noscript", "svg", "head", "nav", "footer", "template", "iframe"};
  std::string text(html);
  std::string lower = text::ascii_lower(text);
  for (auto name : dropped) drop_element(text, lower, name);
  text = decode_entities(lay_out_tags(text));

  std::string out;
  out.reserve(text.size());
  bool kept_any = false, last_empty = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view line(text.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t mark = out.size();
    if (kept_any) out += '\n';
    const std::size_t start = out.size();
    text::append_collapsed(out, line);
    if (out.size() > start) {
      kept_any = true;
      last_empty = false;
    } else if (kept_any && !last_empty) {
      last_empty = true;  // the line break just written stands for it
    } else {
      out.resize(mark);
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  // Trailing empty lines (and the whitespace the fold already removed).
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace halvane::web
