/*
 * Turns the JSON arguments of a presentation request into records and settles what their loose
 * values mean. read_spec runs the record reader over nested field tables, read for the request,
 * then read_slide and read_theme. The remaining functions work on those records without shared
 * state: choose_layout picks a slide's layout, to_bullets and cell_text turn JSON values into
 * text, and resolve_theme fills in colours and font. Wrong types fail during reading; odd values
 * that pass it fall back to defaults or are dropped.
 */
#include "tools/office/pptx_records.hpp"

#include <algorithm>

#include "tools/office/cells.hpp"
#include "tools/office/text.hpp"
#include "util/json_text.hpp"
#include "util/record.hpp"

namespace halvane::office::pptx {
namespace {

namespace rec = halvane::record;
using rec::Node;

std::optional<std::string> opt_text(const Node& n) { return rec::optional(n, rec::string); }

std::vector<nlohmann::json> values(const Node& n) { return rec::list(n, rec::any); }

ThemeSpec read_theme(const Node& n) {
  ThemeSpec t;
  // The order of the table is part of the input format, since the array form is read by position:
  // ["#123456", true] sets accent and dark.
  rec::read_struct(n, "struct ThemeSpec",
                   {
                       {"accent", false, [&](const Node& v) { t.accent = opt_text(v); }},
                       {"dark", false, [&](const Node& v) { t.dark = rec::boolean(v); }},
                       {"font", false, [&](const Node& v) { t.font = opt_text(v); }},
                   });
  return t;
}

SlideSpec read_slide(const Node& n) {
  SlideSpec s;
  // Both helpers build a setter that refers to a member of s, so the setters may only run while s
  // is alive, which holds within the read_struct call.
  auto text = [](std::optional<std::string>& field) {
    return [&field](const Node& v) { field = opt_text(v); };
  };
  auto items = [](std::vector<nlohmann::json>& field) { return [&field](const Node& v) { field = values(v); }; };
  rec::read_struct(n, "struct SlideSpec",
                   {
                       {"layout", false, text(s.layout)},
                       {"title", false, text(s.title)},
                       {"subtitle", false, text(s.subtitle)},
                       {"bullets", false, items(s.bullets)},
                       {"left", false, items(s.left)},
                       {"right", false, items(s.right)},
                       {"left_title", false, text(s.left_title)},
                       {"right_title", false, text(s.right_title)},
                       {"rows", false, [&](const Node& v) { s.rows = rec::list(v, values); }},
                       {"quote", false, text(s.quote)},
                       {"image", false, text(s.image)},
                       {"notes", false, text(s.notes)},
                   });
  return s;
}

Spec read(const Node& n) {
  Spec spec;
  rec::read_struct(n, "struct Spec",
                   {
                       {"slides", false, [&](const Node& v) { spec.slides = rec::list(v, read_slide); }},
                       {"theme", false, [&](const Node& v) { spec.theme = read_theme(v); }},
                   });
  return spec;
}

// Leading "*", "-" and "•" characters removed.
std::string_view strip_markers(std::string_view s) {
  for (;;) {
    // The emptiness check must come before front(), as a text such as "--" is used up entirely.
    if (!s.empty() && (s.front() == '*' || s.front() == '-'))
      s.remove_prefix(1);
    else if (s.starts_with("\u2022"))
      s.remove_prefix(3);
    else
      return s;
  }
}

}  // namespace

Spec read_spec(const nlohmann::json& args) { return rec::read_value(args, read); }

Layout choose_layout(const SlideSpec& s, std::size_t n) {
  if (s.layout) {
    static constexpr std::pair<std::string_view, Layout> named[] = {
        {"title", Layout::title},   {"section", Layout::section}, {"two_column", Layout::two_column},
        {"table", Layout::table},   {"quote", Layout::quote},     {"image", Layout::image},
    };
    for (const auto& [name, layout] : named)
      if (*s.layout == name) return layout;
    // An unknown name ends here and is not inferred from the content. "bullets" needs no table
    // entry for the same reason.
    return Layout::bullets;
  }
  // On the first slide only bullets or rows prevent the title layout; an image, a quote or columns
  // do not.
  if (n == 1 && s.bullets.empty() && s.rows.empty()) return Layout::title;
  // From here the order decides: a slide with rows and an image becomes a table.
  if (!s.rows.empty()) return Layout::table;
  // Presence counts, not content, so an empty string still selects the layout; the same goes for
  // the quote.
  if (s.image) return Layout::image;
  if (s.quote) return Layout::quote;
  if (!s.left.empty() || !s.right.empty()) return Layout::two_column;
  return Layout::bullets;
}

std::vector<Bullet> to_bullets(const std::vector<nlohmann::json>& items) {
  std::vector<Bullet> out;
  out.reserve(items.size());
  for (const nlohmann::json& item : items) {
    Bullet b;
    // Skipped before the last branch, which would write it out as JSON text.
    if (item.is_null()) continue;
    if (item.is_string()) {
      std::string_view s = item.get_ref<const std::string&>();
      std::string_view t = trim(s);
      // t is a view into s, so the pointer difference is the number of leading blank bytes. Two
      // bytes make one level, up to 4: "  - Detail" has 2 and gets level 1. A blank item has no
      // such start and uses the whole length.
      std::size_t lead = t.empty() ? s.size() : static_cast<std::size_t>(t.data() - s.data());
      b.level = static_cast<std::uint32_t>(std::min<std::size_t>(lead / 2, 4));
      // Trimmed again because the space after the marker is still there.
      b.text = trim(strip_markers(t));
    } else if (item.is_object()) {
      auto text = item.find("text");
      // Taken as it stands, neither trimmed nor stripped of markers. Without a string here the
      // text stays empty and the item is dropped below.
      if (text != item.end() && text->is_string()) b.text = text->get<std::string>();
      auto level = item.find("level");
      if (level != item.end() && level->is_number_unsigned())
        b.level = static_cast<std::uint32_t>(std::min<std::uint64_t>(level->get<std::uint64_t>(), 4));
      else if (level != item.end() && level->is_number_integer() && level->get<std::int64_t>() >= 0)
        b.level = static_cast<std::uint32_t>(std::min<std::int64_t>(level->get<std::int64_t>(), 4));
    } else {
      b.text = halvane::json::write(item);
    }
    if (!b.text.empty()) out.push_back(std::move(b));
  }
  return out;
}

Theme resolve_theme(const ThemeSpec& spec) {
  Theme t;
  // An accent that hex_color rejects is treated like an absent one, without an error.
  std::optional<std::string> accent = spec.accent ? hex_color(*spec.accent) : std::nullopt;
  t.accent = accent ? *accent : "305AFF";
  // Blankness is only tested; a font name that passes keeps its outer spaces.
  t.font = spec.font && !is_blank(*spec.font) ? *spec.font : "Calibri";
  if (spec.dark) {
    t.background = "111318";
    t.text = "F2F4F7";
    t.muted = "A3ABBA";
    t.line = "2C313C";
    t.panel = "1A1E26";
  } else {
    t.background = "FFFFFF";
    t.text = "1C2230";
    t.muted = "5B6472";
    t.line = "D5DAE3";
    t.panel = "F4F6FA";
  }
  return t;
}

std::string cell_text(const nlohmann::json& v) {
  if (v.is_null()) return {};
  // Handled before the JSON writer, which would put quotes around the string.
  if (v.is_string()) return v.get<std::string>();
  return halvane::json::write(v);
}

}  // namespace halvane::office::pptx
