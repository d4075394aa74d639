#include "util/json_scan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/json_text.hpp"

namespace halvane::json {
namespace {

// The document the cursor reads, built the way the JSON reader builds one
// (later duplicates replace earlier ones); none when the cursor declines.
bool value(Scan& s, nlohmann::json& out) {
  switch (s.next()) {
    case Scan::Kind::object:
      out = nlohmann::json::object();
      return s.object([&](std::string_view key) { return value(s, out[std::string(key)]); });
    case Scan::Kind::array:
      out = nlohmann::json::array();
      return s.array([&] {
        nlohmann::json element;
        if (!value(s, element)) return false;
        out.push_back(std::move(element));
        return true;
      });
    case Scan::Kind::string: {
      std::string_view text;
      if (!s.string(text)) return false;
      out = std::string(text);
      return true;
    }
    case Scan::Kind::number: {
      std::string_view token;
      if (!s.number(token)) return false;
      out = nlohmann::json::parse(token);
      return true;
    }
    case Scan::Kind::boolean: {
      bool b;
      if (!s.boolean(b)) return false;
      out = b;
      return true;
    }
    case Scan::Kind::null:
      out = nullptr;
      return s.null();
    case Scan::Kind::none:
      return false;
  }
  return false;
}

std::optional<nlohmann::json> scanned(std::string_view text) {
  Scan s(text);
  nlohmann::json out;
  if (!value(s, out) || !s.at_end()) return std::nullopt;
  return out;
}

// Texts near valid JSON: every deletion of one byte, and every replacement
// and insertion of one from a set that breaks or bends the grammar.
std::vector<std::string> variants(const std::string& seed) {
  static const std::string bytes = std::string("\"\\{}[],:0-+e.E ux1tn/\x01\x7f") + "\xC3\xA9\xED\xFF";
  std::vector<std::string> out{seed};
  for (std::size_t i = 0; i <= seed.size(); ++i) {
    if (i < seed.size()) out.push_back(seed.substr(0, i) + seed.substr(i + 1));
    for (char b : bytes) {
      if (i < seed.size()) {
        std::string replaced = seed;
        replaced[i] = b;
        out.push_back(replaced);
      }
      out.push_back(seed.substr(0, i) + b + seed.substr(i));
    }
  }
  return out;
}

TEST(JsonScan, AcceptsWhatTheReaderAcceptsAndReadsTheSame) {
  const std::vector<std::string> seeds = {
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"word "},"finish_reason":null}]})",
      R"({"a":[1,-2,3.5e+2,true,0,false,null,{}],"b":"x\"y\\z\/\b\f\n\r\t","c":"\u00e9\ud83d\ude00","d":{"e":[]}})",
      " { \"k\" : [ 1 , 2 ] ,\t\"s\" : \"caf\\u00E9\" , \"k\" : -0.25E-3 }\r\n",
      "{\"t\":\"\xE6\x97\xA5\xE6\x9C\xAC \xC3\xBC\",\"\\u006b\":\"\\u0000\"}",
      R"([ "a" , 0.5 , -0 , 1E2, 18446744073709551616, [[[]]] ])",
  };
  std::size_t accepted = 0, total = 0;
  for (const auto& seed : seeds) {
    for (const auto& text : variants(seed)) {
      ++total;
      const nlohmann::json reader = parse(text);
      const std::optional<nlohmann::json> cursor = scanned(text);
      // These texts keep to what the cursor takes (shallow, short numbers),
      // so it declines exactly what the reader refuses.
      ASSERT_EQ(cursor.has_value(), !reader.is_discarded()) << text;
      if (!cursor) continue;
      ++accepted;
      EXPECT_EQ(*cursor, reader) << text;
    }
  }
  // Enough of both kinds for the comparison to mean something.
  EXPECT_GT(accepted, total / 20);
  EXPECT_LT(accepted, total / 2);
}

TEST(JsonScan, LeavesToTheReaderWhatItDoesNotTakeForCertain) {
  const std::string deep = std::string(Scan::max_depth + 1, '[') + std::string(Scan::max_depth + 1, ']');
  const std::string shallow = std::string(Scan::max_depth, '[') + std::string(Scan::max_depth, ']');
  const std::vector<std::string> declined = {
      deep,
      "1e100",               // three exponent digits
      std::string(41, '1'),  // a number text past the limit
      "\xEF\xBB\xBF{}",      // the reader skips a byte order mark
      std::string("{}\0x", 4),  // and stops at a zero byte
  };
  for (const auto& text : declined) {
    EXPECT_FALSE(parse(text).is_discarded()) << text;
    EXPECT_FALSE(scanned(text)) << text;
  }
  EXPECT_TRUE(scanned(shallow));
  EXPECT_TRUE(scanned(std::string(40, '1')));
  EXPECT_TRUE(scanned("1e99"));
}

TEST(JsonScan, StringsComeDecodedAndInPlaceWithoutEscapes) {
  const std::string text = R"(["plain text past eight bytes","tab\tand \u00e9 and \ud83d\ude00","\"","a\\b"])";
  Scan s(text);
  std::vector<std::string> strings;
  bool in_place = false;
  ASSERT_TRUE(s.array([&] {
    std::string_view v;
    if (!s.string(v)) return false;
    if (strings.empty()) in_place = v.data() > text.data() && v.data() < text.data() + text.size();
    strings.emplace_back(v);
    return true;
  }));
  EXPECT_TRUE(s.at_end());
  EXPECT_TRUE(in_place);
  EXPECT_EQ(strings, (std::vector<std::string>{"plain text past eight bytes", "tab\tand \xC3\xA9 and \xF0\x9F\x98\x80",
                                               "\"", "a\\b"}));
}

}  // namespace
}  // namespace halvane::json
