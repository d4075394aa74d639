/*
 * Turns a plugin's tool listing into specs with unique names, and the JSON result of a call into
 * plain text. build_specs() joins the caller's prefix to the sanitized own name, then shortens and
 * numbers it where needed. The own name is stored in the schema, since the offered one cannot be
 * turned back into it. Malformed entries are skipped and do not fail the whole list.
 */
#include "tools/mcp/names.hpp"

#include <cstdint>
#include <cstdio>
#include <set>

#include "util/json_text.hpp"
#include "util/utf8.hpp"

namespace halvane::tools::mcp {

using nlohmann::json;

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out += kept ? static_cast<char>(c) : '_';
    // Steps by whole UTF-8 sequences, so a character that is not kept gives one '_' whatever its
    // byte length: "café.txt" becomes "caf__txt". A length of 0 still moves on by one byte, or the
    // loop would never end.
    const std::size_t n = utf8::sequence_length(text, i);
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::string tool_prefix(std::string_view plugin_id) { return sanitize(plugin_id).substr(0, 20) + "__"; }

namespace {

std::string short_hash(std::string_view text) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  // Relies on unsigned arithmetic wrapping modulo 2^32.
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  char out[9];
  std::snprintf(out, sizeof out, "%08x", h);
  return out;
}

// Fits `name` into max_name characters (all ASCII by now) with `suffix` last.
std::string fitted(const std::string& name, const std::string& suffix) {
  if (name.size() + suffix.size() <= max_name) return name + suffix;
  // The suffix must not be longer than max_name, or the subtraction would wrap.
  return name.substr(0, max_name - suffix.size()) + suffix;
}

json schema_of(const json& tool, const std::string& own_name) {
  json schema = json{{"type", "object"}};
  if (const auto found = tool.find("inputSchema"); found != tool.end()) {
    if (found->is_object()) {
      schema = *found;
    } else if (found->is_null()) {
      schema = json::object();
    }
    // Any other value is no schema at all; the tool is offered as taking an
    // object, which is all a model can send.
  }
  schema[std::string(name_key)] = own_name;
  return schema;
}

}  // namespace

std::vector<ToolSpec> build_specs(std::string_view prefix, const std::vector<json>& listed) {
  std::vector<ToolSpec> specs;
  std::set<std::string> taken;
  for (const json& tool : listed) {
    if (!tool.is_object()) continue;
    const auto name = tool.find("name");
    if (name == tool.end() || !name->is_string()) continue;
    const std::string own = name->get<std::string>();

    std::string base = std::string(prefix) + sanitize(own);
    // Hashes the whole own name, so long names that differ only past the cut still get different
    // endings, barring a hash collision.
    if (base.size() > max_name) base = fitted(base, "_" + short_hash(own));
    std::string offered = base;
    // Each try starts again from base: "a.b", "a b" and "a/b" end in "a_b", "a_b_2" and "a_b_3".
    for (int n = 2; taken.contains(offered); ++n) offered = fitted(base, "_" + std::to_string(n));
    taken.insert(offered);

    const auto description = tool.find("description");
    const std::string& text = description != tool.end() && description->is_string()
                                  ? description->get_ref<const std::string&>()
                                  : own;
    ToolSpec spec;
    spec.name = std::move(offered);
    spec.description = std::string(utf8::prefix_chars(text, 1000));
    spec.input_schema = schema_of(tool, own);
    specs.push_back(std::move(spec));
  }
  return specs;
}

ToolResult result_text(const json& result) {
  std::vector<std::string> pieces;
  const json* content = nullptr;
  if (result.is_object())
    if (const auto found = result.find("content"); found != result.end() && found->is_array()) content = &*found;
  if (content) {
    for (const json& item : *content) {
      if (!item.is_object()) continue;
      const auto type = item.find("type");
      if (type == item.end() || !type->is_string()) continue;
      const auto& kind = type->get_ref<const std::string&>();
      if (kind == "text") {
        const auto t = item.find("text");
        // A text item without a string still adds an empty piece, which keeps the
        // structuredContent fallback below from being used.
        pieces.push_back(t != item.end() && t->is_string() ? t->get<std::string>() : std::string());
      } else if (kind == "resource") {
        const auto r = item.find("resource");
        if (r == item.end()) {
          pieces.emplace_back("null");
        } else if (r->is_object() && r->contains("text") && (*r)["text"].is_string()) {
          pieces.push_back((*r)["text"].get<std::string>());
        } else {
          pieces.push_back(halvane::json::write(*r));
        }
      } else {
        pieces.push_back("[" + kind + " content omitted]");
      }
    }
  }
  if (pieces.empty() && result.is_object())
    if (const auto structured = result.find("structuredContent"); structured != result.end())
      pieces.push_back(halvane::json::write(*structured));

  ToolResult out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.text += '\n';
    out.text += pieces[i];
  }
  // Only the JSON boolean true marks an error; 1 or "true" does not. contains() comes first
  // because [] on a const object needs the key to exist.
  out.is_error = result.is_object() && result.contains("isError") && result["isError"] == true;
  return out;
}

}  // namespace halvane::tools::mcp
