/*
 * Reads optional and required arguments out of a JSON object and shortens long text to its two
 * ends. The readers share one lookup that yields null for a missing key or a non-object, and each
 * then checks the kind of value itself, so a wrong kind looks the same as a missing one.
 */
#include "tools/tool.hpp"

#include <limits>

#include "util/error.hpp"

namespace halvane::tools {

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Points into args, so it is valid only while args lives. A key holding JSON null is found, and is
// left to the callers' kind checks.
const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::string clip(std::string_view text, std::size_t max) {
  const std::size_t length = text.size();
  if (length <= max) return std::string(text);
  // Two thirds of max, rounded down, without computing 2 * max, which could overflow: for 5 it is
  // 2 * 1 + 4 / 3 = 3. The cut then moves down to a character's first byte.
  std::size_t head = max <= 1 ? 0 : 2 * (max / 3) + (2 * (max % 3)) / 3;
  while (head > 0 && continuation(text[head])) --head;
  std::size_t tail = length - max / 3;
  while (tail < length && continuation(text[tail])) ++tail;
  std::string out;
  out.reserve(head + (length - tail) + 40);
  out.append(text.substr(0, head));
  out.append("\n\xE2\x80\xA6 [");
  out.append(std::to_string(tail - head));
  out.append(" bytes omitted] \xE2\x80\xA6\n");
  out.append(text.substr(tail));
  return out;
}

std::string_view arg_str(const nlohmann::json& args, std::string_view key) {
  if (auto v = opt_str(args, key)) return *v;
  throw Error("missing string argument `" + std::string(key) + "`");
}

std::optional<std::string_view> opt_str(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

std::optional<std::uint64_t> opt_u64(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = member(args, key);
  if (!v) return std::nullopt;
  // Tested first because is_number_integer holds for unsigned values too, and reading
  // 18446744073709551615 as a signed number would make it -1.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Values built in code rather than parsed arrive as signed integers.
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<bool> opt_bool(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = member(args, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

}  // namespace halvane::tools
