/*
 * Checks the JSON writer and the depth-limited parsers. The number tests compare text rather than
 * values, so layout and the sign of zero count too. The rest covers escaping, key order, invalid
 * UTF-8, the nesting limit at its edge, and writing a value far deeper than the parsers admit.
 */
#include "util/json_text.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvane {
namespace {

TEST(JsonText, FormatsDoublesInShortestForm) {
  // 1e15 and 1e16 sit on either side of the switch to exponent form, as do 0.00001 and 0.000001
  // for small values.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},   {-0.0, "-0.0"},   {1.0, "1.0"},         {1.5, "1.5"},       {0.1, "0.1"},
      {-2.25, "-2.25"}, {100.0, "100.0"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.7e9, "1700000000.0"},
      {0.0001, "0.0001"}, {0.00001, "0.00001"}, {0.000001, "1e-6"}, {1.5e-7, "1.5e-7"}, {1.2345e20, "1.2345e20"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(json::format_f64(v), text);
}

TEST(JsonText, FormatsFloatsInTheirOwnShortestForm) {
  // The float thresholds differ from the double ones: 1e13f already takes the exponent form, while
  // 1e-6f is still written out as 0.000001.
  const std::vector<std::pair<float, std::string>> cases = {
      {0.1f, "0.1"}, {0.7f, "0.7"}, {1.0f, "1.0"}, {7.5f, "7.5"}, {3.4028235e38f, "3.4028235e38"},
      {1e12f, "1000000000000.0"}, {1e13f, "1e13"}, {0.00001f, "0.00001"}, {1e-6f, "0.000001"}, {1e-7f, "1e-7"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(json::format_f32(v), text);
}

TEST(JsonText, FloatValuesWriteInFloatForm) {
  nlohmann::ordered_json o;
  o["confidence"] = json::f32(0.9f);
  o["complexity"] = json::f32(2.3f);
  o["nan"] = json::f32(std::nanf(""));
  EXPECT_EQ(json::write(o), R"({"confidence":0.9,"complexity":2.3,"nan":null})");
}

TEST(JsonText, WritesCompactlyWithMinimalEscapes) {
  nlohmann::ordered_json o;
  o["z"] = "quote\" slash\\ nl\n tab\t bell\x07 é /";
  o["a"] = {1, -2, 3.5, true, nullptr};
  o["e"] = nlohmann::ordered_json::object();
  EXPECT_EQ(json::write(o),
            "{\"z\":\"quote\\\" slash\\\\ nl\\n tab\\t bell\\u0007 \xC3\xA9 /\",\"a\":[1,-2,3.5,true,null],\"e\":{}}");
  // Sorted objects write their keys in byte order.
  nlohmann::json sorted = {{"b", 1}, {"a", 2}, {"B", 3}};
  // Capital B is byte 0x42 and small a is 0x61, so B comes first.
  EXPECT_EQ(json::write(sorted), R"({"B":3,"a":2,"b":1})");
}

TEST(JsonText, InvalidUtf8IsWrittenWithReplacements) {
  EXPECT_EQ(json::quote("a\xFF"), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonText, OutsideTextIsReadOnlyUpToTheDepthLimit) {
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    std::string text;
    bool read;
  };
  // The object around the brackets counts as a level, so it leaves room for max_depth - 1 inside.
  // The last case is shallow but malformed, so there the parser refuses, not the depth check.
  const std::vector<Case> cases = {
      {nested(json::max_depth), true},
      {nested(json::max_depth + 1), false},
      {nested(100000), false},
      {"{\"a\":" + nested(json::max_depth - 1) + "}", true},
      {"{\"a\":" + nested(json::max_depth) + "}", false},
      // Brackets inside strings (escaped quotes too) are text, not nesting.
      {"[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", true},
      {"[1,", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!json::parse(c.text).is_discarded(), c.read) << c.text.substr(0, 60);
    EXPECT_EQ(!json::parse_ordered(c.text).is_discarded(), c.read) << c.text.substr(0, 60);
  }
}

TEST(JsonText, WritesValuesOfAnyDepthWithoutRecursion) {
  // Deep enough to overflow the stack of a writer that recursed per level.
  constexpr std::size_t depth = 200000;
  nlohmann::ordered_json value = 1;
  for (std::size_t i = 0; i < depth; ++i) {
    nlohmann::ordered_json outer = nlohmann::ordered_json::array();
    // Even steps wrap in an object and odd ones in an array, so the innermost wrapper is an object
    // and the outermost, at i = 199999, is an array.
    if (i % 2) {
      outer.push_back(std::move(value));
    } else {
      outer = nlohmann::ordered_json::object();
      outer["k"] = std::move(value);
    }
    value = std::move(outer);
  }
  std::string text = json::write(value);
  // An array adds 2 characters and an object with its key 6, with half the levels each, plus the
  // single digit in the middle: 100000 * 8 + 1 = 800001.
  EXPECT_EQ(text.size(), depth / 2 * (2 + 6) + 1);
  EXPECT_EQ(text.substr(0, 12), "[{\"k\":[{\"k\":");
  EXPECT_NE(text.find("[{\"k\":1}]}]"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 4), "}]}]");
}

}  // namespace
}  // namespace halvane
