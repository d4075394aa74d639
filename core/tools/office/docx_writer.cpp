/*
 * Turns the stream of markdown events into the body markup of a Word document. Inline text
 * collects in runs, formatted by the current flags, until flush wraps it in a paragraph with the
 * pending style and numbering and appends it to body. Code blocks and tables are gathered apart
 * and written when their end event arrives. links and ordered_lists fix the ids that
 * docx_parts.cpp later writes out, so events must come in document order.
 */
#include "tools/office/docx_writer.hpp"

#include <algorithm>
#include <utility>

#include "tools/office/docx_parts.hpp"
#include "tools/office/text.hpp"
#include "tools/office/xml.hpp"

namespace halvane::office::docx {
namespace {

using markdown::Event;
using markdown::Kind;
using markdown::Tag;

constexpr std::string_view page_break_marker = "<!--pagebreak-->";
constexpr std::size_t text_width = 9026;  // A4 less the margins, in twentieths of a point

std::string_view heading_style(int level) {
  switch (level) {
    case 1: return "Heading1";
    case 2: return "Heading2";
    case 3: return "Heading3";
    default: return "Heading4";
  }
}

}  // namespace

// The schema fixes the order of run properties, which is why code is tested twice: for the font
// before bold, and for the shading after strike. The preserve attribute keeps spaces at the ends,
// without which a soft break, a run holding one space, would vanish.
void run_to(std::string& out, std::string_view text, RunFormat f) {
  out += "<w:r>";
  if (f.link || f.code || f.bold || f.italic || f.strike) {
    out += "<w:rPr>";
    if (f.link) out += "<w:rStyle w:val=\"Hyperlink\"/>";
    if (f.code) out += "<w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" w:cs=\"Consolas\"/>";
    if (f.bold) out += "<w:b/>";
    if (f.italic) out += "<w:i/>";
    if (f.strike) out += "<w:strike/>";
    if (f.code) out += "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/>";
    out += "</w:rPr>";
  }
  out += "<w:t xml:space=\"preserve\">";
  esc_to(out, text);
  out += "</w:t></w:r>";
}

std::string run(std::string_view text, RunFormat format) {
  std::string out;
  run_to(out, text, format);
  return out;
}

void Writer::text(std::string_view t) {
  words += count_words(t);
  run_to(runs, t, format);
}

// Closes the pending paragraph, if there is one. Style and numbering are used up even when nothing
// is written, so they cannot leak into a later paragraph. An empty list item still gets its
// paragraph, since its numbering is set. Inside a table nothing happens, because the text there
// belongs to a cell.
void Writer::flush() {
  if (table) return;
  auto st = std::exchange(style, std::nullopt);
  auto num = std::exchange(numbering, std::nullopt);
  if (runs.empty() && !num) return;
  body += "<w:p><w:pPr>";
  if (st) {
    body += "<w:pStyle w:val=\"";
    body += *st;
    body += "\"/>";
  }
  if (num) {
    body += "<w:numPr><w:ilvl w:val=\"" + std::to_string(num->level) + "\"/><w:numId w:val=\"" +
            std::to_string(num->num_id) + "\"/></w:numPr>";
  } else if (st == "ListParagraph") {
    // A later paragraph of an item carries no number and is indented to line up with the item's
    // text. Two lists deep gives 720 * 2 = 1440, the indent levels() sets for level 1.
    std::size_t open = std::max<std::size_t>(1, lists.size());
    body += "<w:ind w:left=\"" + std::to_string(720 * open) + "\"/>";
  }
  body += "</w:pPr>";
  body += runs;
  body += "</w:p>";
  runs.clear();
  // A page break inside a link's text ends the paragraph; the rest of the
  // link's text opens the next one.
  if (open_link) open_link->position = 0;
}

// Counting the depth keeps a format on until the outermost span ends. Strong text in a header cell
// goes from depth 1 to 2 and back to 1, so the rest of the cell stays bold.
void Writer::nest(bool RunFormat::*flag, unsigned& depth, bool on) {
  if (on)
    ++depth;
  else if (depth > 0)
    --depth;
  format.*flag = depth > 0;
}

void Writer::on(const Event& e) {
  switch (e.kind) {
    case Kind::start: return start(e);
    case Kind::end: return end(e);
    case Kind::text:
      if (code_block)
        *code_block += e.text;
      else
        text(e.text);
      return;
    case Kind::code: {
      RunFormat saved = format;
      format.code = true;
      text(e.text);
      format = saved;
      return;
    }
    case Kind::html:
      if (e.text.find(page_break_marker) != std::string_view::npos) page_break();
      return;
    case Kind::soft_break: return text(" ");
    case Kind::hard_break: runs += "<w:r><w:br/></w:r>"; return;
    case Kind::task_marker: return text(e.checked ? "\u2611 " : "\u2610 ");
    case Kind::rule: return;
  }
}

void Writer::start(const Event& e) {
  switch (e.tag) {
    case Tag::paragraph:
      // While an item's number is still pending, runs already gathered belong to its first
      // paragraph and must not be split off.
      if (!numbering && !runs.empty()) flush();
      if (!style) {
        if (quote_depth > 0)
          style = "Quote";
        else if (!lists.empty())
          style = "ListParagraph";
      }
      return;
    case Tag::heading:
      flush();
      ++headings;
      style = heading_style(e.level);
      return;
    case Tag::block_quote:
      flush();
      ++quote_depth;
      return;
    case Tag::code_block:
      flush();
      code_block = std::string(e.text);
      return;
    case Tag::list:
      flush();
      if (e.ordered) {
        ++ordered_lists;
        // Instance 1 is the bullet one, so the first ordered list gets 2, just as numbering() in
        // docx_parts.cpp writes it.
        lists.push_back({true, ordered_lists + 1});
      } else {
        lists.push_back({false, 1});
      }
      return;
    case Tag::item: {
      flush();
      // Word has levels 0 to 8, so deeper lists share the last.
      std::size_t level = lists.empty() ? 0 : std::min<std::size_t>(lists.size() - 1, 8);
      std::uint32_t num_id = !lists.empty() && lists.back().ordered ? lists.back().num_id : 1;
      numbering = Numbering{num_id, static_cast<unsigned>(level)};
      style = "ListParagraph";
      return;
    }
    case Tag::table:
      // flush has to come first, because it does nothing once table is set.
      flush();
      table = TableState{};
      return;
    case Tag::table_head:
      if (table) {
        table->in_head = true;
        table->rows.emplace_back();
      }
      return;
    case Tag::table_row:
      if (table) table->rows.emplace_back();
      return;
    case Tag::table_cell:
      runs.clear();
      if (table && table->in_head) nest(&RunFormat::bold, bold_depth_, true);
      return;
    case Tag::emphasis: return nest(&RunFormat::italic, italic_depth_, true);
    case Tag::strong: return nest(&RunFormat::bold, bold_depth_, true);
    case Tag::strikethrough: return nest(&RunFormat::strike, strike_depth_, true);
    case Tag::link:
      // Every link keeps its place in the numbering; one that would run
      // something when clicked stays plain text and gets no relationship.
      links.emplace_back(e.url);
      if (!runs_something(e.url)) {
        // The position marks where the link's runs begin, so that end_link can wrap exactly those.
        open_link = OpenLink{runs.size(), links.size() - 1};
        format.link = true;
      }
      return;
    case Tag::image: {
      std::string shown = "[image: ";
      shown += e.url;
      shown += "] ";
      text(shown);
      return;
    }
    case Tag::html_block:
    case Tag::none:
      return;
  }
}

void Writer::end(const Event& e) {
  switch (e.tag) {
    case Tag::paragraph:
    case Tag::heading:
    case Tag::item:
      return flush();
    case Tag::block_quote:
      flush();
      if (quote_depth > 0) --quote_depth;
      return;
    case Tag::code_block: return end_code_block();
    case Tag::list:
      // The list is popped after the flush, which reads lists.size() for the indent.
      flush();
      if (!lists.empty()) lists.pop_back();
      return;
    case Tag::table: return write_table();
    case Tag::table_head:
      if (table) {
        table->in_head = false;
        table->header_rows = table->rows.size();
      }
      return;
    case Tag::table_cell: return end_cell();
    case Tag::emphasis: return nest(&RunFormat::italic, italic_depth_, false);
    case Tag::strong: return nest(&RunFormat::bold, bold_depth_, false);
    case Tag::strikethrough: return nest(&RunFormat::strike, strike_depth_, false);
    case Tag::link: return end_link();
    case Tag::image:
    case Tag::table_row:
    case Tag::html_block:
    case Tag::none:
      return;
  }
}

// Writes one Code paragraph per line straight into body, so code adds nothing to the word count.
// "a\n\nb\n" gives three paragraphs, the middle one empty, and an empty block still gives one.
void Writer::end_code_block() {
  std::string code = std::exchange(code_block, std::nullopt).value_or(std::string());
  while (!code.empty() && code.back() == '\n') code.pop_back();
  RunFormat mono;
  mono.code = true;
  std::string_view rest = code;
  for (;;) {
    std::size_t lf = rest.find('\n');
    body += "<w:p><w:pPr><w:pStyle w:val=\"Code\"/></w:pPr>";
    run_to(body, rest.substr(0, lf), mono);
    body += "</w:p>";
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
}

void Writer::end_link() {
  format.link = false;
  auto link = std::exchange(open_link, std::nullopt);
  if (!link) return;
  std::size_t at = std::min(link->position, runs.size());
  std::string inner = runs.substr(at);
  runs.resize(at);
  runs += "<w:hyperlink r:id=\"rIdL" + std::to_string(link->index) + "\">";
  runs += inner;
  runs += "</w:hyperlink>";
}

void Writer::end_cell() {
  std::string cell = std::exchange(runs, std::string());
  if (!table) return;
  if (table->in_head) nest(&RunFormat::bold, bold_depth_, false);
  if (!table->rows.empty()) table->rows.back().push_back(std::move(cell));
}

void Writer::page_break() {
  flush();
  body += "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>";
  ++page_breaks;
}

void Writer::write_table() {
  if (!table) return;
  TableState t = std::exchange(table, std::nullopt).value();
  // Starting at 1 avoids a division by zero for a table without cells. Three columns get 9026 / 3
  // = 3008 each.
  std::size_t cols = 1;
  for (const auto& row : t.rows) cols = std::max(cols, row.size());
  const std::string width = std::to_string(text_width / cols);
  body +=
      "<w:tbl><w:tblPr><w:tblStyle w:val=\"TableGrid\"/><w:tblW w:w=\"5000\" w:type=\"pct\"/>"
      "<w:tblLook w:val=\"04A0\" w:firstRow=\"1\" w:lastRow=\"0\" w:firstColumn=\"0\" w:lastColumn=\"0\" "
      "w:noHBand=\"0\" w:noVBand=\"1\"/></w:tblPr><w:tblGrid>";
  for (std::size_t c = 0; c < cols; ++c) body += "<w:gridCol w:w=\"" + width + "\"/>";
  body += "</w:tblGrid>";
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    bool header = r < t.header_rows;
    body += header ? "<w:tr><w:trPr><w:tblHeader/></w:trPr>" : "<w:tr>";
    for (std::size_t c = 0; c < cols; ++c) {
      body += "<w:tc><w:tcPr><w:tcW w:w=\"" + width + "\" w:type=\"dxa\"/>";
      if (header) body += "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"EEF1F6\"/>";
      body += "</w:tcPr><w:p><w:pPr><w:spacing w:before=\"40\" w:after=\"40\"/></w:pPr>";
      // Short rows are filled up with empty cells, and even those need the paragraph, which Word
      // requires in each cell.
      if (c < t.rows[r].size()) body += t.rows[r][c];
      body += "</w:p></w:tc>";
    }
    body += "</w:tr>";
  }
  // The empty paragraph keeps two tables in a row apart, which Word would otherwise join into one.
  body += "</w:tbl><w:p/>";
  ++tables;
}

}  // namespace halvane::office::docx
