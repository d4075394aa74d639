#pragma once
// The create_presentation request as records, read from the tool's JSON
// arguments, and what their free-form values mean: bullet items, layouts.
//
// Reading follows the record reader (util/record.hpp): keys matched exactly
// and visited in ascending order, unknown keys skipped, defaults for absent
// keys, the array form in field order, the first type error ending it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/office/pptx_shapes.hpp"

namespace halvane::office::pptx {

struct ThemeSpec {
  std::optional<std::string> accent;
  bool dark = false;
  std::optional<std::string> font;
};

struct SlideSpec {
  std::optional<std::string> layout;
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::vector<nlohmann::json> bullets;
  std::vector<nlohmann::json> left;
  std::vector<nlohmann::json> right;
  std::optional<std::string> left_title;
  std::optional<std::string> right_title;
  std::vector<std::vector<nlohmann::json>> rows;
  std::optional<std::string> quote;
  std::optional<std::string> image;
  std::optional<std::string> notes;
};

struct Spec {
  std::vector<SlideSpec> slides;
  ThemeSpec theme;
};

// The request, or halvane::Error with the reader's message, for example
// "invalid type: null, expected struct SlideSpec".
Spec read_spec(const nlohmann::json& args);

enum class Layout : std::uint8_t { title, section, bullets, two_column, table, quote, image };

// The layout of slide n (counted from 1): the named one, or inferred from
// what the slide holds.
Layout choose_layout(const SlideSpec& slide, std::size_t n);

// The bullet items as bullets, in order; empty ones dropped.
std::vector<Bullet> to_bullets(const std::vector<nlohmann::json>& items);

// The resolved theme: accent colour (default 305AFF), font (default
// Calibri) and the light or dark palette.
Theme resolve_theme(const ThemeSpec& spec);

// The text a table cell shows: empty for null, a string itself, any other
// value its compact JSON.
std::string cell_text(const nlohmann::json& value);

}  // namespace halvane::office::pptx
