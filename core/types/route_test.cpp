#include "types/route.hpp"

#include <gtest/gtest.h>

#include "testing/error_of.hpp"

namespace halvane::types {
namespace {

TEST(RouteDecision, PinnedDecisionText) {
  RouteDecision d;
  d.chosen = {"p", "m"};
  d.chosen_name = "M";
  d.reason = "pinned";
  d.pinned = true;
  EXPECT_EQ(d.serialize(),
            R"({"chosen":{"provider_id":"p","model":"m"},"chosen_name":"M","fallbacks":[],"classification":null,"reason":"pinned","pinned":true})");
  EXPECT_EQ(RouteDecision::from_json(d.serialize()), d);
}

TEST(RouteDecision, RoundTripWithClassification) {
  RouteDecision d;
  d.chosen = {"a", "b"};
  d.chosen_name = "B";
  d.fallbacks = {{"c", "d"}, {"e", "f"}};
  d.classification = Classification{Category::math_reasoning, 0.3333333f, 3.9f, "vorla", 17};
  d.reason = "math";
  EXPECT_EQ(RouteDecision::from_json(d.serialize()), d);
  EXPECT_EQ(RouteDecision::deserialize(nlohmann::json::parse(d.serialize())), d);
  EXPECT_NE(d.serialize().find(R"("confidence":0.3333333,"complexity":3.9)"), std::string::npos);
}

TEST(RouteDecision, AnOutOfRangeFloatIsRefusedSoWhatIsStoredReadsBack) {
  const std::string text =
      R"({"chosen":{"provider_id":"p","model":"m"},"chosen_name":"M","fallbacks":[],)"
      R"("classification":{"category":"code","confidence":1e300,"complexity":3.9,"backend":"b","latency_ms":1},)"
      R"("reason":"r","pinned":false})";
  EXPECT_EQ(testing::error_of([&] { RouteDecision::from_json(text); }),
            "invalid value: floating point `1e300`, expected f32 at line 1 column 129");
  // The largest float still goes round.
  RouteDecision d = RouteDecision::from_json(std::string(text).replace(text.find("1e300"), 5, "3.4028235e38"));
  EXPECT_EQ(RouteDecision::from_json(d.serialize()), d);
}

TEST(RouteDecision, ReadingRules) {
  const std::string base = R"("chosen":{"provider_id":"p","model":"m"},"chosen_name":"M","fallbacks":[],"reason":"r")";
  auto d = RouteDecision::from_json("{" + base + R"(,"pinned":false})");
  EXPECT_FALSE(d.classification);
  EXPECT_EQ(testing::error_of([&] { RouteDecision::from_json("{" + base + "}"); }),
            "missing field `pinned` at line 1 column 88");
  EXPECT_EQ(testing::error_of([&] { RouteDecision::from_json("{" + base + R"(,"pinned":false,"pinned":true})"); }),
            "duplicate field `pinned` at line 1 column 111");

  const std::vector<std::pair<std::string, std::string>> classification_cases = {
      {R"({"category":"Code","confidence":1,"complexity":1,"backend":"b","latency_ms":1})",
       "unknown variant `Code`, expected one of `code`, `math_reasoning`, `creative`, `summarize_extract`, `general` "
       "at line 1 column 18"},
      {R"({"category":"code","confidence":1,"complexity":1,"backend":"b"})", "missing field `latency_ms` at line 1 column 63"},
      {R"({"confidence":1,"complexity":1,"backend":"b","latency_ms":1})", "missing field `category` at line 1 column 60"},
      {R"({"category":"code","confidence":"x","complexity":1,"backend":"b","latency_ms":1})",
       "invalid type: string \"x\", expected f32 at line 1 column 35"},
      // Infinity as a float would be written as null and never read back.
      {R"({"category":"code","confidence":1e300,"complexity":1,"backend":"b","latency_ms":1})",
       "invalid value: floating point `1e300`, expected f32 at line 1 column 37"},
      {R"({"category":"code","confidence":1,"complexity":-3.5e38,"backend":"b","latency_ms":1})",
       "invalid value: floating point `-3.5e38`, expected f32 at line 1 column 54"},
  };
  for (const auto& [text, error] : classification_cases)
    EXPECT_EQ(testing::error_of([&] { record::read_text(text, Classification::read); }), error) << text;
  auto c = record::read_text(R"({"category":"code","confidence":1,"complexity":2.5,"backend":"b","latency_ms":3,"x":0})",
                             Classification::read);
  EXPECT_EQ(c, (Classification{Category::code, 1.0f, 2.5f, "b", 3}));
}

}  // namespace
}  // namespace halvane::types
