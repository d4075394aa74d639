#pragma once
// Semantic versions ("0.2.0", "1.0.0-rc.1", "1.0.0+build.5") and their
// precedence: build metadata is ignored, a pre-release ranks below its
// release, and pre-release fields compare numerically when both are numbers.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;

  // None when the text is no semantic version (a leading "v" is allowed).
  static std::optional<Version> parse(std::string_view text);
};

std::strong_ordering operator<=>(const Version& a, const Version& b);
inline bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }

}  // namespace halvane::updater
