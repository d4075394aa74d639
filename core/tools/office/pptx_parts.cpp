/*
 * Renders a finished Deck into the named parts of a PowerPoint package. package_parts() is the
 * driver: it calls one builder per part, and each returns the complete XML text. The builders
 * share no state but depend on each other through fixed names and ids: a part name must agree
 * between package_parts(), content_types() and the relationship lists, and an r:id in the XML must
 * exist in the .rels part beside it. Notes parts appear only when at least one slide has notes.
 * Slide shapes arrive as ready XML and are inserted unchanged.
 */
#include "tools/office/pptx_parts.hpp"

#include "tools/office/docx_parts.hpp"
#include "tools/office/xml.hpp"

namespace halvane::office::pptx {
namespace {

// These are macros so that they join with neighbouring string literals at compile time, which a
// string_view constant cannot do.
#define NS_A "http://schemas.openxmlformats.org/drawingml/2006/main"
#define NS_R "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
#define NS_P "http://schemas.openxmlformats.org/presentationml/2006/main"
#define PML_NS "xmlns:a=\"" NS_A "\" xmlns:r=\"" NS_R "\" xmlns:p=\"" NS_P "\""
#define PKG_RELS_NS "http://schemas.openxmlformats.org/package/2006/relationships"
#define CT_PML "application/vnd.openxmlformats-officedocument.presentationml."

// A shape tree has to open with these group properties. They take shape id 1, so the fixed shapes
// in the masters and the notes page count from 2.
constexpr std::string_view group_props =
    "<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"
    "<p:grpSpPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/><a:chOff x=\"0\" y=\"0\"/>"
    "<a:chExt cx=\"0\" cy=\"0\"/></a:xfrm></p:grpSpPr>";

// Ties the names used in the styles to the theme: tx1 is dk1 and bg1 is lt1. Both masters use it,
// so what theme() writes for dk1 and lt1 decides the inherited text and background colours.
constexpr std::string_view colour_map =
    "<p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" accent2=\"accent2\" "
    "accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" accent6=\"accent6\" hlink=\"hlink\" "
    "folHlink=\"folHlink\"/>";

// Makes a layout, slide or notes page keep the colour map of its master.
constexpr std::string_view no_colour_override = "<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr>";

std::string part(std::string_view xml) {
  std::string s(xml_declaration);
  s += xml;
  return s;
}

// Values go in unescaped, so ids, kinds and targets must be free of XML special characters; those
// built here and in the Writer are fixed text and numbers.
std::string rels(const std::vector<Rel>& list) {
  std::string x = "<Relationships xmlns=\"" PKG_RELS_NS "\">";
  for (const Rel& r : list) {
    x += "<Relationship Id=\"" + r.id + "\" Type=\"";
    // This one type lives under the package namespace. The other kinds are appended to the office
    // document namespace, so "slide" becomes NS_R "/slide".
    if (r.kind == "core-properties")
      x += PKG_RELS_NS "/metadata/core-properties";
    else
      x += NS_R "/" + r.kind;
    x += "\" Target=\"" + r.target + "\"/>";
  }
  x += "</Relationships>";
  return part(x);
}

bool any_notes(const Deck& d) {
  for (const Slide& s : d.slides)
    if (s.notes) return true;
  return false;
}

std::string content_types(const Deck& d, bool notes) {
  std::string x =
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Default Extension=\"png\" ContentType=\"image/png\"/>"
      "<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>";
  auto over = [&](std::string_view name, std::string_view type) {
    x += "<Override PartName=\"";
    x += name;
    x += "\" ContentType=\"";
    x += type;
    x += "\"/>";
  };
  over("/ppt/presentation.xml", CT_PML "presentation.main+xml");
  over("/ppt/slideMasters/slideMaster1.xml", CT_PML "slideMaster+xml");
  over("/ppt/slideLayouts/slideLayout1.xml", CT_PML "slideLayout+xml");
  over("/ppt/theme/theme1.xml", "application/vnd.openxmlformats-officedocument.theme+xml");
  over("/ppt/presProps.xml", CT_PML "presProps+xml");
  over("/ppt/viewProps.xml", CT_PML "viewProps+xml");
  over("/ppt/tableStyles.xml", CT_PML "tableStyles+xml");
  over("/docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml");
  over("/docProps/app.xml", "application/vnd.openxmlformats-officedocument.extended-properties+xml");
  for (std::size_t n = 1; n <= d.slides.size(); ++n)
    over("/ppt/slides/slide" + std::to_string(n) + ".xml", CT_PML "slide+xml");
  if (notes) {
    over("/ppt/notesMasters/notesMaster1.xml", CT_PML "notesMaster+xml");
    over("/ppt/theme/theme2.xml", "application/vnd.openxmlformats-officedocument.theme+xml");
  }
  // Notes pages keep the number of their slide, so there can be gaps: notes on slides 1 and 5 give
  // notesSlide1.xml and notesSlide5.xml.
  for (std::size_t n = 1; n <= d.slides.size(); ++n)
    if (d.slides[n - 1].notes)
      over("/ppt/notesSlides/notesSlide" + std::to_string(n) + ".xml", CT_PML "notesSlide+xml");
  x += "</Types>";
  return part(x);
}

std::string app_props(std::size_t slides) {
  return part(
      "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
      "<Application>Halvane</Application><PresentationFormat>Widescreen</PresentationFormat><Slides>" +
      std::to_string(slides) + "</Slides></Properties>");
}

// Every r:id here is defined in presentation_rels(), so change the two together. Slide 1 gets id
// 256, the lowest the format allows, and rId11; starting at 10 + n keeps clear of the fixed rId1
// to rId6.
std::string presentation(std::size_t slides, bool notes) {
  std::string x = "<p:presentation " PML_NS " saveSubsetFonts=\"1\">"
                  "<p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/></p:sldMasterIdLst>";
  if (notes) x += "<p:notesMasterIdLst><p:notesMasterId r:id=\"rId6\"/></p:notesMasterIdLst>";
  x += "<p:sldIdLst>";
  for (std::size_t n = 1; n <= slides; ++n)
    x += "<p:sldId id=\"" + std::to_string(255 + n) + "\" r:id=\"rId" + std::to_string(10 + n) + "\"/>";
  // The slide size that the coordinates in the Writer are worked out for; changing it means
  // changing those as well.
  x += "</p:sldIdLst><p:sldSz cx=\"12192000\" cy=\"6858000\"/><p:notesSz cx=\"6858000\" cy=\"9144000\"/>"
       "<p:defaultTextStyle><a:defPPr><a:defRPr lang=\"en-GB\"/></a:defPPr></p:defaultTextStyle></p:presentation>";
  return part(x);
}

std::string presentation_rels(std::size_t slides, bool notes) {
  std::vector<Rel> list = {
      {"rId1", "slideMaster", "slideMasters/slideMaster1.xml"},
      {"rId2", "theme", "theme/theme1.xml"},
      {"rId3", "presProps", "presProps.xml"},
      {"rId4", "viewProps", "viewProps.xml"},
      {"rId5", "tableStyles", "tableStyles.xml"},
  };
  // rId6 is left out without notes, just as presentation() then leaves out the notesMasterIdLst
  // that refers to it.
  if (notes) list.push_back({"rId6", "notesMaster", "notesMasters/notesMaster1.xml"});
  for (std::size_t n = 1; n <= slides; ++n)
    list.push_back({"rId" + std::to_string(10 + n), "slide", "slides/slide" + std::to_string(n) + ".xml"});
  return rels(list);
}

constexpr std::string_view pres_props = "<p:presentationPr " PML_NS "/>";

constexpr std::string_view view_props =
    "<p:viewPr " PML_NS "><p:normalViewPr><p:restoredLeft sz=\"15620\"/><p:restoredTop sz=\"94660\"/>"
    "</p:normalViewPr><p:gridSpacing cx=\"76200\" cy=\"76200\"/></p:viewPr>";

constexpr std::string_view table_styles =
    "<a:tblStyleLst xmlns:a=\"" NS_A "\" def=\"{5C22544A-7EE6-4342-B048-85BDC9FD1C3A}\"/>";

// The argument must be a string literal, because it is joined to its neighbours by the
// preprocessor and compiler.
#define SCHEME_FILL(v) "<a:solidFill><a:schemeClr val=\"" v "\"/></a:solidFill>"
#define LEVEL_ATTRS "defTabSz=\"914400\" rtl=\"0\" eaLnBrk=\"1\" latinLnBrk=\"0\" hangingPunct=\"1\""
#define MAJOR_FONTS "<a:latin typeface=\"+mj-lt\"/><a:ea typeface=\"+mj-ea\"/><a:cs typeface=\"+mj-cs\"/>"
#define MINOR_FONTS "<a:latin typeface=\"+mn-lt\"/><a:ea typeface=\"+mn-ea\"/><a:cs typeface=\"+mn-cs\"/>"

// Builds one list level of the master's body style. mar_l is where the text starts, and the
// negative indent hangs the bullet 228600 to its left: level 1 has text at 228600 and the bullet
// at 0, level 2 text at 685800 and the bullet at 457200. size is in hundredths of a point.
std::string body_level(int level, std::string_view mar_l, std::string_view size) {
  std::string l = std::to_string(level);
  std::string x = "<a:lvl" + l + "pPr marL=\"";
  x += mar_l;
  x += "\" indent=\"-228600\" algn=\"l\" " LEVEL_ATTRS
       "><a:lnSpc><a:spcPct val=\"90000\"/></a:lnSpc><a:spcBef><a:spcPts val=\"1000\"/></a:spcBef>"
       "<a:buFont typeface=\"Arial\"/><a:buChar char=\"\u2022\"/><a:defRPr sz=\"";
  x += size;
  x += "\" kern=\"1200\">" SCHEME_FILL("tx1") MINOR_FONTS "</a:defRPr></a:lvl" + l + "pPr>";
  return x;
}

std::string master(const Theme& t) {
  std::string x = "<p:sldMaster " PML_NS "><p:cSld><p:bg><p:bgPr><a:solidFill><a:srgbClr val=\"";
  // Inserted without escaping, so it has to be a plain hex colour.
  x += t.background;
  x += "\"/></a:solidFill><a:effectLst/></p:bgPr></p:bg><p:spTree>";
  x += group_props;
  // The same box and bottom anchor that heading() uses in the Writer; keep them in step, so that a
  // title falls in the same place whether it inherits its position or sets it.
  x += "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"Title Placeholder 1\"/><p:cNvSpPr><a:spLocks noGrp=\"1\"/>"
       "</p:cNvSpPr><p:nvPr><p:ph type=\"title\"/></p:nvPr></p:nvSpPr><p:spPr><a:xfrm>"
       "<a:off x=\"640080\" y=\"411480\"/><a:ext cx=\"10911840\" cy=\"914400\"/></a:xfrm>"
       "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr><p:txBody><a:bodyPr vert=\"horz\" "
       "lIns=\"0\" tIns=\"0\" rIns=\"0\" bIns=\"0\" rtlCol=\"0\" anchor=\"b\"><a:normAutofit/></a:bodyPr>"
       "<a:lstStyle/><a:p><a:r><a:rPr lang=\"en-GB\"/><a:t>Title</a:t></a:r></a:p></p:txBody></p:sp>"
       "</p:spTree></p:cSld>";
  x += colour_map;
  // rId1 is the layout in the master's .rels part. The layout id must differ from the master id in
  // presentation(), hence 2147483649 after 2147483648.
  x += "<p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/></p:sldLayoutIdLst><p:txStyles>"
       "<p:titleStyle><a:lvl1pPr algn=\"l\" " LEVEL_ATTRS
       "><a:lnSpc><a:spcPct val=\"90000\"/></a:lnSpc><a:spcBef><a:spcPct val=\"0\"/></a:spcBef><a:buNone/>"
       "<a:defRPr sz=\"3000\" b=\"1\" kern=\"1200\">" SCHEME_FILL("tx1") MAJOR_FONTS
       "</a:defRPr></a:lvl1pPr></p:titleStyle><p:bodyStyle>";
  x += body_level(1, "228600", "2200");
  x += body_level(2, "685800", "1800");
  x += body_level(3, "1143000", "1600");
  x += "</p:bodyStyle><p:otherStyle><a:defPPr><a:defRPr lang=\"en-GB\"/></a:defPPr></p:otherStyle>"
       "</p:txStyles></p:sldMaster>";
  return part(x);
}

// Holds no placeholders of its own, since slides bring their own shapes. It is still needed: each
// slide links to it as rId1, and it links on to the master.
std::string layout() {
  std::string x = "<p:sldLayout " PML_NS " preserve=\"1\"><p:cSld name=\"Blank\"><p:spTree>";
  x += group_props;
  x += "</p:spTree></p:cSld>";
  x += no_colour_override;
  x += "</p:sldLayout>";
  return part(x);
}

// Writes the XML declaration itself instead of calling part(), which would copy the whole slide
// text once more.
std::string slide(const Slide& s) {
  std::string x;
  x.reserve(s.shapes.size() + 1024);
  x += xml_declaration;
  x += "<p:sld " PML_NS "><p:cSld><p:bg><p:bgPr><a:solidFill><a:srgbClr val=\"";
  // Each slide states its own background, which is how a section slide can differ from the master.
  x += s.background;
  x += "\"/></a:solidFill><a:effectLst/></p:bgPr></p:bg><p:spTree>";
  x += group_props;
  x += s.shapes;
  x += "</p:spTree></p:cSld>";
  x += no_colour_override;
  x += "</p:sld>";
  return x;
}

std::string notes_master() {
  std::string x = "<p:notesMaster " PML_NS "><p:cSld><p:bg><p:bgRef idx=\"1001\"><a:schemeClr val=\"bg1\"/>"
                  "</p:bgRef></p:bg><p:spTree>";
  x += group_props;
  // Both boxes are centred on the notes page, 6858000 wide: 685800 + 5486400 + 685800. The picture
  // box is 16:9 like the slide and ends at 4229100, above the text box at 4400550.
  x += "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"Slide Image Placeholder 1\"/><p:cNvSpPr><a:spLocks "
       "noGrp=\"1\" noRot=\"1\" noChangeAspect=\"1\"/></p:cNvSpPr><p:nvPr><p:ph type=\"sldImg\" idx=\"2\"/>"
       "</p:nvPr></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"685800\" y=\"1143000\"/><a:ext cx=\"5486400\" "
       "cy=\"3086100\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:noFill/><a:ln w=\"12700\">"
       "<a:solidFill><a:prstClr val=\"black\"/></a:solidFill></a:ln></p:spPr></p:sp>"
       "<p:sp><p:nvSpPr><p:cNvPr id=\"3\" name=\"Notes Placeholder 2\"/><p:cNvSpPr><a:spLocks noGrp=\"1\"/>"
       "</p:cNvSpPr><p:nvPr><p:ph type=\"body\" sz=\"quarter\" idx=\"1\"/></p:nvPr></p:nvSpPr><p:spPr><a:xfrm>"
       "<a:off x=\"685800\" y=\"4400550\"/><a:ext cx=\"5486400\" cy=\"3600450\"/></a:xfrm><a:prstGeom "
       "prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr><p:txBody><a:bodyPr vert=\"horz\" lIns=\"91440\" "
       "tIns=\"45720\" rIns=\"91440\" bIns=\"45720\" rtlCol=\"0\"/><a:lstStyle/><a:p><a:endParaRPr "
       "lang=\"en-GB\"/></a:p></p:txBody></p:sp></p:spTree></p:cSld>";
  x += colour_map;
  x += "<p:notesStyle><a:lvl1pPr marL=\"0\" algn=\"l\" " LEVEL_ATTRS "><a:defRPr sz=\"1200\" kern=\"1200\">"
       SCHEME_FILL("tx1") MINOR_FONTS "</a:defRPr></a:lvl1pPr></p:notesStyle></p:notesMaster>";
  return part(x);
}

// The shapes have empty properties, so their position comes from the notes master through the
// placeholder type. A text body needs at least one paragraph, so the text must yield at least one
// line; place() drops blank notes before they get here.
std::string notes_page(std::string_view text) {
  std::string x = "<p:notes " PML_NS "><p:cSld><p:spTree>";
  x += group_props;
  x += "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"Slide Image Placeholder 1\"/><p:cNvSpPr><a:spLocks "
       "noGrp=\"1\" noRot=\"1\" noChangeAspect=\"1\"/></p:cNvSpPr><p:nvPr><p:ph type=\"sldImg\"/></p:nvPr>"
       "</p:nvSpPr><p:spPr/></p:sp><p:sp><p:nvSpPr><p:cNvPr id=\"3\" name=\"Notes Placeholder 2\"/><p:cNvSpPr>"
       "<a:spLocks noGrp=\"1\"/></p:cNvSpPr><p:nvPr><p:ph type=\"body\" idx=\"1\"/></p:nvPr></p:nvSpPr>"
       "<p:spPr/><p:txBody><a:bodyPr/><a:lstStyle/>";
  for (std::string_view line : lines(text)) {
    x += "<a:p><a:r><a:rPr lang=\"en-GB\" dirty=\"0\"/><a:t>";
    // Notes are free text from the caller, so markup characters have to be escaped.
    esc_to(x, line);
    x += "</a:t></a:r></a:p>";
  }
  x += "</p:txBody></p:sp></p:spTree></p:cSld>";
  x += no_colour_override;
  x += "</p:notes>";
  return part(x);
}

}  // namespace

// The result serves as theme1 for the slides and theme2 for the notes. Colours go in as they are
// and must be hex digits; only the font name is escaped. The order of the colour elements is fixed
// by the format.
std::string theme(const Theme& t) {
  std::string x = "<a:theme xmlns:a=\"" NS_A "\" name=\"Halvane\"><a:themeElements><a:clrScheme name=\"Halvane\">";
  auto colour = [&](std::string_view el, std::string_view val) {
    x += "<a:";
    x += el;
    x += "><a:srgbClr val=\"";
    x += val;
    x += "\"/></a:";
    x += el;
    x += '>';
  };
  // On any background but exactly "FFFFFF" the theme's text colour may be a light one, so dk1
  // becomes black. With lt1 fixed to white, the notes pages of a dark deck still get dark text on
  // white.
  colour("dk1", t.background == "FFFFFF" ? std::string_view(t.text) : std::string_view("000000"));
  colour("lt1", "FFFFFF");
  colour("dk2", "1C2230");
  colour("lt2", "EEF1F6");
  colour("accent1", t.accent);
  colour("accent2", "F59E0B");
  colour("accent3", "10B981");
  colour("accent4", "EF4444");
  colour("accent5", "8B5CF6");
  colour("accent6", "06B6D4");
  colour("hlink", "2563EB");
  colour("folHlink", "7C3AED");
  x += "</a:clrScheme><a:fontScheme name=\"Halvane\">";
  // Headings and body use the same font, so +mj-lt and +mn-lt in the styles lead to one typeface.
  for (std::string_view kind : {"majorFont", "minorFont"}) {
    x += "<a:";
    x += kind;
    x += "><a:latin typeface=\"";
    esc_to(x, t.font);
    x += "\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:";
    x += kind;
    x += '>';
  }
  // The format wants at least three entries in each of the style lists. phClr stands for the
  // colour given by whatever refers to the style.
  x += "</a:fontScheme><a:fmtScheme name=\"Halvane\"><a:fillStyleLst>" SCHEME_FILL("phClr") SCHEME_FILL("phClr")
       SCHEME_FILL("phClr") "</a:fillStyleLst><a:lnStyleLst>";
  // Line widths in EMU at 12700 to the point: 0.5, 1 and 1.5 pt.
  for (std::string_view w : {"6350", "12700", "19050"}) {
    x += "<a:ln w=\"";
    x += w;
    x += "\" cap=\"flat\" cmpd=\"sng\" algn=\"ctr\">" SCHEME_FILL("phClr") "<a:prstDash val=\"solid\"/></a:ln>";
  }
  x += "</a:lnStyleLst><a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle>"
       "<a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle></a:effectStyleLst>"
       "<a:bgFillStyleLst>" SCHEME_FILL("phClr") SCHEME_FILL("phClr") SCHEME_FILL("phClr")
       "</a:bgFillStyleLst></a:fmtScheme></a:themeElements><a:objectDefaults/><a:extraClrSchemeLst/></a:theme>";
  return part(x);
}

// Assembles the full part list, slides and notes numbered from 1. The deck must be complete: slide
// relationships already name their media and notes pages, and this function only supplies the
// parts they point to.
PartList package_parts(const Deck& d, const Clock& clock) {
  const std::size_t n_slides = d.slides.size();
  const bool notes = any_notes(d);
  PartList parts;
  // There are 14 fixed parts, two per slide (XML and .rels) and one per image; notes add three
  // shared parts and at most two per slide. Eight slides with one image and two notes reserve 50
  // and use 38.
  parts.reserve(14 + 2 * n_slides + d.media.size() + (notes ? 3 + 2 * n_slides : 0));
  parts.push_back({"[Content_Types].xml", content_types(d, notes)});
  parts.push_back({"_rels/.rels", rels({{"rId1", "officeDocument", "ppt/presentation.xml"},
                                        {"rId2", "core-properties", "docProps/core.xml"},
                                        {"rId3", "extended-properties", "docProps/app.xml"}})});
  parts.push_back({"docProps/core.xml", docx::core_props(d.title, clock)});
  parts.push_back({"docProps/app.xml", app_props(n_slides)});
  parts.push_back({"ppt/presentation.xml", presentation(n_slides, notes)});
  parts.push_back({"ppt/_rels/presentation.xml.rels", presentation_rels(n_slides, notes)});
  parts.push_back({"ppt/presProps.xml", part(pres_props)});
  parts.push_back({"ppt/viewProps.xml", part(view_props)});
  parts.push_back({"ppt/tableStyles.xml", part(table_styles)});
  parts.push_back({"ppt/slideMasters/slideMaster1.xml", master(d.theme)});
  // rId1 has to be the layout, as master() refers to it by that id.
  parts.push_back({"ppt/slideMasters/_rels/slideMaster1.xml.rels",
                   rels({{"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"},
                         {"rId2", "theme", "../theme/theme1.xml"}})});
  parts.push_back({"ppt/slideLayouts/slideLayout1.xml", layout()});
  parts.push_back({"ppt/slideLayouts/_rels/slideLayout1.xml.rels",
                   rels({{"rId1", "slideMaster", "../slideMasters/slideMaster1.xml"}})});
  std::string theme_part = theme(d.theme);
  parts.push_back({"ppt/theme/theme1.xml", theme_part});
  for (std::size_t n = 1; n <= n_slides; ++n) {
    const Slide& s = d.slides[n - 1];
    std::string name = "slide" + std::to_string(n) + ".xml";
    parts.push_back({"ppt/slides/" + name, slide(s)});
    parts.push_back({"ppt/slides/_rels/" + name + ".rels", rels(s.rels)});
  }
  // The names come from the Writer, which used the same ones as relationship targets.
  for (const Media& m : d.media) parts.push_back({"ppt/media/" + m.name, m.data});
  if (notes) {
    // The notes master needs a theme part of its own, so the same text is stored again under a
    // second name. This is the last use of theme_part, so it can be moved.
    parts.push_back({"ppt/theme/theme2.xml", std::move(theme_part)});
    parts.push_back({"ppt/notesMasters/notesMaster1.xml", notes_master()});
    parts.push_back({"ppt/notesMasters/_rels/notesMaster1.xml.rels", rels({{"rId1", "theme", "../theme/theme2.xml"}})});
    for (std::size_t n = 1; n <= n_slides; ++n) {
      const Slide& s = d.slides[n - 1];
      // Skipping leaves n untouched, so the file name still matches the target that place() wrote
      // for this slide.
      if (!s.notes) continue;
      std::string name = "notesSlide" + std::to_string(n) + ".xml";
      parts.push_back({"ppt/notesSlides/" + name, notes_page(*s.notes)});
      // The notes page links back to its slide, completing the pair with the notesSlide
      // relationship from place().
      parts.push_back({"ppt/notesSlides/_rels/" + name + ".rels",
                       rels({{"rId1", "notesMaster", "../notesMasters/notesMaster1.xml"},
                             {"rId2", "slide", "../slides/slide" + std::to_string(n) + ".xml"}})});
    }
  }
  return parts;
}

}  // namespace halvane::office::pptx
