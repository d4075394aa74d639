// The quick readers may only take what the full reader reads, and must read
// it exactly as it does; everything else must go to the full reader.
#include "store/quick_read.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "store/codec.hpp"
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

// Every one-byte change of a stored route (a byte replaced by one that
// matters to JSON, or dropped) that the check still passes must read.
TEST(RouteCheck, PassesNoChangedRouteThatFailsToRead) {
  types::RouteDecision d = decision(true);
  d.reason = "caf\xc3\xa9 \"q\" \\ \xf0\x9f\x98\x80 \x01";
  d.classification->latency_ms = 1234;
  const std::string text = d.serialize();
  ASSERT_TRUE(surely_reads_as_route(text)) << text;
  int passed = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::vector<std::string> changed{text.substr(0, i) + text.substr(i + 1)};
    for (char c : std::string_view("\"\\{}[],:0-.eE+u x\x01\x7f\xc3\xff", 22))
      if (c != text[i]) changed.push_back(text.substr(0, i) + c + text.substr(i + 1));
    for (const std::string& t : changed) {
      if (!surely_reads_as_route(t)) continue;
      ++passed;
      EXPECT_TRUE(reads(t)) << t;
    }
  }
  // Changes inside the strings and numbers still pass: the check is not
  // simply refusing everything but the original.
  EXPECT_GT(passed, 100);
}

// Equal and of the same JSON types throughout: nlohmann's == takes 5u for 5,
// but a tool that is sent its input would see the difference.
bool identical(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!identical(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it)
      if (!b.contains(it.key()) || !identical(it.value(), b[it.key()])) return false;
    return true;
  }
  if (a.is_number_float()) return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
  return a == b;
}

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(StepsQuickRead, ReadsTheStoresOwnFormExactlyAsTheFullReaderAndLeavesTheRestToIt) {
  const auto input_of_call = nlohmann::json::parse(
      R"({"path":"caf\u00e9.md","lines":[1,-2,3.5,null,true],"big":18446744073709551615,)"
      R"("low":-9223372036854775808,"o":{"x":{}},"t":"a\"b\n\u0001"})");
  const types::ToolCall call{"call_1", "write_file", input_of_call}, empty{"c2", "ls", nlohmann::json::object()};
  const std::vector<types::RunStep> steps{types::RunStep::Text{"First,\n\"quoted\" \xf0\x9f\x98\x80"},
                                          types::RunStep::Tool{call, "done", true, false},
                                          types::RunStep::Tool{empty, "", false, true}};
  const std::string own = codec::steps_json(steps);
  auto with = [&](std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return text;
  };
  auto input = [&](const std::string& json) {
    return with(own, R"("input":{})", "\"input\":" + json);
  };
  struct Case {
    std::string text;
    bool quick;
  } cases[] = {
      {own, true},
      // Numbers and keys whose reading could differ between the two parsers.
      {input("[-0,0.0,-0.0,1e-400,-1e-400,1E2,12345678901234567890]"), true},
      {input(R"({"k":1,"k":[2]})"), true},
      {input(nested(96)), true},
      {input(nested(120)), false},
      {input("123456789012345678901234567890"), false},
      {input("1e400"), false},
      {input(R"("\ud800")"), false},
      {with(own, R"("denied":true)", R"("denied":true,"extra":1)"), false},
      {with(own, R"(,"denied":true)", ""), false},
      {with(own, R"("is_error":true)", R"("is_error":1)"), false},
      {with(own, R"("kind":"text")", R"("kind":"note")"), false},
      {with(own, R"("kind":"text")", R"("kind":"text","kind":"text")"), false},
      {with(own, R"("id":"c2")", R"("id":2)"), false},
      {with(own, R"("output":"done")", "\"output\":\"d\xff\""), false},
      {own + " x", false},
      {own.substr(0, own.size() - 1), false},
      {"[]", false},
      {"{}", false},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    const auto quick = quick_read_steps(text);
    EXPECT_EQ(text, c.text) << "the reader must not change the text";
    ASSERT_EQ(quick.has_value(), c.quick) << c.text;
    if (!quick) continue;
    const std::vector<types::RunStep> full = codec::read_steps(c.text);
    ASSERT_EQ(*quick, full) << c.text;
    for (std::size_t i = 0; i < full.size(); ++i) {
      if (!full[i].tool()) continue;
      const nlohmann::json &a = (*quick)[i].tool()->call.input, &b = full[i].tool()->call.input;
      EXPECT_TRUE(identical(a, b)) << a.dump() << " against " << b.dump();
    }
  }
  std::string text = own;
  ASSERT_EQ(quick_read_steps(text), steps);
}

}  // namespace
}  // namespace halvane::store
