/*
 * Drives the conversion of Markdown arguments into a Word package. convert puts title and subtitle
 * into the writer's body, lets the Markdown parser add the rest and hands the result to
 * package_parts; build then writes those parts. The Writer is the shared state, holding the body,
 * the links and the counts for the summary.
 */
#include "tools/office/docx.hpp"

#include "tools/office/text.hpp"
#include "util/error.hpp"

namespace halvane::office::docx {
namespace {

// A string argument that is present and not blank, else empty.
std::string_view shown_text(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  // A reference into args, so the returned view is good only while args lives.
  const std::string& s = it->get_ref<const std::string&>();
  return is_blank(s) ? std::string_view() : std::string_view(s);
}

// style goes into the markup unescaped, so it must be a plain style id.
void styled_paragraph(std::string& body, std::string_view style, std::string_view text) {
  body += "<w:p><w:pPr><w:pStyle w:val=\"";
  body += style;
  body += "\"/></w:pPr>";
  run_to(body, text, RunFormat{});
  body += "</w:p>";
}

// Counts of zero are left out, and the plural stays for one: "about 4 words, 1 headings".
std::string summary(const Writer& w) {
  std::string s = "about " + std::to_string(w.words) + " words";
  if (w.headings) s += ", " + std::to_string(w.headings) + " headings";
  if (w.tables) s += ", " + std::to_string(w.tables) + " tables";
  if (w.page_breaks) s += ", " + std::to_string(w.page_breaks) + " page breaks";
  return s;
}

}  // namespace

std::string mark_page_breaks(std::string_view md) {
  std::string out;
  out.reserve(md.size() + 64);
  bool first = true;
  while (!md.empty()) {
    std::size_t lf = md.find('\n');
    std::string_view line = md.substr(0, lf);
    md.remove_prefix(lf == std::string_view::npos ? md.size() : lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first) out += '\n';
    first = false;
    // The added blank lines keep the marker apart from its neighbours: "a\n---\nb" becomes
    // "a\n\n<!--pagebreak-->\n\nb". So "---" under a line of text does not make it a heading.
    if (trim(line) == "---")
      out += "\n<!--pagebreak-->\n";
    else
      out += line;
  }
  return out;
}

Converted convert(const nlohmann::json& args, const Clock& clock) {
  auto md = args.find("markdown");
  if (!args.is_object() || md == args.end() || !md->is_string())
    throw Error("missing string argument `markdown`");
  std::string_view title = shown_text(args, "title");
  std::string_view subtitle = shown_text(args, "subtitle");
  auto pn = args.find("page_numbers");
  bool page_numbers = pn == args.end() || !pn->is_boolean() || pn->get<bool>();

  Converted c;
  Writer& w = c.writer;
  if (!title.empty()) styled_paragraph(w.body, "Title", title);
  if (!subtitle.empty()) styled_paragraph(w.body, "Subtitle", subtitle);
  markdown::parse(mark_page_breaks(md->get_ref<const std::string&>()), w);
  w.flush();

  PackageInput in;
  in.body = w.body;
  in.page_numbers = page_numbers;
  in.links = &w.links;
  in.ordered_lists = w.ordered_lists;
  in.title = title;
  c.parts = package_parts(in, clock);
  return c;
}

std::string build(const nlohmann::json& args, const Destination& target, const Clock& clock) {
  Converted c = convert(args, clock);
  // Reached only when the conversion succeeded, so a missing argument leaves the target untouched.
  write_package(target, c.parts);
  return summary(c.writer);
}

}  // namespace halvane::office::docx
