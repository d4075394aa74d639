/*
 * Builds a table of Markdown inputs, each with the exact WordprocessingML, summary and visible
 * text expected for it. Small helpers compose the markup from the inside out: text goes into a
 * run, runs into a paragraph, and paragraphs into list items, code lines or table cells. They only
 * join strings, so the caller supplies text already escaped and properties already in order. all()
 * puts the cases together afresh on each call.
 */
#pragma once
// Markdown constructs and the Word body each must give, shared by the unit
// tests and the tests that open the documents in LibreOffice.
#include <string>
#include <vector>

namespace halvane::office::docx::cases {

// The preserve attribute keeps spaces at the ends of a run, which runs such as "a " depend on. A
// "<" must be passed as "&lt;".
inline std::string t(const std::string& text) { return "<w:t xml:space=\"preserve\">" + text + "</w:t>"; }
// With empty props the whole w:rPr element is left out, not written empty.
inline std::string r(const std::string& text, const std::string& props = "") {
  return "<w:r>" + (props.empty() ? "" : "<w:rPr>" + props + "</w:rPr>") + t(text) + "</w:r>";
}
// Unlike r, this keeps its properties element when props is empty, so a plain paragraph starts
// with "<w:p><w:pPr></w:pPr>".
inline std::string p(const std::string& props, const std::string& runs) {
  return "<w:p><w:pPr>" + props + "</w:pPr>" + runs + "</w:p>";
}
inline std::string style(const std::string& id) { return "<w:pStyle w:val=\"" + id + "\"/>"; }
// Levels count from zero. In the cases every bullet list has id 1, while ordered lists take 2,
// then 3; the separate id lets the second list start again at 1, even where the Markdown says 5.
inline std::string num(int level, int id) {
  return "<w:numPr><w:ilvl w:val=\"" + std::to_string(level) + "\"/><w:numId w:val=\"" + std::to_string(id) +
         "\"/></w:numPr>";
}
// Only the first paragraph of a list item has this form. A later one keeps the ListParagraph style
// but has an indent in place of the numbering: 720 at level 0, 1440 at level 1.
inline std::string item(int level, int id, const std::string& runs) {
  return p(style("ListParagraph") + num(level, id), runs);
}
// Each line of a code block is a paragraph of its own, and an empty block still gives one with
// empty text. The run repeats font and shading directly, beside the paragraph style.
inline std::string code_line(const std::string& text) {
  return p(style("Code"),
           r(text,
             "<w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" w:cs=\"Consolas\"/>"
             "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/>"));
}
// Order matters when these are joined, as the expected body is exact text: bold comes before
// italic, and for inline code it stands between the font and the shading.
inline const std::string B = "<w:b/>", I = "<w:i/>", S = "<w:strike/>";
inline const std::string LINK = "<w:rStyle w:val=\"Hyperlink\"/>";
// A break is a whole paragraph, so one met in running text ends the current paragraph and the rest
// starts a new one. Within a table cell it goes before the table instead, and the cell keeps both
// pieces of text.
inline const std::string PAGE = "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>";
// Width is in twentieths of a point. The header flag adds only the shading, so bold header text
// must come in runs. Empty runs still leave a paragraph, because a cell has to contain one; the
// short row of the table case needs this for its third cell.
inline std::string cell(const std::string& width, bool header, const std::string& runs) {
  return "<w:tc><w:tcPr><w:tcW w:w=\"" + width + "\" w:type=\"dxa\"/>" +
         (header ? "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"EEF1F6\"/>" : "") +
         "</w:tcPr><w:p><w:pPr><w:spacing w:before=\"40\" w:after=\"40\"/></w:pPr>" + runs + "</w:p></w:tc>";
}
// All columns share one width, 9026 divided by their number and rounded down: three columns get
// 3008 each. rows must bring its own row tags. The empty paragraph at the end is part of what each
// table gives.
inline std::string table(const std::string& width, int cols, const std::string& rows) {
  std::string grid;
  for (int i = 0; i < cols; ++i) grid += "<w:gridCol w:w=\"" + width + "\"/>";
  return "<w:tbl><w:tblPr><w:tblStyle w:val=\"TableGrid\"/><w:tblW w:w=\"5000\" w:type=\"pct\"/>"
         "<w:tblLook w:val=\"04A0\" w:firstRow=\"1\" w:lastRow=\"0\" w:firstColumn=\"0\" w:lastColumn=\"0\" "
         "w:noHBand=\"0\" w:noVBand=\"1\"/></w:tblPr><w:tblGrid>" +
         grid + "</w:tblGrid>" + rows + "</w:tbl><w:p/>";
}
// Left open on purpose: the case adds the header cells and the closing tag. tblHeader makes the
// row repeat at the top of each page the table runs on to.
inline const std::string HEADER_ROW = "<w:tr><w:trPr><w:tblHeader/></w:trPr>";

// One input seen from several sides. shown includes marks that a reader generates itself, such as
// bullets and list numbers, though body holds no text for them.
struct Case {
  const char* name;
  std::string markdown;
  std::string body;      // the document body it must give
  std::string summary;   // empty: not checked
  std::string shown;     // the text a reader shows, words separated by single spaces
};

inline std::vector<Case> all() {
  std::string deep_list, deep_body;
  // Each item is indented two spaces more than the one before, the width of "- ", so it nests
  // inside it.
  for (int i = 0; i < 11; ++i) deep_list += std::string(static_cast<std::size_t>(2 * i), ' ') + "- l" + std::to_string(i) + "\n";
  // Word has nine list levels, 0 to 8, so l8, l9 and l10 all land on level 8 and show the same
  // bullet.
  for (int i = 0; i < 11; ++i) deep_body += item(std::min(i, 8), 1, r("l" + std::to_string(i)));
  // The word counts follow the writer's rules: code blocks add nothing, a task box counts as a
  // word, and the image gives three, "[image:", "chart.png]" and "Chart". Of the rules only "---"
  // breaks the page; "***" and "___" leave no trace.
  return {
      {"empty", "", "", "about 0 words", ""},
      {"paragraphs", "One two\nthree.\n\nFour  \nfive",
       p("", r("One two") + r(" ") + r("three.")) + p("", r("Four") + "<w:r><w:br/></w:r>" + r("five")),
       "about 5 words", "One two three. Four five"},
      {"page breaks", "a\n\n  ---  \n\nb\n\n***\n\n___\n\nTitle\n---\n",
       p("", r("a")) + PAGE + p("", r("b")) + p("", r("Title")) + PAGE, "about 3 words, 2 page breaks",
       "a b Title"},
      {"page break marker", "x\n<!--pagebreak-->\ny", p("", r("x")) + PAGE + p("", r("y")),
       "about 2 words, 1 page breaks", "x y"},
      {"rule inside code is rewritten too", "```sh\na\n---\nb\n```\n",
       code_line("a") + code_line("") + code_line("&lt;!--pagebreak--&gt;") + code_line("") + code_line("b"),
       "about 0 words", "a <!--pagebreak--> b"},
      {"empty code block", "```\n```\n", code_line(""), "about 0 words", ""},
      {"headings", "# h1\n## h2\n### h3\n#### h4\n##### h5\n###### h6\n",
       p(style("Heading1"), r("h1")) + p(style("Heading2"), r("h2")) + p(style("Heading3"), r("h3")) +
           p(style("Heading4"), r("h4")) + p(style("Heading4"), r("h5")) + p(style("Heading4"), r("h6")),
       "about 6 words, 6 headings", "h1 h2 h3 h4 h5 h6"},
      {"lists", "1. a\n2. b\n\n- c\n- d\n\n<!-- -->\n\n5. e\n6. f\n",
       item(0, 2, r("a")) + item(0, 2, r("b")) + item(0, 1, r("c")) + item(0, 1, r("d")) + item(0, 3, r("e")) +
           item(0, 3, r("f")),
       "about 6 words", "1. a 2. b \u2022 c \u2022 d 1. e 2. f"},
      {"nested eleven deep", deep_list, deep_body, "about 11 words",
       "\u2022 l0 \u25e6 l1 \u25aa l2 \u2022 l3 \u25e6 l4 \u25aa l5 \u2022 l6 \u25e6 l7 \u25aa l8 \u25aa l9 \u25aa l10"},
      {"second paragraph of an item", "- first\n\n  second\n\n  - inner\n\n    more\n",
       item(0, 1, r("first")) + p(style("ListParagraph") + "<w:ind w:left=\"720\"/>", r("second")) +
           item(1, 1, r("inner")) + p(style("ListParagraph") + "<w:ind w:left=\"1440\"/>", r("more")),
       "about 4 words", "\u2022 first second \u25e6 inner more"},
      {"quotes", "> said\n>\n> - item\n>\n>   more\n>\n> ## head\n",
       p(style("Quote"), r("said")) + item(0, 1, r("item")) + p(style("Quote"), r("more")) +
           p(style("Heading2"), r("head")),
       "about 4 words, 1 headings", "said \u2022 item more head"},
      {"links", "[a](https://x.example/?q=1&r=2) and [b](https://x.example/?q=1&r=2) <mailto:m@x.example>",
       p("", "<w:hyperlink r:id=\"rIdL0\">" + r("a", LINK) + "</w:hyperlink>" + r(" and ") +
                 "<w:hyperlink r:id=\"rIdL1\">" + r("b", LINK) + "</w:hyperlink>" + r(" ") +
                 "<w:hyperlink r:id=\"rIdL2\">" + r("mailto:m@x.example", LINK) + "</w:hyperlink>"),
       "about 4 words", "a and b mailto:m@x.example"},
      // Every link takes its number in order; only those that would run
      // something when clicked stay text.
      {"links that run something stay text", "[run](javascript:alert(1)) [f](file:///etc/passwd) [rel](notes.md) "
                                             "[top](#top) [w](www.example.com) [v](VBScript:x) [d](data:text/html,x)",
       p("", r("run") + r(" ") + r("f") + r(" ") + "<w:hyperlink r:id=\"rIdL2\">" + r("rel", LINK) + "</w:hyperlink>" +
                 r(" ") + "<w:hyperlink r:id=\"rIdL3\">" + r("top", LINK) + "</w:hyperlink>" + r(" ") +
                 "<w:hyperlink r:id=\"rIdL4\">" + r("w", LINK) + "</w:hyperlink>" + r(" ") + r("v") + r(" ") +
                 r("d")),
       "about 7 words", "run f rel top w v d"},
      {"image", "![Chart](chart.png)", p("", r("[image: chart.png] ") + r("Chart")), "about 3 words",
       "[image: chart.png] Chart"},
      {"task list", "- [x] done\n- [ ] todo\n",
       item(0, 1, r("\u2611 ") + r("done")) + item(0, 1, r("\u2610 ") + r("todo")), "about 4 words",
       "\u2022 \u2611 done \u2022 \u2610 todo"},
      {"inline formatting", "**b *bi* `c`** ~~s~~ _i_",
       p("", r("b ", B) + r("bi", B + I) + r(" ", B) +
                 r("c", "<w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" w:cs=\"Consolas\"/>" + B +
                            "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/>") +
                 r(" ") + r("s", S) + r(" ") + r("i", I)),
       "about 5 words", "b bi c s i"},
      {"nested emphasis of one kind", "*a *b* c*", p("", r("a ", I) + r("b", I) + r(" c", I)),
       "about 3 words", "a b c"},
      {"inline html is dropped", "a <b>bold</b> c", p("", r("a ") + r("bold") + r(" c")), "about 3 words",
       "a bold c"},
      {"table", "| h1 | **h2** x | h3 |\n|---|---|---|\n| a | b |\n| c | d | e |\n",
       table("3008", 3,
             HEADER_ROW + cell("3008", true, r("h1", B)) + cell("3008", true, r("h2", B) + r(" x", B)) +
                 cell("3008", true, r("h3", B)) + "</w:tr><w:tr>" + cell("3008", false, r("a")) +
                 cell("3008", false, r("b")) + cell("3008", false, "") + "</w:tr><w:tr>" +
                 cell("3008", false, r("c")) + cell("3008", false, r("d")) + cell("3008", false, r("e")) +
                 "</w:tr>"),
       "about 9 words, 1 tables", "h1 h2 x h3 a b c d e"},
      {"page break inside a table cell", "| a |\n|---|\n| x <!--pagebreak--> y |\n",
       PAGE + table("9026", 1,
                    HEADER_ROW + cell("9026", true, r("a", B)) + "</w:tr><w:tr>" +
                        cell("9026", false, r("x ") + r(" y")) + "</w:tr>"),
       "about 3 words, 1 tables, 1 page breaks", "a x y"},
      {"page break inside a link", "[a <!--pagebreak--> b](https://x.example)",
       p("", r("a ", LINK)) + PAGE + p("", "<w:hyperlink r:id=\"rIdL0\">" + r(" b", LINK) + "</w:hyperlink>"),
       "about 2 words, 1 page breaks", "a b"},
      {"escaping", "a < b & \"c\" 'd'", p("", r("a &lt; b &amp; &quot;c&quot; 'd'")), "about 6 words",
       "a < b & \"c\" 'd'"},
  };
}

}  // namespace halvane::office::docx::cases
