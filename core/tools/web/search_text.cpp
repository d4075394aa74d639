/*
 * Cuts search results out of DuckDuckGo's HTML by looking for fixed markers, and offers two
 * general text helpers, one shortening a snippet and one taking the text between two markers. The
 * result scan moves a cursor forward link by link, slices out tag, title and snippet, and hands
 * the slices to the HTML converters. Its markers are matched case-sensitively, whereas `between`
 * ignores ASCII case in the text.
 */
#include "tools/web/search_text.hpp"

#include "tools/web/finder.hpp"
#include "tools/web/html_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace halvane::web {
namespace {

constexpr std::size_t snippet_chars = 500;

// The value of the first href= in a tag: quoted up to the matching quote,
// else up to whitespace or ">"; none when absent, empty or unterminated.
std::optional<std::string_view> href_of(std::string_view tag) {
  std::size_t at = tag.find("href=");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t v = at + 5;
  if (v >= tag.size()) return std::nullopt;
  if (tag[v] == '"' || tag[v] == '\'') {
    std::size_t close = tag.find(tag[v], v + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return tag.substr(v + 1, close - v - 1);
  }
  // Unquoted value: the end of the tag slice also ends it, since callers may pass the tag without
  // its ">".
  std::size_t end = v;
  while (end < tag.size() && !text::is_ascii_space(tag[end]) && tag[end] != '>') ++end;
  if (end == v) return std::nullopt;
  return tag.substr(v, end - v);
}

// DuckDuckGo wraps each result in a redirect whose "uddg" parameter holds the
// target.
std::string result_url(std::string_view raw) {
  // Entities go first so that "&amp;" becomes the "&" that ends the parameter; form decoding goes
  // last so that an escaped "%26" stays part of the target. "uddg=a%26b&amp;rut=1" gives "a&b".
  std::string decoded = decode_entities(raw);
  std::string_view d = decoded;
  if (std::size_t u = d.find("uddg="); u != std::string_view::npos) {
    std::string_view rest = d.substr(u + 5);
    rest = rest.substr(0, rest.find("uddg="));
    rest = rest.substr(0, rest.find('&'));
    return text::form_decode(rest);
  }
  if (d.starts_with("//")) return "https:" + decoded;
  return decoded;
}

}  // namespace

std::string snippet(std::string_view text) {
  std::string folded = text::collapse_spaces(text);
  std::string_view kept = utf8::prefix_chars(folded, snippet_chars);
  // Equal sizes mean nothing was cut; otherwise the ellipsis comes on top of the limit.
  if (kept.size() == folded.size()) return folded;
  return std::string(kept) + "\xE2\x80\xA6";
}

std::optional<std::string_view> between(std::string_view text, std::string_view start,
                                        std::string_view end) {
  // Lower-casing ASCII keeps every byte offset, so positions found in the copy are valid in
  // `text`. Both markers must be given in lower case. With "ID: 42;", "id: " and ";", s is 4 and e
  // is 6, giving "42". The result is a view into `text`, which must outlive it.
  const std::string lower = text::ascii_lower(text);
  std::size_t s = lower.find(start);
  if (s == std::string::npos) return std::nullopt;
  s += start.size();
  std::size_t e = lower.find(end, s);
  if (e == std::string::npos) return std::nullopt;
  return text.substr(s, e - s);
}

std::vector<Hit> parse_ddg_lite(std::string_view html) {
  // These finders remember their last answer, so the positions asked of each must never go down;
  // the cursor only moves forward to keep that true.
  Finder link_mark(html, "result-link");
  Finder snippet_mark(html, "result-snippet");
  Finder gt_mark(html, ">");
  Finder link_end(html, "</a>");
  Finder cell_end(html, "</td>");
  std::vector<Hit> hits;
  std::size_t cursor = 0;
  while (true) {
    std::size_t mark = link_mark.from(cursor);
    if (mark == std::string_view::npos) break;
    // The link's own "<a": the last one before the mark, after the cursor.
    std::size_t tag_start = mark;
    // Starting at the cursor keeps an earlier link's tag out. Taking the slice from "<a" to ">"
    // finds the href whether it stands before or after the class.
    std::string_view before = html.substr(cursor, mark - cursor);
    if (std::size_t a = before.rfind("<a"); a != std::string_view::npos) tag_start = cursor + a;
    std::size_t gt = gt_mark.from(mark);
    if (gt == std::string_view::npos) break;
    std::string_view tag = html.substr(tag_start, gt - tag_start);

    std::size_t close = link_end.from(gt + 1);
    std::string_view link_text =
        close == std::string_view::npos ? std::string_view() : html.substr(gt + 1, close - gt - 1);
    Hit hit;
    hit.title = strip_tags(link_text);
    if (auto raw = href_of(tag)) hit.url = result_url(*raw);
    // Either position lies beyond the mark, so each round makes progress even when the link is
    // unclosed.
    cursor = close == std::string_view::npos ? gt : close;

    std::size_t snip = snippet_mark.from(cursor);
    std::size_t next_link = link_mark.from(cursor);
    // A snippet counts only if no other link comes before it; otherwise a result without one would
    // take its successor's.
    if (snip != std::string_view::npos && (next_link == std::string_view::npos || next_link > snip)) {
      std::size_t start = gt_mark.from(snip);
      start = start == std::string_view::npos ? snip : start + 1;
      std::size_t end = cell_end.from(start);
      if (end != std::string_view::npos) hit.snippet = strip_tags(html.substr(start, end - start));
    }
    // Entries without a target, or pointing at this script address, are left out, though the
    // cursor has already passed their link.
    if (!hit.url.empty() && hit.url.find("duckduckgo.com/y.js") == std::string::npos) {
      hits.push_back(std::move(hit));
    }
  }
  return hits;
}

}  // namespace halvane::web
