#include "tokenizer/precompiled.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "testing/tokenizer/test_fixtures.hpp"
#include "tokenizer/normalizer.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace halvane::tokenizer {
namespace {

using nlohmann::json;

using test_fixtures::expected_spm;
const auto& read_fixture = test_fixtures::read;

// The normaliser of every sentencepiece-style fixture (charsmaps of
// nmt_nfkc, nfkc_cf and crafted rules, Nmt, ByteLevel) rewrites each text
// exactly as the reference does.
TEST(Precompiled, NormalisedTextsEqualTheReference) {
  const json& texts = expected_spm()["texts"];
  for (const auto& [name, want] : expected_spm()["normalized"].items()) {
    auto normalizer = parse_normalizer(read_fixture(name + ".json")["normalizer"]);
    ASSERT_TRUE(normalizer) << name;
    for (std::size_t i = 0; i < texts.size(); ++i)
      EXPECT_EQ(normalizer->apply(texts[i].get<std::string>()), want[i].get<std::string>())
          << name << " text " << i << ": " << json(texts[i]).dump();
  }
}

// Rules a -> A, ab -> X, abc -> YZ, ﬁ -> fi, ﬁ + acute -> FI, e + acute -> é,
// q -> nothing, CR -> space, 1234 -> ①, compiled by sentencepiece. The
// reference matches within one grapheme cluster only, takes the shortest
// key that starts a cluster under six bytes and replaces the whole cluster;
// longer clusters go character by character.
TEST(Precompiled, OverlappingKeysMatchAsTheReferenceDoes) {
  const json doc = read_fixture("spm_crafted_overlaps.json");
  const Charsmap map(base64::decode(doc["normalizer"]["normalizers"][1]["precompiled_charsmap"].get<std::string>()));
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "Abc"},                              // three clusters: only "a" matches
      {"xabcx", "xAbcx"},
      {"aq", "A"},                                 // a rule to nothing
      {"\xEF\xAC\x81", "fi"},                      // ﬁ
      {"\xEF\xAC\x81\xCC\x81", "fi"},              // ﬁ + acute: the shorter key wins, the mark goes
      {"\xEF\xAC\x81\xCC\x81\xCC\x81", "fi\xCC\x81\xCC\x81"},  // seven bytes: character by character
      {"e\xCC\x81", "\xC3\xA9"},                   // e + acute
      {"e\xCC\x81\xCC\x81", "\xC3\xA9"},           // five bytes: the cluster goes whole
      {"a\xCC\x81", "A"},                          // "a" starts the cluster
      {"\r\n", " "},                               // one cluster, CR's rule replaces both
      {"1234", "1234"},                            // a key across clusters never matches
      {"\xC3\xA9", "\xC3\xA9"},                    // no rule: unchanged
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(map.apply(in), want) << json(in).dump();
  EXPECT_EQ(map.apply(std::string_view("a\0b", 3)), std::string_view("A\0b", 3));
}

std::string u32le(std::uint32_t v) {
  std::string out(4, '\0');
  for (int k = 0; k < 4; ++k) out[k] = static_cast<char>((v >> (8 * k)) & 0xFF);
  return out;
}

// A double array with the one key "a", its leaf at `leaf` pointing to
// `value` in `table`.
std::string one_key_blob(std::uint32_t value, const std::string& table, std::size_t units = 354,
                         std::uint32_t leaf_offset = 1) {
  std::vector<std::uint32_t> u(units, 0);
  u[0] = 256u << 10;                                   // root: children at 256 ^ byte
  u[256 ^ 'a'] = 'a' | (1u << 8) | (leaf_offset << 10);  // label "a", has a leaf at 353 ^ offset
  if ((353u ^ leaf_offset) < units) u[353u ^ leaf_offset] = 0x80000000u | value;
  std::string blob = u32le(static_cast<std::uint32_t>(4 * units));
  for (auto v : u) blob += u32le(v);
  return blob + table;
}

TEST(Precompiled, HandBuiltTrieMapsItsKey) {
  const Charsmap map(one_key_blob(2, std::string("x\0yz\0", 5), 354));
  EXPECT_EQ(map.apply("banana"), "byznyznyz");
  EXPECT_EQ(map.apply("\xC3\xA1"), "\xC3\xA1");
}

std::string refusal(const std::string& blob_base64) {
  json record = {{"type", "Precompiled"}, {"precompiled_charsmap", blob_base64}};
  try {
    parse_normalizer(record);
  } catch (const std::exception& e) {
    return error_text(e);
  }
  return "(loaded)";
}

// A charsmap that cannot be read whole, or that could lead a lookup outside
// itself, is refused when the file loads (the reference crashes on these).
TEST(Precompiled, CorruptCharsmapIsRefusedAtLoad) {
  const std::string good = one_key_blob(0, std::string("b\0", 2));
  ASSERT_EQ(refusal(base64::encode(good)), "(loaded)");
  const std::string p = "invalid normalizer Precompiled: ";
  struct Case {
    std::string blob;
    std::string error;
  };
  const Case cases[] = {
      {"", "the charsmap is empty"},
      {std::string("\x10\x00", 2), "the charsmap is cut short: 2 bytes"},
      {u32le(0) + "abc", "the charsmap has an empty trie"},
      {u32le(6) + std::string(10, '\0'), "the charsmap's trie size 6 is not a multiple of 4"},
      {good.substr(0, 1000), "the charsmap is cut short: its trie needs 1416 bytes, 996 follow"},
      {one_key_blob(0, "\xFF\x00"), "the charsmap's replacement texts are not UTF-8"},
      {one_key_blob(3, std::string("b\0", 2)), "the charsmap's trie points outside its replacement texts"},
      {one_key_blob(1, std::string("\xC3\xA9\0", 3)), "the charsmap's trie points into the middle of a character"},
      {one_key_blob(0, std::string("b\0", 2), 354, 1000), "the charsmap's trie points outside itself"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(base64::encode(c.blob)), p + c.error) << json(c.blob).dump();
  EXPECT_TRUE(refusal("!!!!").starts_with(p + "precompiled_charsmap is not Base64: ")) << refusal("!!!!");
  try {
    parse_normalizer(json{{"type", "Precompiled"}});
    ADD_FAILURE() << "loaded";
  } catch (const Error& e) {
    EXPECT_EQ(error_text(e), p + "missing field `precompiled_charsmap`");
  }
}

}  // namespace
}  // namespace halvane::tokenizer
