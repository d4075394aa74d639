#pragma once
// Markdown as a stream of events, from cmark-gfm: CommonMark with pipe tables,
// strikethrough and task-list markers, and no other extension.
//
// Block and inline elements arrive as start and end events. A table's header
// row arrives as a table head (holding its cells directly), every other row as
// a table row. An HTML block arrives line by line, each line with its line
// feed. A task item starts as an item, followed at once by its marker.
#include <string_view>

namespace halvane::office::markdown {

enum class Kind {
  start, end,       // of `tag`
  text,             // `text`
  code,             // inline code: `text`
  html,             // raw HTML, a block's line or an inline tag: `text`
  soft_break, hard_break,
  task_marker,      // `checked`
  rule,             // thematic break
};

enum class Tag {
  none, paragraph, heading, block_quote, code_block, list, item,
  table, table_head, table_row, table_cell,
  emphasis, strong, strikethrough, link, image, html_block,
};

struct Event {
  Kind kind = Kind::text;
  Tag tag = Tag::none;
  int level = 0;          // heading level
  bool ordered = false;   // numbered list
  bool checked = false;   // task-list marker
  std::string_view text;  // text, code, html; a code block's whole text at its start
  std::string_view url;   // link or image destination
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void on(const Event& event) = 0;
};

// Parses the whole text and hands every event to the handler in document
// order. Every text parses; bytes that are not UTF-8 arrive as U+FFFD.
void parse(std::string_view text, Handler& handler);

}  // namespace halvane::office::markdown
