#pragma once
// The encoding primitives the Orvix account client and its browser sign-in
// are built from: random state, form bodies, token checks. None of them
// touches the network or the cloud's records.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvane::providers::orvix_account {

// 32 bytes of system randomness in URL-safe Base64 without padding (43
// characters); "no system randomness: " and the system's text on failure.
std::string random_state();

// A URL-encoded form as (key, value) pairs in order, repeats kept; each
// key and value decoded as text::form_decode does.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);
// The first position of `pattern` (non-empty) in `bytes`.
std::optional<std::size_t> find(std::string_view bytes, std::string_view pattern);
// Equality whose time depends on the length only.
bool constant_time_eq(std::string_view a, std::string_view b);
// The "exp" claim of a JSON Web Token, unverified (for display only).
std::optional<std::int64_t> jwt_expiry(std::string_view token);
// Whether `token` is a bearer token by RFC 6750's character set
// (letters, digits, "-._~+/", then "=" padding), so it can never split a
// header or carry anything but itself.
bool is_bearer_token(std::string_view token);

}  // namespace halvane::providers::orvix_account
