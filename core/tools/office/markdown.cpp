/*
 * Parses Markdown with cmark-gfm into a node tree, then walks the tree once and turns its visits
 * into events for the caller's Handler. parse owns the parser, the tree and the iterator; deliver
 * handles one visit, with container_tag, leaf and html_lines doing the mapping. The texts and urls
 * in events point into the tree, so a handler that keeps them past parse must copy them.
 */
#include "tools/office/markdown.hpp"

#include <memory>
#include <new>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

// The node types the extensions register; cmark-gfm exports them but installs
// no header that declares them.
extern "C" {
extern cmark_node_type CMARK_NODE_TABLE, CMARK_NODE_TABLE_ROW, CMARK_NODE_TABLE_CELL,
    CMARK_NODE_STRIKETHROUGH;
}

namespace halvane::office::markdown {
namespace {

struct Extensions {
  cmark_syntax_extension* table;
  cmark_syntax_extension* strikethrough;
  cmark_syntax_extension* tasklist;
};

// Registration fills process-wide lists without a lock of its own.
const Extensions& extensions() {
  // The language runs this initializer once and makes other threads wait, which is the lock
  // registration lacks. Registration comes first because a lookup finds only registered
  // extensions.
  static const Extensions ext = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return Extensions{cmark_find_syntax_extension("table"), cmark_find_syntax_extension("strikethrough"),
                      cmark_find_syntax_extension("tasklist")};
  }();
  return ext;
}

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

// cmark returns null for nodes without a literal, and a string_view must not be built from null.
std::string_view literal(cmark_node* node) {
  const char* s = cmark_node_get_literal(node);
  return s ? std::string_view(s) : std::string_view();
}

std::string_view url(cmark_node* node) {
  const char* s = cmark_node_get_url(node);
  return s ? std::string_view(s) : std::string_view();
}

Tag container_tag(cmark_node* node) {
  cmark_node_type t = cmark_node_get_type(node);
  switch (t) {
    case CMARK_NODE_PARAGRAPH: return Tag::paragraph;
    case CMARK_NODE_HEADING: return Tag::heading;
    case CMARK_NODE_BLOCK_QUOTE: return Tag::block_quote;
    case CMARK_NODE_LIST: return Tag::list;
    case CMARK_NODE_ITEM: return Tag::item;
    case CMARK_NODE_EMPH: return Tag::emphasis;
    case CMARK_NODE_STRONG: return Tag::strong;
    case CMARK_NODE_LINK: return Tag::link;
    case CMARK_NODE_IMAGE: return Tag::image;
    default: break;
  }
  // The extension types are variables filled in at registration, not constants, so they cannot be
  // case labels.
  if (t == CMARK_NODE_TABLE) return Tag::table;
  if (t == CMARK_NODE_TABLE_ROW)
    return cmark_gfm_extensions_get_table_row_is_header(node) ? Tag::table_head : Tag::table_row;
  if (t == CMARK_NODE_TABLE_CELL) return Tag::table_cell;
  if (t == CMARK_NODE_STRIKETHROUGH) return Tag::strikethrough;
  return Tag::none;
}

// A block "<div>\nhi" gives "<div>\n" and "hi"; a last line without a line feed runs to the end,
// and an empty block gives nothing.
void html_lines(std::string_view block, Handler& handler) {
  while (!block.empty()) {
    std::size_t end = block.find('\n');
    end = end == std::string_view::npos ? block.size() : end + 1;
    Event e;
    e.kind = Kind::html;
    e.text = block.substr(0, end);
    handler.on(e);
    block.remove_prefix(end);
  }
}

// An inline leaf: one event of its own kind, with its text.
void leaf(Kind kind, cmark_node* node, Handler& handler) {
  Event e;
  e.kind = kind;
  e.text = literal(node);
  handler.on(e);
}

// One event for a node the iterator reaches.
void deliver(cmark_node* node, cmark_event_type ev, Handler& handler) {
  Event e;
  // cmark visits leaf nodes once, on entry, and containers twice. Apart from the document, the
  // cases here are leaves, code and HTML blocks included, so they ignore ev and make their own end
  // event where one is due.
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_DOCUMENT: return;
    case CMARK_NODE_TEXT: return leaf(Kind::text, node, handler);
    case CMARK_NODE_CODE: return leaf(Kind::code, node, handler);
    case CMARK_NODE_HTML_INLINE: return leaf(Kind::html, node, handler);
    case CMARK_NODE_SOFTBREAK: return leaf(Kind::soft_break, node, handler);
    case CMARK_NODE_LINEBREAK: return leaf(Kind::hard_break, node, handler);
    case CMARK_NODE_THEMATIC_BREAK: return leaf(Kind::rule, node, handler);
    case CMARK_NODE_CODE_BLOCK:
      // A leaf: its start carries its text, an end follows at once.
      e.kind = Kind::start;
      e.tag = Tag::code_block;
      e.text = literal(node);
      handler.on(e);
      // Only the kind changes, so the end event still carries the tag and the text; a handler that
      // appends text must do so at the start only.
      e.kind = Kind::end;
      return handler.on(e);
    case CMARK_NODE_HTML_BLOCK:
      e.kind = Kind::start;
      e.tag = Tag::html_block;
      handler.on(e);
      html_lines(literal(node), handler);
      e.kind = Kind::end;
      return handler.on(e);
    default:
      break;
  }
  e.tag = container_tag(node);
  if (e.tag == Tag::none) return;  // nodes of extensions that are off
  e.kind = ev == CMARK_EVENT_ENTER ? Kind::start : Kind::end;
  // Level, order and url are set on end events as well as on starts, so a handler can close an
  // element without remembering how it opened.
  if (e.tag == Tag::heading) e.level = cmark_node_get_heading_level(node);
  if (e.tag == Tag::list) e.ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
  if (e.tag == Tag::link || e.tag == Tag::image) e.url = url(node);
  handler.on(e);
  if (e.tag == Tag::item && e.kind == Kind::start &&
      cmark_node_get_syntax_extension(node) == extensions().tasklist) {
    // A fresh event, so nothing of the item carries over. "- [x] done" gives the item's start and
    // then a marker with checked true.
    Event marker;
    marker.kind = Kind::task_marker;
    marker.checked = cmark_gfm_extensions_get_tasklist_item_checked(node);
    handler.on(marker);
  }
}

}  // namespace

void parse(std::string_view text, Handler& handler) {
  const Extensions& ext = extensions();
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(CMARK_OPT_VALIDATE_UTF8));
  if (!parser) throw std::bad_alloc();
  // Extensions have to be attached before any text is fed, since tables are recognised while
  // blocks are being parsed.
  for (cmark_syntax_extension* e : {ext.table, ext.strikethrough, ext.tasklist})
    cmark_parser_attach_syntax_extension(parser.get(), e);
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  if (!doc) throw std::bad_alloc();
  // Declared last and so destroyed first: the iterator goes before the tree it walks, also when
  // the handler throws.
  std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(doc.get()));
  if (!it) throw std::bad_alloc();
  for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;)
    deliver(cmark_iter_get_node(it.get()), ev, handler);
}

}  // namespace halvane::office::markdown
