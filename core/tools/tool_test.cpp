/*
 * Pins the exact text that clipping produces, which JSON values the argument readers accept, and
 * how a Toolbox picks among runtimes offering the same tool name. The clipping cases are
 * table-driven; the toolbox test uses a small runtime whose answers carry its label, so the result
 * shows which one was called.
 */
#include "tools/tool.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "tools/toolbox.hpp"
#include "util/error.hpp"

namespace halvane::tools {
namespace {

using nlohmann::json;

struct ClipCase {
  std::string text;
  std::size_t max;
  std::string expected;
};

class Clip : public ::testing::TestWithParam<ClipCase> {};

TEST_P(Clip, KeepsHeadAndTailOnCharacterBoundaries) {
  EXPECT_EQ(clip(GetParam().text, GetParam().max), GetParam().expected);
}

// In the last case 11 bytes with max 6 give a head of 4 and a tail from 11 - 2 = 9. Both already
// lie on character boundaries, so bytes 4 to 8 are the 5 omitted.
INSTANTIATE_TEST_SUITE_P(
    Cases, Clip,
    ::testing::Values(
        ClipCase{"abcdef", 6, "abcdef"},
        // One byte over: head 4, tail from 7 - 2.
        ClipCase{"abcdefg", 6, "abcd\n\xE2\x80\xA6 [1 bytes omitted] \xE2\x80\xA6\nfg"},
        ClipCase{"abcdefg", 0, "\n\xE2\x80\xA6 [7 bytes omitted] \xE2\x80\xA6\n"},
        ClipCase{"abcdefg", 1, "\n\xE2\x80\xA6 [7 bytes omitted] \xE2\x80\xA6\n"},
        // "é" (2 bytes) straddles the head cut at 2 and "€" (3 bytes) the
        // tail start at 9 - 1: the head moves down, the tail start up.
        ClipCase{"a\xC3\xA9" "bcd\xE2\x82\xAC", 3, "a\n\xE2\x80\xA6 [8 bytes omitted] \xE2\x80\xA6\n"},
        ClipCase{"a\xC3\xA9" "bcd\xE2\x82\xAC" "xy", 6, "a\xC3\xA9" "b\n\xE2\x80\xA6 [5 bytes omitted] \xE2\x80\xA6\nxy"}));

// The limit bounds the kept text, not the result: 101 bytes with max 100 keep 66 and 33, and the
// 27-byte marker brings the total to 126.
TEST(Clip, ClippedTextIsLongerThanTheInputJustOverTheLimit) {
  std::string text(101, 'x');
  EXPECT_EQ(clip(std::string(100, 'x'), 100), std::string(100, 'x'));
  EXPECT_GT(clip(text, 100).size(), text.size());
}

TEST(Arguments, StringsAreTakenOnlyFromJsonStrings) {
  // An empty string is present, not missing.
  EXPECT_EQ(arg_str(json{{"path", ""}}, "path"), "");
  EXPECT_EQ(arg_str(json{{"path", "a.txt"}}, "path"), "a.txt");
  for (const json& args : {json{{"path", 5}}, json{{"path", json::array({"a"})}}, json{{"path", nullptr}},
                           json{{"other", "a"}}, json::array({"path"}), json("path")}) {
    try {
      arg_str(args, "path");
      // Reached only when nothing was thrown; without it, a reader that accepted the value would
      // pass unnoticed.
      ADD_FAILURE() << args.dump();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "missing string argument `path`");
    }
  }
}

TEST(Arguments, NumbersCountOnlyAsWholeUnsignedIntegers) {
  EXPECT_EQ(opt_u64(json::parse(R"({"n":5})"), "n"), 5u);
  EXPECT_EQ(opt_u64(json::parse(R"({"n":0})"), "n"), 0u);
  // The largest 64-bit value; one more, in the list below, no longer fits an integer and is parsed
  // as floating point.
  EXPECT_EQ(opt_u64(json::parse(R"({"n":18446744073709551615})"), "n"), 18446744073709551615u);
  // 3.0 and 1e3 are whole in value but written as floating point, so they count as absent.
  for (const char* text : {R"({"n":-2})", R"({"n":3.0})", R"({"n":"5"})", R"({"n":null})", R"({"n":true})",
                           R"({"n":1e3})", R"({"n":18446744073709551616})", R"({})", R"([5])"})
    EXPECT_EQ(opt_u64(json::parse(text), "n"), std::nullopt) << text;
  EXPECT_EQ(opt_bool(json{{"f", true}}, "f"), true);
  EXPECT_EQ(opt_bool(json{{"f", "true"}}, "f"), std::nullopt);
  EXPECT_EQ(opt_bool(json{{"f", 1}}, "f"), std::nullopt);
}

// A runtime that answers with its own label, or fails when told to.
class Labelled : public ToolRuntime {
 public:
  Labelled(std::string label, std::vector<std::string> names) : label_(std::move(label)), names_(std::move(names)) {}
  std::vector<ToolSpec> tools() override {
    ++listed;
    std::vector<ToolSpec> out;
    for (const auto& n : names_) out.push_back({n, "d", json{{"type", "object"}, {"properties", json::object()}}});
    return out;
  }
  asio::awaitable<ToolResult> call(std::string name, json args) override {
    // This is a coroutine, so the error is thrown to whoever awaits the call, not at the point
    // where it is made.
    if (args.value("fail", false)) throw Error("broken " + label_);
    co_return ToolResult::ok(label_ + ":" + name + ":" + args.dump());
  }
  // Counts the calls to tools(), so the test can see whether the toolbox asks again.
  int listed = 0;

 private:
  std::string label_;
  std::vector<std::string> names_;
};

// Both runtimes offer read_file: the specs list it twice, in the order the runtimes were added,
// while a call by that name goes to the first.
TEST(Toolbox, FirstRecordedNameWinsAndDuplicatesStayListed) {
  runtime::Runtime rt({.worker_threads = 2});
  auto first = std::make_shared<Labelled>("first", std::vector<std::string>{"read_file", "a"});
  auto second = std::make_shared<Labelled>("second", std::vector<std::string>{"b", "read_file"});
  Toolbox box;
  box.add(first);
  box.add(second);
  std::vector<std::string> names;
  for (const auto& s : box.specs()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"read_file", "a", "b", "read_file"}));
  box.specs();
  EXPECT_EQ(first->listed, 1);  // asked once, when added

  auto call = [&](std::string name, json args) {
    // Capturing by reference works because block_on returns only when the call has ended.
    return rt.block_on([&]() -> asio::awaitable<ToolResult> { co_return co_await box.call(name, args); });
  };
  EXPECT_EQ(call("read_file", json{{"x", 1}}), ToolResult::ok(R"(first:read_file:{"x":1})"));
  EXPECT_EQ(call("b", json::object()), ToolResult::ok("second:b:{}"));
  // Names are matched with their case. An unknown one comes back as an error result, whereas a
  // failure inside a runtime is thrown through the toolbox unchanged.
  EXPECT_EQ(call("Read_file", json::object()), ToolResult::error("unknown tool Read_file"));
  try {
    call("b", json{{"fail", true}});
    ADD_FAILURE() << "the runtime's failure should pass through";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "broken second");
  }
}

}  // namespace
}  // namespace halvane::tools
