#pragma once
// Reading one command's arguments from its JSON object. Each parameter
// comes from its camelCase key; a missing key is an error for a required
// argument and none for an optional one, and so is a JSON null. Errors name
// the command and the key:
//   command `messages`: missing argument `chatId`
//   command `cancel_stream`: argument `streamId`: invalid value: integer `-1`, expected u32
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/record.hpp"

namespace halvane::shell {

// An argument error; the call is rejected before its body runs.
class ArgumentError : public Error {
 public:
  using Error::Error;
};

class Arguments {
 public:
  Arguments(std::string_view command, const nlohmann::json& object) : command_(command), object_(object) {}

  // The raw value under `key`, or nullptr when it is missing.
  const nlohmann::json* find(std::string_view key) const;

  template <class F>
  auto required(std::string_view key, F&& read) const -> decltype(read(std::declval<const record::Node&>())) {
    const nlohmann::json* value = find(key);
    if (!value) throw ArgumentError(prefix() + "missing argument `" + std::string(key) + "`");
    return convert(key, *value, std::forward<F>(read));
  }

  template <class F>
  auto optional(std::string_view key, F&& read) const
      -> std::optional<decltype(read(std::declval<const record::Node&>()))> {
    const nlohmann::json* value = find(key);
    if (!value || value->is_null()) return std::nullopt;
    return convert(key, *value, std::forward<F>(read));
  }

  std::string text(std::string_view key) const { return required(key, &record::string); }
  std::optional<std::string> optional_text(std::string_view key) const { return optional(key, &record::string); }
  std::uint32_t u32(std::string_view key) const { return required(key, &record::u32); }

  [[noreturn]] void fail(std::string_view key, std::string_view reason) const;

 private:
  std::string prefix() const { return "command `" + std::string(command_) + "`: "; }

  template <class F>
  auto convert(std::string_view key, const nlohmann::json& value, F&& read) const
      -> decltype(read(std::declval<const record::Node&>())) {
    try {
      return record::read_value(value, std::forward<F>(read));
    } catch (const std::exception& e) {
      fail(key, e.what());
    }
  }

  std::string_view command_;
  const nlohmann::json& object_;
};

}  // namespace halvane::shell
