#include "tokenizer/tokenizer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "testing/locale.hpp"
#include "testing/tokenizer/test_fixtures.hpp"
#include "tokenizer/json_reader.hpp"
#include "util/error.hpp"

namespace halvane::tokenizer {
namespace {

using nlohmann::json;

const std::string& fixture_dir = test_fixtures::dir;
using test_fixtures::expected;
using test_fixtures::expected_spm;

const json& expected_for(const std::string& fixture) {
  return expected_spm()["fixtures"].contains(fixture) ? expected_spm() : expected();
}

std::vector<std::string> fixture_names() {
  std::vector<std::string> names;
  for (const json* doc : {&expected(), &expected_spm()})
    for (const auto& [name, ids] : (*doc)["fixtures"].items()) names.push_back(name);
  return names;
}

std::string printable(const std::string& s) { return json(s).dump(); }

class ReferenceIds : public ::testing::TestWithParam<std::string> {};

// Every fixture was written and encoded by the format's reference
// implementation; our ids must equal its ids for every text.
TEST_P(ReferenceIds, EqualReferenceEncoding) {
  const std::string name = GetParam();
  Tokenizer t = Tokenizer::from_file(fixture_dir + name + ".json");
  const json& texts = expected_for(name)["texts"];
  const json& want = expected_for(name)["fixtures"][name];
  ASSERT_EQ(texts.size(), want.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string text = texts[i].get<std::string>();
    EXPECT_EQ(t.encode(text), want[i].get<std::vector<std::uint32_t>>()) << "text " << i << ": " << printable(text);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReferenceIds, ::testing::ValuesIn(fixture_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// Lookups: added tokens, then the model vocabulary; absent texts have no id.
TEST_P(ReferenceIds, TokenToIdEqualsReference) {
  const std::string name = GetParam();
  if (!expected()["token_ids"].contains(name)) return;
  Tokenizer t = Tokenizer::from_file(fixture_dir + name + ".json");
  for (const auto& [token, id] : expected()["token_ids"][name].items()) {
    if (id.is_null())
      EXPECT_EQ(t.token_to_id(token), std::nullopt) << printable(token);
    else
      EXPECT_EQ(t.token_to_id(token), id.get<std::uint32_t>()) << printable(token);
  }
}

// Where strtod would stop at a full stop, every fixture still encodes as the
// reference does (Unigram scores are decimals that must read exactly), and
// numbers with more digits than the quick path takes read correctly rounded.
TEST(GermanLocale, TokenizersReadTheirNumbersAsInC) {
  halvane::testing::GermanLocale german;
  ASSERT_TRUE(german.active());
  for (const std::string& name : fixture_names()) {
    Tokenizer t = Tokenizer::from_file(fixture_dir + name + ".json");
    const json& texts = expected_for(name)["texts"];
    const json& want = expected_for(name)["fixtures"][name];
    for (std::size_t i = 0; i < texts.size(); ++i)
      EXPECT_EQ(t.encode(texts[i].get<std::string>()), want[i].get<std::vector<std::uint32_t>>())
          << name << " text " << i;
  }
  EXPECT_EQ(reference_double("-0.12345678901234567890123"), -0.12345678901234567890123);
  EXPECT_EQ(reference_double("12345678901234567890.5e-10"), 1234567890.12345678905);
  EXPECT_EQ(reference_double("1e400"), std::numeric_limits<double>::infinity());
}

TEST(Tokenizer, TruncationAndPaddingSwitchedOffGiveThePlainEncoding) {
  Tokenizer t = Tokenizer::from_file(fixture_dir + "wordpiece_truncated_padded.json");
  t.disable_truncation();
  t.disable_padding();
  const json& texts = expected()["texts"];
  const json& plain = expected()["fixtures"]["wordpiece_bert"];
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(t.encode(texts[i].get<std::string>()), plain[i].get<std::vector<std::uint32_t>>()) << "text " << i;
}

// One tokenizer shared by many threads encodes as it does alone.
TEST(Tokenizer, EncodesFromManyThreadsAtOnce) {
  const std::vector<std::string> names = {"wordpiece_bert", "bpe_byte_level", "bpe_split_gpt4",
                                          "unigram_metaspace", "wordpiece_split_behaviors"};
  std::vector<Tokenizer> tokenizers;
  for (const auto& n : names) tokenizers.push_back(Tokenizer::from_file(fixture_dir + n + ".json"));
  const json& texts = expected()["texts"];
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 10; ++round)
        for (std::size_t f = 0; f < names.size(); ++f)
          for (std::size_t i = 0; i < texts.size(); ++i) {
            const std::size_t j = (i + k) % texts.size();  // threads start at different texts
            if (tokenizers[f].encode(texts[j].get_ref<const std::string&>()) !=
                expected()["fixtures"][names[f]][j].get<std::vector<std::uint32_t>>())
              ++mismatches[k];
          }
    });
  }
  for (auto& th : threads) th.join();
  for (int k = 0; k < 8; ++k) EXPECT_EQ(mismatches[k], 0) << "thread " << k;
}

const char* const base_json = R"({
  "version": "1.0", "truncation": null, "padding": null, "added_tokens": [],
  "normalizer": null, "pre_tokenizer": {"type": "Whitespace"}, "post_processor": null, "decoder": null,
  "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
            "max_input_chars_per_word": 100, "vocab": {"[UNK]": 0, "a": 1, "b": 2, "##b": 3, "ab": 4}}
})";

json base() { return json::parse(base_json); }

std::string load_error(const json& doc) {
  try {
    Tokenizer::from_json(doc.dump());
  } catch (const std::exception& e) {
    return error_text(e);
  }
  return "(loaded)";
}

TEST(Tokenizer, BaseDocumentLoadsAndEncodes) {
  Tokenizer t = Tokenizer::from_json(base().dump());
  // "ba" has no cover ("##a" is missing), so the whole word is unknown.
  EXPECT_EQ(t.encode("ab abb ba c b"), (std::vector<std::uint32_t>{4, 4, 3, 0, 0, 2}));
}

// A file asking for something we do not do fails naming it, never loads.
TEST(Tokenizer, LoadErrorsNameTheProblem) {
  struct Case {
    const char* pointer;
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"/normalizer", R"({"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "Casefold"}]})",
       "unsupported normalizer: Casefold"},
      {"/normalizer", R"({"type": "BertNormalizer", "lowercase": "yes"})",
       "invalid normalizer BertNormalizer: field `lowercase` must be a boolean"},
      {"/normalizer", R"({"type": "Replace", "pattern": {"Regex": "("}, "content": ""})",
       "invalid normalizer Replace: invalid regex (: "},
      {"/normalizer", R"({"kind": "NFC"})", "normalizer has no `type`"},
      {"/pre_tokenizer", R"({"type": "WordBoundary"})", "unsupported pre-tokenizer: WordBoundary"},
      {"/pre_tokenizer", R"({"type": "Sequence", "pretokenizers": [{"type": "Sentences", "length": 5}]})",
       "unsupported pre-tokenizer: Sentences"},
      {"/pre_tokenizer", R"({"type": "Split", "pattern": {"Regex": "[a-"}, "behavior": "Isolated", "invert": false})",
       "invalid pre-tokenizer Split: invalid regex [a-: "},
      {"/pre_tokenizer", R"({"type": "Split", "pattern": {"String": "x"}, "behavior": "Sideways", "invert": false})",
       "invalid pre-tokenizer Split: unknown split behavior: Sideways"},
      {"/pre_tokenizer", R"({"type": "Metaspace", "replacement": "_", "add_prefix_space": false, "prepend_scheme": "always"})",
       "invalid pre-tokenizer Metaspace: add_prefix_space does not match declared prepend_scheme"},
      {"/pre_tokenizer", R"({"type": "Metaspace", "replacement": "ab"})",
       "invalid pre-tokenizer Metaspace: field `replacement` must be one character"},
      {"/model", R"({"type": "WordPieceLevel", "vocab": {"a": 0}})", "unsupported model: WordPieceLevel"},
      {"/model", R"({"type": "BPE", "dropout": 0.1, "vocab": {"a": 0}, "merges": []})",
       "invalid model BPE: unsupported BPE dropout"},
      {"/model", R"({"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": ["a c"]})",
       "invalid model BPE: merge token c is not in the vocabulary"},
      {"/model", R"({"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": ["a b"]})",
       "invalid model BPE: merge result ab is not in the vocabulary"},
      {"/model", R"({"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2}, "merges": ["a b c"]})",
       "invalid model BPE: merge 1 is not two tokens separated by a space"},
      {"/model", R"({"type": "Unigram", "unk_id": 2, "vocab": [["a", -1.0], ["b", -2.0]]})",
       "invalid model Unigram: unk_id is outside the vocabulary"},
      {"/model", R"({"type": "Unigram", "vocab": [["a"]]})", "invalid model Unigram: vocab entry 0 is not [piece, score]"},
      {"/model", R"({"type": "WordPiece", "vocab": {"a": -1}})", "invalid model WordPiece: vocab entry a has no valid id"},
      {"/model", "null", "missing field `model`"},
      {"/truncation", R"({"max_length": 5, "direction": "Up"})", "invalid truncation: unknown direction: Up"},
      {"/padding", R"({"strategy": "Longest"})", R"(invalid padding: unknown strategy: "Longest")"},
      // Padding lengths that would make every encode allocate without bound.
      {"/padding", R"({"strategy": {"Fixed": 100000000000}})",
       "invalid padding: fixed length 100000000000 is over the limit of 1048576"},
      {"/padding", R"({"strategy": "BatchLongest", "pad_to_multiple_of": 18446744073709551615})",
       "invalid padding: pad_to_multiple_of 18446744073709551615 is over the limit of 1048576"},
      {"/added_tokens", R"([{"id": 9, "special": true}])", "invalid added token: missing field `content`"},
  };
  for (const Case& c : cases) {
    json doc = base();
    doc[json::json_pointer(c.pointer)] = json::parse(c.value);
    std::string error = load_error(doc);
    EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error) << c.pointer << " = " << c.value;
  }
}

TEST(Tokenizer, LoadErrorsOfTheFileItself) {
  EXPECT_EQ(load_error(json::array()), "invalid tokenizer JSON: not an object");
  try {
    Tokenizer::from_json("{\"model\": ");
    ADD_FAILURE() << "loaded";
  } catch (const Error& e) {
    EXPECT_TRUE(error_text(e).starts_with("invalid tokenizer JSON: ")) << error_text(e);
  }
  // Outside input: nesting is limited before anything walks the tree.
  const std::string deep = "{\"model\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  try {
    Tokenizer::from_json(deep);
    ADD_FAILURE() << "loaded";
  } catch (const Error& e) {
    EXPECT_EQ(error_text(e), "invalid tokenizer JSON: nested deeper than 128 levels");
  }
  const std::string missing = std::string(HALVANE_BINARY_DIR) + "/no/such/tokenizer.json";
  try {
    Tokenizer::from_file(missing);
    ADD_FAILURE() << "loaded";
  } catch (const Error& e) {
    EXPECT_EQ(error_text(e), "loading tokenizer " + missing + ": No such file or directory");
  }
}

TEST(Tokenizer, EncodeRejectsWhatItCannotRepresent) {
  Tokenizer t = Tokenizer::from_json(base().dump());
  EXPECT_THROW(t.encode("a\xff"), Error);
  EXPECT_THROW(t.encode("\xed\xa0\x80"), Error);  // a surrogate
  json no_unk = base();
  no_unk["model"]["unk_token"] = "[NONE]";
  Tokenizer strict = Tokenizer::from_json(no_unk.dump());
  EXPECT_EQ(strict.encode("ab"), (std::vector<std::uint32_t>{4}));
  try {
    strict.encode("ab c");
    ADD_FAILURE() << "encoded";
  } catch (const Error& e) {
    EXPECT_EQ(error_text(e), "WordPiece: the unknown token [NONE] is not in the vocabulary");
  }
}

}  // namespace
}  // namespace halvane::tokenizer
