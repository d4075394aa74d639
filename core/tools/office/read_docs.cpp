// Word documents and presentations as text.
#include <algorithm>
#include <charconv>
#include <map>

#include "tools/office/read.hpp"
#include "tools/office/read_pull.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace halvane::office::read {
namespace {

// Returns a view into the caller's characters, so the result must not outlive the string passed
// in.
std::string_view trim(std::string_view s) { return text::trim_end(text::trim_start(s)); }

// Accepts the whole of `s` or nothing: one leading plus is dropped, then from_chars must consume
// every character. "+7" gives 7, while "", "-7", "++7", "7a" and a number too large for T give
// none.
template <class T>
std::optional<T> read_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// State of one pass over word/document.xml. Start events gather the paragraph's properties and
// text, and End events flush outward: a paragraph into `out`, or into `cell` while a table is
// open, then a cell into `row` and a row into `out`.
struct DocxWalk {
  std::string para;
  std::optional<std::string> style;
  bool in_list = false;
  unsigned level = 0;
  bool in_run = false;
  // Tables open at this point. Above 0, paragraphs belong to a cell and their style and list marks
  // are not used.
  std::int32_t depth = 0;
  std::vector<std::string> row;
  // Running sum of the sizes in `row`, so that size() needs no loop over the cells at every event.
  std::size_t row_bytes = 0;
  std::string cell;
  std::string out;

  // What the walk holds, to stop it once that passes the text cap.
  std::size_t size() const { return out.size() + para.size() + cell.size() + row_bytes; }

  void finish_paragraph() {
    // Several paragraphs in one cell are joined by a space, since a table row must stay on one
    // line.
    if (depth > 0) {
      if (!cell.empty() && !para.empty()) cell += ' ';
      cell += trim(para);
      return;
    }
    std::string_view text = trim(para);
    if (text.empty()) return;
    std::string line;
    // Named styles are tested before the list flag, so a numbered heading reads as a heading and
    // not as a list item.
    const std::string s = style.value_or("");
    if (s == "Title") {
      line = "# " + std::string(text);
    } else if (s == "Subtitle") {
      line = "_" + std::string(text) + "_";
    } else if (s == "Quote") {
      line = "> " + std::string(text);
    } else if (s.starts_with("Heading")) {
      // "Heading3" gives 3 and so "### ". A suffix that is no number falls back to 1, and the
      // clamp turns "Heading9" into six marks.
      unsigned n = read_unsigned<unsigned>(std::string_view(s).substr(7)).value_or(1);
      n = std::clamp(n, 1u, 6u);
      line = std::string(n, '#') + " " + std::string(text);
    } else if (in_list) {
      // Two spaces for each level: level 2 gives four spaces before the dash.
      for (unsigned i = 0; i < level; ++i) line += "  ";
      line += "- " + std::string(text);
    } else {
      line = text;
    }
    out += line;
    // List items end in one newline so that they stay together, while other paragraphs get a blank
    // line after them.
    out += in_list ? "\n" : "\n\n";
  }

  void on(const WalkEvent& e) {
    if (e.kind == WalkEvent::Text) {
      // Characters outside a `t` element, such as the whitespace between tags, are not document
      // text.
      if (in_run) para += e.text;
      return;
    }
    const std::string_view n = e.name;
    if (e.kind == WalkEvent::Start) {
      if (n == "p") {
        // The properties arrive as child elements after this event, so they are reset here.
        // Otherwise a plain paragraph would inherit the style or list level of the one before it.
        para.clear();
        style.reset();
        in_list = false;
        level = 0;
      } else if (n == "t") {
        in_run = true;
      } else if (n == "br") {
        para += '\n';
      } else if (n == "tab") {
        para += '\t';
      } else if (n == "tr") {
        row.clear();
        row_bytes = 0;
      } else if (n == "tc") {
        cell.clear();
      } else if (n == "tbl") {
        ++depth;
      } else if (n == "ilvl") {
        level = e.val ? read_unsigned<unsigned>(*e.val).value_or(0) : 0;
      } else if (n == "numPr") {
        in_list = true;
      } else if (n == "pStyle") {
        style = e.val ? std::optional<std::string>(std::string(*e.val)) : std::nullopt;
      }
      return;
    }
    if (n == "p") {
      finish_paragraph();
    } else if (n == "t") {
      in_run = false;
    } else if (n == "tc") {
      // A moved-from string has an unspecified value, hence the explicit clear before the cell is
      // used again.
      std::string taken = std::move(cell);
      cell.clear();
      std::string escaped;
      for (char c : taken) {
        // A bar within the text is escaped so that it can't be taken for the border between two
        // cells.
        if (c == '|') escaped += '\\';
        escaped += c;
      }
      row_bytes += escaped.size();
      row.push_back(std::move(escaped));
    } else if (n == "tr") {
      out += "| ";
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i) out += " | ";
        out += row[i];
      }
      out += " |\n";
    } else if (n == "tbl") {
      --depth;
      out += '\n';
    }
  }
};

// DrawingML paragraphs of a slide or notes part, one line each.
std::vector<std::string> slide_lines(std::string_view xml) {
  std::string para;
  bool in_run = false;
  std::vector<std::string> lines;
  walk(xml, [&](const WalkEvent& e) {
    if (e.kind == WalkEvent::Text) {
      if (in_run) para += e.text;
    } else if (e.kind == WalkEvent::Start) {
      // An `a:br` puts a newline inside the paragraph, so one entry of the result can span two
      // printed lines.
      if (e.name == "p") para.clear();
      else if (e.name == "t") in_run = true;
      else if (e.name == "br") para += '\n';
    } else if (e.name == "t") {
      in_run = false;
    } else if (e.name == "p") {
      std::string_view t = trim(para);
      if (!t.empty()) lines.emplace_back(t);
    }
  });
  return lines;
}

}  // namespace

// Throws when the part is missing, unreadable or malformed, but returns partial text when a size
// cap cut the read short.
std::string docx_text(Package& package) {
  constexpr std::string_view name = "word/document.xml";
  // Streamed: a large document this program wrote must read back, and its
  // size is bounded by the package's cap and the text's, not held whole.
  std::unique_ptr<Package::Stream> stream = package.stream(name);
  if (!stream) {
    // With a truncated entry list the part may exist further on, so the message says how far the
    // search went.
    if (package.truncated())
      throw Error("no word/document.xml among the first " + std::to_string(package.limits().entries) +
                  " entries of this file");
    throw Error("no word/document.xml in this file");
  }
  const std::size_t cap = package.limits().text_bytes;
  DocxWalk w;
  // Set by the callback once the walk holds more than the cap, and passed to walk() by address.
  bool full = false;
  try {
    Pull p([&](char* buf, int size) { return stream->read(buf, size); });
    walk(
        p,
        [&](const WalkEvent& e) {
          w.on(e);
          if (w.size() > cap) full = true;
        },
        &full);
  } catch (...) {
    // Past the package's cap the text read so far stands, with the note.
    if (!stream->capped()) {
      if (stream->failed()) throw Error("no word/document.xml in this file");
      throw;
    }
  }
  // An entry that fails its checksum is no more readable than a missing one.
  if (!full && !stream->capped() && !stream->close()) throw Error("no word/document.xml in this file");
  if (full) {
    // The event that crossed the cap has already been added whole, so the text is cut back here.
    w.out.resize(utf8::prefix_bytes(w.out, cap).size());
    package.note(text_cap_note(package.limits()));
  }
  // A member of a local is not moved implicitly on return, so this saves copying the whole text.
  return std::move(w.out);
}

// Slides come out in the order of their part numbers, each with its speaker notes after its own
// lines.
std::string pptx_text(Package& package) {
  constexpr std::string_view prefix = "ppt/slides/slide", suffix = ".xml";
  std::vector<std::uint64_t> numbers;
  for (const std::string& name : package.names()) {
    // The length test keeps prefix and suffix from overlapping, which would make the subtraction
    // below wrap around.
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    std::string_view mid = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (auto n = read_unsigned<std::uint64_t>(mid)) numbers.push_back(*n);
  }
  // Sorted as numbers, so slide 10 follows slide 9 and not slide 1. Names such as slide1.xml and
  // slide01.xml parse to the same number, hence the removal of duplicates.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::string out;
  for (std::uint64_t n : numbers) {
    // Checked between slides only, so the output can pass the cap by what the last slide added.
    if (out.size() > package.limits().text_bytes) {
      package.note(text_cap_note(package.limits()));
      break;
    }
    const std::string num = std::to_string(n);
    std::optional<std::string> xml = package.part(std::string(prefix) + num + std::string(suffix));
    if (!xml) continue;
    out += "--- Slide " + num + " ---\n";
    for (const std::string& line : slide_lines(*xml)) out += line + "\n";
    std::string rels = package.part("ppt/slides/_rels/slide" + num + ".xml.rels").value_or("");
    constexpr std::string_view marker = "notesSlides/";
    // The relationships are searched as plain text: from "../notesSlides/notesSlide3.xml" the
    // piece up to the closing quote is "notesSlide3.xml".
    std::size_t at = rels.find(marker);
    if (at != std::string::npos) {
      std::string_view piece = std::string_view(rels).substr(at + marker.size());
      piece = piece.substr(0, piece.find(marker));
      piece = piece.substr(0, piece.find('"'));
      if (std::optional<std::string> notes = package.part("ppt/notesSlides/" + std::string(piece))) {
        std::string joined;
        for (const std::string& line : slide_lines(*notes)) {
          // A line that is only a number, as a slide number field leaves behind, is not part of
          // the notes.
          if (read_unsigned<std::uint32_t>(line)) continue;
          if (!joined.empty()) joined += ' ';
          joined += line;
        }
        if (!joined.empty()) out += "Notes: " + joined + "\n";
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace halvane::office::read
