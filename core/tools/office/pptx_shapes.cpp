/*
 * Slide markup is built by appending text to a string, and no XML tree is kept. The paragraph
 * builders return finished paragraphs, which callers pass to the Shapes methods to be spliced into
 * a text body unchanged. A Shapes value gathers one slide in xml while next_id numbers its shapes,
 * so call order fixes both stacking and ids. Separately, the image functions read a type and pixel
 * size from leading bytes without decoding the picture.
 */
#include "tools/office/pptx_shapes.hpp"

#include "tools/office/xml.hpp"

namespace halvane::office::pptx {
namespace {

void num(std::string& out, std::int64_t v) { out += std::to_string(v); }

void solid_fill(std::string& out, std::string_view colour) {
  out += "<a:solidFill><a:srgbClr val=\"";
  out += colour;
  out += "\"/></a:solidFill>";
}

void xfrm(std::string& out, std::int64_t x, std::int64_t y, std::int64_t cx, std::int64_t cy) {
  out += "<a:xfrm><a:off x=\"";
  num(out, x);
  out += "\" y=\"";
  num(out, y);
  out += "\"/><a:ext cx=\"";
  num(out, cx);
  out += "\" cy=\"";
  num(out, cy);
  out += "\"/></a:xfrm>";
}

// The id is written twice, as the attribute and in the visible name, giving for example id 2 and
// name "Shape 2".
void id_name(std::string& out, std::uint32_t id, std::string_view kind) {
  out += "<p:cNvPr id=\"";
  out += std::to_string(id);
  out += "\" name=\"";
  out += kind;
  out += ' ';
  out += std::to_string(id);
  out += "\"/>";
}

// A text body must hold at least one paragraph, so this supplies an empty one when there is no
// text. A null size leaves "sz" out and the size is inherited.
void end_para_props(std::string& out, const unsigned* size) {
  out += "<a:p><a:endParaRPr lang=\"en-GB\"";
  if (size != nullptr) out += " sz=\"" + std::to_string(*size) + "\"";
  out += " dirty=\"0\"/></a:p>";
}

// Also closes the p:sp element that the caller opened, so it has to be the last thing a shape
// writes.
void text_body(std::string& out, std::string_view body_attrs, std::string_view anchor, std::string_view paras) {
  out += "<p:txBody><a:bodyPr ";
  out += body_attrs;
  out += " anchor=\"";
  out += anchor;
  out += "\"><a:normAutofit/></a:bodyPr><a:lstStyle/>";
  out += paras;
  out += "</p:txBody></p:sp>";
}

// Each byte goes through unsigned char first, because a signed char of 0xFF would otherwise widen
// to 0xFFFFFFFF and spoil the other bytes. Indexing is unchecked: the caller ensures at + 4 bytes
// exist. Bytes 00 00 03 E8 give 1000.
std::uint32_t be32(std::string_view b, std::size_t at) {
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

std::uint32_t be16(std::string_view b, std::size_t at) {
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 8 | u(1);
}

// The gaps at 0xC4, 0xC8 and 0xCC are deliberate: those markers share the number range but do not
// start a frame, so no dimensions follow them.
bool start_of_frame(unsigned char m) {
  return (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) ||
         (m >= 0xCD && m <= 0xCF);
}

}  // namespace

// The returned views point into the caller's text, which must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(lf + 1);
      // Only a line ended by a line feed loses its carriage return; one at the very end of the
      // text stays.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    out.push_back(line);
  }
  return out;
}

// The bold state starts afresh on each call, so an unclosed "**" reaches to the end of this text
// and no further. Callers that pass one line at a time thereby confine it to that line.
void runs_to(std::string& out, std::string_view text, unsigned size, std::string_view colour, bool bold_all,
             bool italic) {
  bool bold = false;
  for (;;) {
    std::size_t mark = text.find("**");
    std::string_view piece = text.substr(0, mark);
    // Markers at the start, at the end or side by side leave empty pieces, which produce no run:
    // "****" yields nothing.
    if (!piece.empty()) {
      out += "<a:r><a:rPr lang=\"en-GB\" sz=\"";
      out += std::to_string(size);
      out += '"';
      if (bold || bold_all) out += " b=\"1\"";
      if (italic) out += " i=\"1\"";
      out += " dirty=\"0\">";
      solid_fill(out, colour);
      out += "</a:rPr><a:t>";
      esc_to(out, piece);
      out += "</a:t></a:r>";
    }
    // Must come before the prefix is removed, since npos + 2 wraps round to 1.
    if (mark == std::string_view::npos) break;
    text.remove_prefix(mark + 2);
    bold = !bold;
  }
}

std::string runs(std::string_view text, unsigned size, std::string_view colour, bool bold_all, bool italic) {
  std::string out;
  runs_to(out, text, size, colour, bold_all, italic);
  return out;
}

std::string plain_para(std::string_view text, unsigned size, std::string_view colour, bool bold) {
  std::string out;
  auto ls = lines(text);
  if (ls.empty()) end_para_props(out, &size);
  for (std::string_view line : ls) {
    out += "<a:p><a:pPr algn=\"l\"><a:buNone/></a:pPr>";
    runs_to(out, line, size, colour, bold, false);
    // A blank line has no runs, so these end properties are what give it the requested size.
    out += "<a:endParaRPr lang=\"en-GB\" sz=\"";
    out += std::to_string(size);
    out += "\" dirty=\"0\"/></a:p>";
  }
  return out;
}

std::string bullet_paras(const std::vector<Bullet>& items, const Theme& theme, unsigned size) {
  std::string out;
  if (items.empty()) end_para_props(out, nullptr);
  for (const Bullet& b : items) {
    bool top = b.level == 0;
    out += "<a:p><a:pPr marL=\"";
    // The margin grows by one step per level: level 0 gives 342900 and level 2 gives 1028700. The
    // negative indent then hangs the bullet character to the left of the text.
    num(out, 342900 * static_cast<std::int64_t>(b.level) + 342900);
    out += "\" indent=\"-285750\"><a:spcBef><a:spcPts val=\"";
    out += top ? "1000" : "400";
    out += "\"/></a:spcBef><a:buClr><a:srgbClr val=\"";
    out += theme.accent;
    out += "\"/></a:buClr><a:buFont typeface=\"Arial\"/><a:buChar char=\"";
    out += top ? "\u2022" : "\u2013";
    out += "\"/></a:pPr>";
    // The subtraction for deeper levels is unsigned, so size must be above 300; 2200 becomes 1900.
    if (top)
      runs_to(out, b.text, size, theme.text, false, false);
    else
      runs_to(out, b.text, size - 300, theme.muted, false, false);
    out += "</a:p>";
  }
  return out;
}

std::string quote_paras(std::string_view text, unsigned size, const Theme& theme) {
  std::string out;
  auto ls = lines(text);
  if (ls.empty()) end_para_props(out, &size);
  for (std::string_view line : ls) {
    out += "<a:p><a:pPr algn=\"l\"><a:buNone/></a:pPr>";
    runs_to(out, line, size, theme.text, false, true);
    out += "</a:p>";
  }
  return out;
}

void Shapes::rect(std::int64_t x, std::int64_t y, std::int64_t cx, std::int64_t cy, std::string_view fill) {
  xml += "<p:sp><p:nvSpPr>";
  id_name(xml, take_id(), "Shape");
  xml += "<p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr>";
  xfrm(xml, x, y, cx, cy);
  xml += "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom>";
  solid_fill(xml, fill);
  xml += "<a:ln><a:noFill/></a:ln></p:spPr></p:sp>";
}

// The insets are zero, so text starts exactly at the given box edge. The paragraphs must already
// be complete and escaped.
void Shapes::text(std::int64_t x, std::int64_t y, std::int64_t cx, std::int64_t cy, std::string_view anchor,
                  std::string_view paragraphs) {
  xml += "<p:sp><p:nvSpPr>";
  id_name(xml, take_id(), "Text");
  xml += "<p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr><p:spPr>";
  xfrm(xml, x, y, cx, cy);
  xml += "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:noFill/></p:spPr>";
  text_body(xml, "wrap=\"square\" lIns=\"0\" tIns=\"0\" rIns=\"0\" bIns=\"0\"", anchor, paragraphs);
}

// Being a title placeholder, this shape writes no geometry of its own, unlike text().
void Shapes::title(std::int64_t x, std::int64_t y, std::int64_t cx, std::int64_t cy, std::string_view anchor,
                   std::string_view paragraphs) {
  xml += "<p:sp><p:nvSpPr>";
  id_name(xml, take_id(), "Title");
  xml += "<p:cNvSpPr><a:spLocks noGrp=\"1\"/></p:cNvSpPr><p:nvPr><p:ph type=\"title\"/></p:nvPr></p:nvSpPr><p:spPr>";
  xfrm(xml, x, y, cx, cy);
  xml += "</p:spPr>";
  text_body(xml, "vert=\"horz\" wrap=\"square\" lIns=\"0\" tIns=\"0\" rIns=\"0\" bIns=\"0\"", anchor, paragraphs);
}

// The number is a field that the presentation program can recompute; n is the text stored in it.
// It is placed through text(), so it takes an id and is named "Text".
void Shapes::footer(std::uint32_t n, const Theme& theme) {
  std::string p =
      "<a:p><a:pPr algn=\"r\"><a:buNone/></a:pPr><a:fld id=\"{B6F15528-21DE-4FAA-801E-634DDDAF4B2B}\" "
      "type=\"slidenum\"><a:rPr lang=\"en-GB\" sz=\"1000\" dirty=\"0\">";
  solid_fill(p, theme.muted);
  p += "</a:rPr><a:t>" + std::to_string(n) + "</a:t></a:fld></a:p>";
  text(10637520, 6400800, 914400, 274320, "ctr", p);
}

void Shapes::table(std::int64_t x, std::int64_t y, std::int64_t column_width, std::size_t columns,
                   const std::vector<std::vector<std::string>>& cells, unsigned size, const Theme& theme) {
  xml += "<p:graphicFrame><p:nvGraphicFramePr>";
  id_name(xml, take_id(), "Table");
  xml += "<p:cNvGraphicFramePr><a:graphicFrameLocks noGrp=\"1\"/></p:cNvGraphicFramePr><p:nvPr/>"
         "</p:nvGraphicFramePr><p:xfrm><a:off x=\"";
  num(xml, x);
  xml += "\" y=\"";
  num(xml, y);
  xml += "\"/><a:ext cx=\"";
  num(xml, column_width * static_cast<std::int64_t>(columns));
  xml += "\" cy=\"";
  num(xml, static_cast<std::int64_t>(cells.size()) * 411480);
  xml += "\"/></p:xfrm><a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/table\">"
         "<a:tbl><a:tblPr firstRow=\"1\" bandRow=\"1\"/><a:tblGrid>";
  std::string col = "<a:gridCol w=\"" + std::to_string(column_width) + "\"/>";
  for (std::size_t c = 0; c < columns; ++c) xml += col;
  xml += "</a:tblGrid>";
  // The border fill is the same on every side of every cell, so it is built once.
  std::string border_fill;
  solid_fill(border_fill, theme.line);
  for (std::size_t r = 0; r < cells.size(); ++r) {
    bool header = r == 0;
    std::string_view fill = header ? theme.accent : r % 2 == 1 ? theme.background : theme.panel;
    // Both branches are made views explicitly. Mixing the literal with a std::string would create
    // a temporary string and leave the view dangling.
    std::string_view colour = header ? std::string_view("FFFFFF") : std::string_view(theme.text);
    xml += "<a:tr h=\"411480\">";
    for (std::size_t c = 0; c < columns; ++c) {
      // A row shorter than the column count is padded with empty cells, and texts beyond it are
      // dropped. Cell text is escaped but not split at "**".
      std::string_view t = c < cells[r].size() ? std::string_view(cells[r][c]) : std::string_view();
      xml += "<a:tc><a:txBody><a:bodyPr/><a:lstStyle/>";
      if (t.empty()) {
        end_para_props(xml, nullptr);
      } else {
        xml += "<a:p><a:r><a:rPr lang=\"en-GB\" sz=\"";
        xml += std::to_string(size);
        xml += header ? "\" b=\"1\" dirty=\"0\">" : "\" dirty=\"0\">";
        solid_fill(xml, colour);
        xml += "</a:rPr><a:t>";
        esc_to(xml, t);
        xml += "</a:t></a:r></a:p>";
      }
      xml += "</a:txBody><a:tcPr marL=\"91440\" marR=\"91440\" marT=\"45720\" marB=\"45720\" anchor=\"ctr\">";
      // The schema wants the four borders in this order and ahead of the cell's fill.
      for (std::string_view side : {"lnL", "lnR", "lnT", "lnB"}) {
        xml += "<a:";
        xml += side;
        xml += " w=\"9525\" cmpd=\"sng\">";
        xml += border_fill;
        xml += "</a:";
        xml += side;
        xml += '>';
      }
      solid_fill(xml, fill);
      xml += "</a:tcPr></a:tc>";
    }
    xml += "</a:tr>";
  }
  xml += "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
}

// The image is stretched to cx by cy, so the caller must work out an extent with the right
// proportions. The aspect lock only affects later editing.
void Shapes::picture(std::string_view rid, std::int64_t x, std::int64_t y, std::int64_t cx, std::int64_t cy) {
  xml += "<p:pic><p:nvPicPr>";
  id_name(xml, take_id(), "Picture");
  xml += "<p:cNvPicPr><a:picLocks noChangeAspect=\"1\"/></p:cNvPicPr><p:nvPr/></p:nvPicPr>"
         "<p:blipFill><a:blip r:embed=\"";
  xml += rid;
  xml += "\"/><a:stretch><a:fillRect/></a:stretch></p:blipFill><p:spPr>";
  xfrm(xml, x, y, cx, cy);
  xml += "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr></p:pic>";
}

namespace {

// The length check covers the width at bytes 16 to 19 and the height at 20 to 23.
bool looks_png(std::string_view b) { return b.size() >= 25 && b.substr(0, 4) == "\x89PNG"; }

bool looks_jpeg(std::string_view b) { return b.size() >= 12 && b.substr(0, 2) == "\xFF\xD8"; }

}  // namespace

ImageType image_type(std::string_view b) {
  if (b.substr(0, 4) == "\x89PNG") return ImageType::png;
  if (b.substr(0, 3) == "\xFF\xD8\xFF") return ImageType::jpeg;
  return ImageType::other;
}

// The result starts at 16 x 9 and keeps it unless a header yields a size.
PixelSize image_size(std::string_view b) {
  PixelSize s;
  if (looks_png(b)) {
    s = {be32(b, 16), be32(b, 20)};
  } else if (looks_jpeg(b)) {
    std::size_t i = 2;
    // The furthest byte read below is i + 8, the low byte of the width.
    while (i + 9 < b.size()) {
      if (static_cast<unsigned char>(b[i]) != 0xFF) {
        ++i;
        continue;
      }
      auto m = static_cast<unsigned char>(b[i + 1]);
      if (start_of_frame(m)) {
        // After the marker come a two-byte length and a precision byte, then the height before the
        // width.
        s = {be16(b, i + 7), be16(b, i + 5)};
        break;
      }
      // The segment length counts its own two bytes but not the marker's two: a segment at 2 with
      // length 16 leads to 20. Even length 0 moves forward, and a length past the end stops the
      // loop.
      i += 2 + be16(b, i + 2);
    }
  }
  if (s.width == 0) s.width = 1;
  if (s.height == 0) s.height = 1;
  return s;
}

}  // namespace halvane::office::pptx
