/*
 * Provides small helpers for sign-in data: random state, form parsing, comparison of secrets and
 * checks on tokens. They keep no shared state and can be called in any order. random_state throws
 * when the system gives no randomness, while jwt_expiry and is_bearer_token answer malformed input
 * with none or false.
 */
#include "providers/orvix_codec.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace halvane::providers::orvix_account {

std::string random_state() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes on
  // from `filled` until the whole buffer is written.
  while (filled < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("no system randomness: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return base64::encode_url(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Splits on "&" and "=" before decoding, so an encoded %26 or %3D stays part of its key or value.
// Empty pieces, as in "a=1&&b=2", are skipped.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (true) {
    std::size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    if (!piece.empty()) {
      // Only the first "=" separates: "a=1=2" gives ("a", "1=2"), and "flag" without one gives
      // ("flag", "").
      std::size_t eq = piece.find('=');
      std::string_view key = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      pairs.emplace_back(text::form_decode(key), text::form_decode(value));
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return pairs;
}

std::optional<std::size_t> find(std::string_view bytes, std::string_view pattern) {
  std::size_t at = bytes.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

bool constant_time_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered over the full length instead of returning at the first one; volatile
  // keeps the loop from being cut short.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return diff == 0;
}

std::optional<std::int64_t> jwt_expiry(std::string_view token) {
  std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  // With no second ".", find gives npos and the whole rest is kept. Any "=" padding is then
  // removed, so padded and unpadded payloads read alike.
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  std::string decoded;
  try {
    decoded = base64::decode_url(payload);
  } catch (const Error&) {
    return std::nullopt;
  }
  const nlohmann::json value = json::parse(decoded);  // with the shared nesting limit
  if (!value.is_object()) return std::nullopt;  // a discarded value is none
  auto exp = value.find("exp");
  // A fraction or exponent form such as 1.7e9 is a floating-point number in JSON and gives none.
  if (exp == value.end() || !exp->is_number_integer()) return std::nullopt;
  if (!exp->is_number_unsigned()) return exp->get<std::int64_t>();
  const auto u = exp->get<std::uint64_t>();
  // Values above the int64 maximum are refused, as the cast would make them negative.
  if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(u);
}

bool is_bearer_token(std::string_view token) {
  std::size_t i = 0;
  for (; i < token.size(); ++i) {
    auto c = static_cast<unsigned char>(token[i]);
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
    if (!ok) break;
  }
  // At least one character must come before the padding, so "" and "=" fail; "a=b" fails in the
  // loop below because "b" follows the "=".
  if (i == 0) return false;
  for (; i < token.size(); ++i)
    if (token[i] != '=') return false;
  return true;
}

}  // namespace halvane::providers::orvix_account
