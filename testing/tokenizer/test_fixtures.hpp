#pragma once
// The committed reference fixtures of the tokenizer tests
// (testing/tokenizer/fixtures): tokenizer.json files and the ids and
// normalised texts the reference library gave for them.
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

namespace halvane::tokenizer::test_fixtures {

inline const std::string dir = std::string(HALVANE_SOURCE_DIR) + "/testing/tokenizer/fixtures/";

inline nlohmann::json read(const std::string& name) {
  std::ifstream in(dir + name);
  return nlohmann::json::parse(in);
}

// The first fixtures (expected.json) and the sentencepiece-style ones
// (expected_spm.json), each with its own texts.
inline const nlohmann::json& expected() {
  static const nlohmann::json value = read("expected.json");
  return value;
}
inline const nlohmann::json& expected_spm() {
  static const nlohmann::json value = read("expected_spm.json");
  return value;
}

}  // namespace halvane::tokenizer::test_fixtures
