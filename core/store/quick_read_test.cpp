// The quick check of stored routes may only say yes to what the full reader
// reads; everything else must go to the reader.
#include "store/route_check.hpp"

#include <gtest/gtest.h>

#include "types/route.hpp"

namespace halvane::store {
namespace {

types::RouteDecision decision(bool classified) {
  types::RouteDecision d;
  d.chosen = {"p1", "m\xc3\xa9"};
  d.chosen_name = "Model \"one\"";
  d.fallbacks = {{"p2", "m2"}, {"p3", "m3"}};
  if (classified) {
    types::Classification c;
    c.category = types::Category::summarize_extract;
    c.confidence = 0.25f;
    c.complexity = 3.5f;
    c.backend = "vorla";
    c.latency_ms = 12;
    d.classification = c;
  }
  d.reason = "because\n";
  d.pinned = true;
  return d;
}

bool reads(const std::string& text) {
  try {
    types::RouteDecision::from_json(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

TEST(RouteCheck, SaysYesToWhatTheStoreWritesAndOnlyToWhatReads) {
  const std::string plain = decision(false).serialize(), classified = decision(true).serialize();
  auto with = [&](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string text;
    bool quick;
  } cases[] = {
      {plain, true},
      {classified, true},
      {with(classified, "\"latency_ms\":12", "\"latency_ms\":12.0"), false},
      {with(classified, "\"latency_ms\":12", "\"latency_ms\":-1"), false},
      {with(classified, "\"confidence\":0.25", "\"confidence\":1e40"), false},
      {with(classified, "\"summarize_extract\"", "\"poetry\""), false},
      {with(plain, "\"pinned\":true", "\"pinned\":true,\"pinned\":false"), false},
      {with(plain, "\"pinned\":true", "\"pinned\":true,\"extra\":1"), false},
      {with(plain, ",\"classification\":null", ""), false},
      {with(plain, "\"pinned\":true", "\"pinned\":1"), false},
      {with(plain, "{\"provider_id\":\"p2\",\"model\":\"m2\"}", "{\"provider_id\":\"p2\"}"), false},
      {with(plain, "\"because\\n\"", "\"bec\xff\""), false},
      {plain + " x", false},
      {plain.substr(0, plain.size() - 1), false},
      {"[]", false},
  };
  for (auto& c : cases) {
    std::string text = c.text;
    const bool quick = surely_reads_as_route(text);
    EXPECT_EQ(text, c.text) << "the check must not change the text";
    EXPECT_EQ(quick, c.quick) << c.text;
    if (quick) {
      EXPECT_TRUE(reads(c.text)) << c.text;
    }
  }
  std::string text = classified;
  ASSERT_TRUE(surely_reads_as_route(text));
  EXPECT_EQ(types::RouteDecision::from_json(text), decision(true));
}

}  // namespace
}  // namespace halvane::store
