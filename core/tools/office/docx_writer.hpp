#pragma once
// The body of a Word document, built from Markdown events: paragraphs, runs,
// tables and hyperlinks as compact WordprocessingML.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/office/markdown.hpp"

namespace halvane::office::docx {

struct RunFormat {
  bool bold = false;
  bool italic = false;
  bool strike = false;
  bool code = false;
  bool link = false;
};

// One w:r holding the text, with the run properties the flags call for.
std::string run(std::string_view text, RunFormat format);
void run_to(std::string& out, std::string_view text, RunFormat format);

struct TableState {
  std::vector<std::vector<std::string>> rows;  // each cell is WordprocessingML runs
  std::size_t header_rows = 0;
  bool in_head = false;
};

// The conversion state of one document.
class Writer final : public markdown::Handler {
 public:
  struct Numbering {
    std::uint32_t num_id;
    unsigned level;
  };
  struct OpenList {
    bool ordered;
    std::uint32_t num_id;
  };
  struct OpenLink {
    std::size_t position;  // in `runs`
    std::size_t index;     // in `links`
  };

  void on(const markdown::Event& event) override;

  // Adds a run of text with the current format; counts its words.
  void text(std::string_view text);
  // Ends the paragraph being collected and appends it to `body`.
  void flush();

  std::string body;
  std::string runs;
  std::optional<std::string_view> style;  // a style id, always a literal
  std::optional<Numbering> numbering;
  std::vector<OpenList> lists;
  std::uint32_t ordered_lists = 0;
  unsigned quote_depth = 0;
  std::optional<std::string> code_block;
  std::optional<TableState> table;
  std::vector<std::string> links;
  std::optional<OpenLink> open_link;
  RunFormat format;
  std::size_t words = 0, headings = 0, tables = 0, page_breaks = 0;

 private:
  void start(const markdown::Event& e);
  void end(const markdown::Event& e);
  void end_code_block();
  void end_link();
  void end_cell();
  void write_table();
  void page_break();
  // Formatting flags nest: each start counts up, each end down, and the flag
  // holds while its count is above zero.
  void nest(bool RunFormat::*flag, unsigned& depth, bool on);
  unsigned bold_depth_ = 0, italic_depth_ = 0, strike_depth_ = 0;
};

}  // namespace halvane::office::docx
