/*
 * Builds the XML texts that surround a converted body in a Word package and returns them as a list
 * of named parts. package_parts is the way in: it calls one builder per variable part and puts the
 * XML declaration in front of the constant ones. The page number switch reaches the content types,
 * the document, its relationships and the footer alike, because each of them names or holds the
 * footer. Link and list numbers follow the same counting as the Writer in docx_writer.cpp, so the
 * two must change together.
 */
#include "tools/office/docx_parts.hpp"

#include <ctime>

#include "tools/office/xml.hpp"

namespace halvane::office::docx {
namespace {

// Macros rather than constants, because the constexpr texts below rely on the compiler joining
// neighbouring string literals.
#define W_NS "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
#define R_NS "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
#define PKG_RELS_NS "http://schemas.openxmlformats.org/package/2006/relationships"
#define REL_TYPE R_NS "/"

std::string part(std::string_view xml) {
  std::string out(xml_declaration);
  out += xml;
  return out;
}

// A part added to package_parts needs an Override here if its type is more exact than the plain
// XML that the Default entry gives by extension.
std::string content_types(bool page_numbers) {
  std::string x =
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/word/document.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
      "<Override PartName=\"/word/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
      "<Override PartName=\"/word/numbering.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml\"/>"
      "<Override PartName=\"/word/settings.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.settings+xml\"/>"
      "<Override PartName=\"/docProps/core.xml\" "
      "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
      "<Override PartName=\"/docProps/app.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>";
  if (page_numbers)
    x += "<Override PartName=\"/word/footer1.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml\"/>";
  x += "</Types>";
  return part(x);
}

// The core properties type belongs to the package namespace, not to the office one, so it is
// spelled out instead of using REL_TYPE.
constexpr std::string_view package_rels =
    "<Relationships xmlns=\"" PKG_RELS_NS "\">"
    "<Relationship Id=\"rId1\" Type=\"" REL_TYPE "officeDocument\" Target=\"word/document.xml\"/>"
    "<Relationship Id=\"rId2\" "
    "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties\" "
    "Target=\"docProps/core.xml\"/>"
    "<Relationship Id=\"rId3\" Type=\"" REL_TYPE "extended-properties\" Target=\"docProps/app.xml\"/>"
    "</Relationships>";

constexpr std::string_view app_props =
    "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
    "<Application>Halvane</Application></Properties>";

// The body is inserted unescaped and so must already be well-formed markup. Adding the declaration
// directly instead of through part() saves a second copy of a possibly large text.
std::string document(std::string_view body, bool page_numbers) {
  std::string x(xml_declaration);
  x.reserve(x.size() + body.size() + 512);
  x += "<w:document xmlns:w=\"" W_NS "\" xmlns:r=\"" R_NS "\"><w:body>";
  x += body;
  x += "<w:sectPr>";
  // rId4 is the id document_rels gives the footer under the same flag. The schema wants this
  // reference ahead of the page size.
  if (page_numbers) x += "<w:footerReference w:type=\"default\" r:id=\"rId4\"/>";
  // Lengths are in twentieths of a point: A4 is 11906 by 16838, and 1440 is one inch. That leaves
  // 11906 - 2 * 1440 = 9026 for the text, the figure docx_writer.cpp keeps as text_width, so a
  // change of page or margins has to be made there as well.
  x += "<w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
       "<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\" w:header=\"708\" "
       "w:footer=\"708\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";
  return x;
}

// Links use the prefix rIdL, so their numbers cannot clash with the fixed rId1 to rId4. A null
// links pointer means no hyperlinks, just like an empty vector.
std::string document_rels(bool page_numbers, const std::vector<std::string>* links) {
  std::string x =
      "<Relationships xmlns=\"" PKG_RELS_NS "\">"
      "<Relationship Id=\"rId1\" Type=\"" REL_TYPE "styles\" Target=\"styles.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"" REL_TYPE "numbering\" Target=\"numbering.xml\"/>"
      "<Relationship Id=\"rId3\" Type=\"" REL_TYPE "settings\" Target=\"settings.xml\"/>";
  if (page_numbers)
    x += "<Relationship Id=\"rId4\" Type=\"" REL_TYPE "footer\" Target=\"footer1.xml\"/>";
  if (links) {
    for (std::size_t n = 0; n < links->size(); ++n) {
      // Skipping leaves a gap instead of moving later numbers down. With the links "javascript:x"
      // and "notes.md" only rIdL1 is written, and that is the id the body uses for the second one.
      if (runs_something((*links)[n])) continue;
      x += "<Relationship Id=\"rIdL" + std::to_string(n) + "\" Type=\"" REL_TYPE "hyperlink\" Target=\"";
      esc_to(x, (*links)[n]);
      x += "\" TargetMode=\"External\"/>";
    }
  }
  x += "</Relationships>";
  return part(x);
}

// docx_writer.cpp refers to Heading1 to Heading4, ListParagraph, Quote, Code, Hyperlink and
// TableGrid by id, so renaming one here alone loses its look. Font sizes are in half-points, so 22
// is 11 pt; spacing and indents are in twentieths of a point, so 160 is 8 pt.
constexpr std::string_view styles =
    "<w:styles xmlns:w=\"" W_NS "\">\n"
    "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" "
    "w:eastAsia=\"Calibri\" w:cs=\"Calibri\"/><w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/>"
    "<w:lang w:val=\"en-GB\"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:spacing w:after=\"160\" "
    "w:line=\"276\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault></w:docDefaults>\n"
    "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/>"
    "<w:qFormat/></w:style>\n"
    "<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/><w:basedOn w:val=\"Normal\"/>"
    "<w:next w:val=\"Normal\"/><w:qFormat/><w:pPr><w:spacing w:after=\"80\" w:line=\"240\" "
    "w:lineRule=\"auto\"/><w:contextualSpacing/></w:pPr><w:rPr><w:rFonts w:ascii=\"Calibri Light\" "
    "w:hAnsi=\"Calibri Light\"/><w:spacing w:val=\"-10\"/><w:kern w:val=\"28\"/><w:sz w:val=\"56\"/>"
    "<w:szCs w:val=\"56\"/></w:rPr></w:style>\n"
    "<w:style w:type=\"paragraph\" w:styleId=\"Subtitle\"><w:name w:val=\"Subtitle\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/><w:pPr><w:spacing w:after=\"320\"/>"
    "</w:pPr><w:rPr><w:color w:val=\"595959\"/><w:sz w:val=\"28\"/><w:szCs w:val=\"28\"/></w:rPr></w:style>\n"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:uiPriority w:val=\"9\"/><w:qFormat/><w:pPr>"
    "<w:keepNext/><w:keepLines/><w:spacing w:before=\"360\" w:after=\"120\"/><w:outlineLvl w:val=\"0\"/>"
    "</w:pPr><w:rPr><w:rFonts w:ascii=\"Calibri Light\" w:hAnsi=\"Calibri Light\"/>"
    "<w:color w:val=\"1F3864\"/><w:sz w:val=\"36\"/><w:szCs w:val=\"36\"/></w:rPr></w:style>\n"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading2\"><w:name w:val=\"heading 2\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:uiPriority w:val=\"9\"/><w:qFormat/><w:pPr>"
    "<w:keepNext/><w:keepLines/><w:spacing w:before=\"240\" w:after=\"80\"/><w:outlineLvl w:val=\"1\"/>"
    "</w:pPr><w:rPr><w:rFonts w:ascii=\"Calibri Light\" w:hAnsi=\"Calibri Light\"/>"
    "<w:color w:val=\"2F5496\"/><w:sz w:val=\"28\"/><w:szCs w:val=\"28\"/></w:rPr></w:style>\n"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading3\"><w:name w:val=\"heading 3\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:uiPriority w:val=\"9\"/><w:qFormat/><w:pPr>"
    "<w:keepNext/><w:keepLines/><w:spacing w:before=\"200\" w:after=\"60\"/><w:outlineLvl w:val=\"2\"/>"
    "</w:pPr><w:rPr><w:b/><w:color w:val=\"1F3864\"/><w:sz w:val=\"24\"/><w:szCs w:val=\"24\"/></w:rPr>"
    "</w:style>\n"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading4\"><w:name w:val=\"heading 4\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:uiPriority w:val=\"9\"/><w:qFormat/><w:pPr>"
    "<w:keepNext/><w:spacing w:before=\"160\" w:after=\"40\"/><w:outlineLvl w:val=\"3\"/></w:pPr><w:rPr>"
    "<w:b/><w:i/><w:color w:val=\"2F5496\"/></w:rPr></w:style>\n"
    "<w:style w:type=\"paragraph\" w:styleId=\"ListParagraph\"><w:name w:val=\"List Paragraph\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:qFormat/><w:pPr><w:spacing w:after=\"60\"/><w:ind w:left=\"720\"/>"
    "<w:contextualSpacing/></w:pPr></w:style>\n"
    "<w:style w:type=\"paragraph\" w:styleId=\"Quote\"><w:name w:val=\"Quote\"/><w:basedOn w:val=\"Normal\"/>"
    "<w:next w:val=\"Normal\"/><w:qFormat/><w:pPr><w:pBdr><w:left w:val=\"single\" w:sz=\"18\" "
    "w:space=\"8\" w:color=\"BFC7D5\"/></w:pBdr><w:ind w:left=\"360\" w:right=\"360\"/></w:pPr><w:rPr><w:i/>"
    "<w:color w:val=\"404040\"/></w:rPr></w:style>\n"
    "<w:style w:type=\"paragraph\" w:styleId=\"Code\"><w:name w:val=\"Code\"/><w:basedOn w:val=\"Normal\"/>"
    "<w:qFormat/><w:pPr><w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/><w:spacing w:after=\"0\" "
    "w:line=\"240\" w:lineRule=\"auto\"/><w:ind w:left=\"144\" w:right=\"144\"/></w:pPr><w:rPr>"
    "<w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" w:cs=\"Consolas\"/><w:sz w:val=\"19\"/>"
    "<w:szCs w:val=\"19\"/></w:rPr></w:style>\n"
    "<w:style w:type=\"character\" w:default=\"1\" w:styleId=\"DefaultParagraphFont\">"
    "<w:name w:val=\"Default Paragraph Font\"/><w:uiPriority w:val=\"1\"/><w:semiHidden/></w:style>\n"
    "<w:style w:type=\"character\" w:styleId=\"Hyperlink\"><w:name w:val=\"Hyperlink\"/>"
    "<w:basedOn w:val=\"DefaultParagraphFont\"/><w:rPr><w:color w:val=\"0563C1\"/><w:u w:val=\"single\"/>"
    "</w:rPr></w:style>\n"
    "<w:style w:type=\"table\" w:default=\"1\" w:styleId=\"TableNormal\"><w:name w:val=\"Normal Table\"/>"
    "<w:semiHidden/><w:tblPr><w:tblInd w:w=\"0\" w:type=\"dxa\"/><w:tblCellMar><w:top w:w=\"0\" "
    "w:type=\"dxa\"/><w:left w:w=\"108\" w:type=\"dxa\"/><w:bottom w:w=\"0\" w:type=\"dxa\"/>"
    "<w:right w:w=\"108\" w:type=\"dxa\"/></w:tblCellMar></w:tblPr></w:style>\n"
    "<w:style w:type=\"table\" w:styleId=\"TableGrid\"><w:name w:val=\"Table Grid\"/>"
    "<w:basedOn w:val=\"TableNormal\"/><w:pPr><w:spacing w:after=\"0\" w:line=\"240\" w:lineRule=\"auto\"/>"
    "</w:pPr><w:tblPr><w:tblBorders><w:top w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"BFC7D5\"/>"
    "<w:left w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"BFC7D5\"/><w:bottom w:val=\"single\" "
    "w:sz=\"4\" w:space=\"0\" w:color=\"BFC7D5\"/><w:right w:val=\"single\" w:sz=\"4\" w:space=\"0\" "
    "w:color=\"BFC7D5\"/><w:insideH w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"BFC7D5\"/>"
    "<w:insideV w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"BFC7D5\"/></w:tblBorders></w:tblPr>"
    "</w:style>\n"
    "</w:styles>";

// Appends the nine levels Word allows, 0 to 8. Marks repeat every three levels and each level is
// indented by a further 720. Level 4 of a numbered list, for example, gets format 4 % 3 = 1,
// lowerLetter, the text "%5." and a left indent of 720 * 5 = 3600.
void levels(std::string& x, bool numbers) {
  static constexpr std::string_view bullets[] = {"\u2022", "\u25E6", "\u25AA"};
  static constexpr std::string_view formats[] = {"decimal", "lowerLetter", "lowerRoman"};
  for (int level = 0; level < 9; ++level) {
    x += "<w:lvl w:ilvl=\"" + std::to_string(level) + "\"><w:start w:val=\"1\"/><w:numFmt w:val=\"";
    x += numbers ? formats[level % 3] : std::string_view("bullet");
    x += "\"/><w:lvlText w:val=\"";
    // Word replaces %n with the current count of level n, counted from one, so level 0 asks for
    // %1.
    if (numbers)
      x += "%" + std::to_string(level + 1) + ".";
    else
      x += bullets[level % 3];
    x += "\"/><w:lvlJc w:val=\"left\"/><w:pPr><w:ind w:left=\"" + std::to_string(720 * (level + 1)) +
         "\" w:hanging=\"360\"/></w:pPr></w:lvl>";
  }
}

// Writes two shared definitions, 0 for bullets and 1 for numbers, and after them, as the schema
// demands, the instances that list paragraphs refer to. Instance 1 serves the bullet lists, and
// ordered list k, counted from one, has instance k + 1. With ordered_lists 2 the instances are 1,
// 2 and 3.
std::string numbering(std::uint32_t ordered_lists) {
  std::string x = "<w:numbering xmlns:w=\"" W_NS "\">";
  for (int abstract = 0; abstract < 2; ++abstract) {
    x += "<w:abstractNum w:abstractNumId=\"" + std::to_string(abstract) +
         "\"><w:multiLevelType w:val=\"hybridMultilevel\"/>";
    levels(x, abstract == 1);
    x += "</w:abstractNum>";
  }
  x += "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>";
  // The counter is wider than ordered_lists, so it can pass the largest 32-bit value and end the
  // loop. The start override makes each list count from 1; without it Word would carry on from the
  // list before, as they share one definition.
  for (std::uint64_t k = 1; k <= ordered_lists; ++k)
    x += "<w:num w:numId=\"" + std::to_string(k + 1) +
         "\"><w:abstractNumId w:val=\"1\"/><w:lvlOverride w:ilvl=\"0\"><w:startOverride w:val=\"1\"/>"
         "</w:lvlOverride></w:num>";
  x += "</w:numbering>";
  return part(x);
}

// Compatibility mode 15 keeps Word from opening the file in the compatibility mode it uses for
// older documents.
constexpr std::string_view settings =
    "<w:settings xmlns:w=\"" W_NS "\"><w:defaultTabStop w:val=\"720\"/>"
    "<w:characterSpacingControl w:val=\"doNotCompress\"/><w:compat><w:compatSetting "
    "w:name=\"compatibilityMode\" w:uri=\"http://schemas.microsoft.com/office/word\" w:val=\"15\"/>"
    "</w:compat></w:settings>";

#define FOOTER_RUN_PROPS "<w:rPr><w:color w:val=\"808080\"/><w:sz w:val=\"18\"/></w:rPr>"
// The page number is a complex field, whose runs need this order: begin, instruction, separate,
// stored result, end. The 1 is just the stored result, which Word replaces with the real number
// when it lays out the page.
constexpr std::string_view footer =
    "<w:ftr xmlns:w=\"" W_NS "\"><w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr>"
    "<w:r>" FOOTER_RUN_PROPS "<w:fldChar w:fldCharType=\"begin\"/></w:r>"
    "<w:r>" FOOTER_RUN_PROPS "<w:instrText xml:space=\"preserve\"> PAGE </w:instrText></w:r>"
    "<w:r>" FOOTER_RUN_PROPS "<w:fldChar w:fldCharType=\"separate\"/></w:r>"
    "<w:r>" FOOTER_RUN_PROPS "<w:t>1</w:t></w:r>"
    "<w:r>" FOOTER_RUN_PROPS "<w:fldChar w:fldCharType=\"end\"/></w:r></w:p></w:ftr>";

std::string utc_stamp(const Clock& clock) {
  std::int64_t ms = clock.now_ms();
  // Integer division rounds towards zero, so times before 1970 are shifted first to round down.
  // For -1 ms that gives (-1 - 999) / 1000 = -1, the last second of 1969, where -1 / 1000 would
  // give 0.
  std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace

// Isolates what stands before the first colon and compares it in lower case. The Writer asks the
// same question before it writes a hyperlink; if the two answers differed, the body would refer to
// a relationship that document_rels skipped.
bool runs_something(std::string_view url) {
  // Read as a browser reads it: white space and control characters dropped.
  std::string seen;
  // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative and
  // be dropped like control characters.
  for (char c : url)
    if (static_cast<unsigned char>(c) > 0x20) seen += c;
  if (seen.starts_with("\\\\")) return true;  // a Windows share
  const std::size_t colon = seen.find(':');
  // With no colon, or nothing in front of it, there is no scheme: "notes.md" and ":x" end here.
  if (colon == std::string::npos || colon == 0) return false;
  std::string scheme = seen.substr(0, colon);
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(scheme[0])) return false;
  for (char& c : scheme) {
    // A character that no scheme may hold shows that the colon belongs to a path, as the slash
    // does in "docs/a:b.md".
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // One letter is a drive: "C:\\tools\\x.exe".
  return scheme.size() == 1 || scheme == "javascript" || scheme == "vbscript" || scheme == "data" ||
         scheme == "file";
}

// The clock is read once, so the creation and modification times are equal even if a second passes
// meanwhile.
std::string core_props(std::string_view title, const Clock& clock) {
  const std::string when = utc_stamp(clock);
  std::string x =
      "<cp:coreProperties "
      "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
      "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><dc:title>";
  esc_to(x, title);
  x += "</dc:title><dc:creator>Halvane</dc:creator><dcterms:created xsi:type=\"dcterms:W3CDTF\">" + when +
       "</dcterms:created><dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + when +
       "</dcterms:modified></cp:coreProperties>";
  return part(x);
}

// Tests reach parts by index, such as 5 for the document's relationships and 7 for the numbering.
// The footer comes last so that leaving it out moves no other index: ten parts with page numbers,
// nine without.
PartList package_parts(const PackageInput& in, const Clock& clock) {
  PartList parts;
  parts.push_back({"[Content_Types].xml", content_types(in.page_numbers)});
  parts.push_back({"_rels/.rels", part(package_rels)});
  parts.push_back({"docProps/core.xml", core_props(in.title, clock)});
  parts.push_back({"docProps/app.xml", part(app_props)});
  parts.push_back({"word/document.xml", document(in.body, in.page_numbers)});
  parts.push_back({"word/_rels/document.xml.rels", document_rels(in.page_numbers, in.links)});
  parts.push_back({"word/styles.xml", part(styles)});
  parts.push_back({"word/numbering.xml", numbering(in.ordered_lists)});
  parts.push_back({"word/settings.xml", part(settings)});
  if (in.page_numbers) parts.push_back({"word/footer1.xml", part(footer)});
  return parts;
}

}  // namespace halvane::office::docx
