#include "types/routine.hpp"

#include <gtest/gtest.h>

#include "testing/error_of.hpp"

namespace halvane::types {
namespace {

std::string schedule_error(const std::string& text) {
  return testing::error_of([&] { Schedule::deserialize(text); });
}

TEST(Schedule, WrittenForms) {
  EXPECT_EQ(Schedule(Schedule::Daily{"08:00", {}}).serialize(), R"({"kind":"daily","time":"08:00","days":[]})");
  EXPECT_EQ(Schedule(Schedule::Daily{"18:30", {1, 5}}).serialize(), R"({"kind":"daily","time":"18:30","days":[1,5]})");
  EXPECT_EQ(Schedule(Schedule::Interval{30}).serialize(), R"({"kind":"interval","minutes":30})");
}

TEST(Schedule, ReadsBothShapes) {
  EXPECT_EQ(Schedule::deserialize(R"(["interval",30])"), Schedule(Schedule::Interval{30}));
  EXPECT_EQ(Schedule::deserialize(R"(["daily","07:15"])"), Schedule(Schedule::Daily{"07:15", {}}));
  EXPECT_EQ(Schedule::deserialize(R"({"minutes":9,"time":"08:00","kind":"daily"})"),
            Schedule(Schedule::Daily{"08:00", {}}));
  EXPECT_EQ(Schedule::deserialize(R"({"kind":"daily","time":"x","days":[7,0,7]})"),
            Schedule(Schedule::Daily{"x", {7, 0, 7}}));
  EXPECT_EQ(Schedule::deserialize(R"({"kind":"interval","minutes":0})"), Schedule(Schedule::Interval{0}));
  EXPECT_EQ(Schedule::deserialize(nlohmann::json{{"kind", "interval"}, {"minutes", 5}}), Schedule(Schedule::Interval{5}));
  EXPECT_NE(Schedule(Schedule::Daily{"08:00", {1, 2}}), Schedule(Schedule::Daily{"08:00", {2, 1}}));
}

TEST(Schedule, ReaderErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind":"Daily","time":"08:00"})", "unknown variant `Daily`, expected `daily` or `interval` at line 1 column 15"},
      {R"({"kind":"Interval","minutes":5})",
       "unknown variant `Interval`, expected `daily` or `interval` at line 1 column 18"},
      {R"({"time":"08:00"})", "missing field `kind` at line 1 column 16"},
      {R"({"kind":"daily","kind":"daily","time":"08:00"})", "duplicate field `kind` at line 1 column 22"},
      {R"({"kind":7})", "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"daily"})", "missing field `time` at line 1 column 16"},
      {R"({"kind":"interval"})", "missing field `minutes` at line 1 column 19"},
      {R"({"kind":"interval","minutes":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 32"},
      {R"({"kind":"interval","minutes":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 33"},
      {R"({"kind":"interval","minutes":"30"})", "invalid type: string \"30\", expected u32 at line 1 column 34"},
      {R"({"kind":"daily","time":"08:00","days":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 44"},
      {R"({"kind":"daily","time":"a","time":"b"})", "duplicate field `time` at line 1 column 38"},
      {"[]", "missing field `kind` at line 1 column 2"},
      {R"(["daily"])", "invalid length 0, expected struct variant Schedule::Daily with 2 elements at line 1 column 9"},
      {R"(["interval"])",
       "invalid length 0, expected struct variant Schedule::Interval with 1 element at line 1 column 12"},
      {R"(["interval",5,6])", "invalid length 2, expected 1 element in sequence at line 1 column 16"},
      {"null", "invalid type: null, expected internally tagged enum Schedule at line 1 column 4"},
      {R"("daily")", "invalid type: string \"daily\", expected internally tagged enum Schedule at line 1 column 7"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(schedule_error(text), error) << text;
}

TEST(Routine, MinimalObjectTakesDefaults) {
  auto r = Routine::deserialize(
      R"({"agent_id":"default","name":"News","prompt":"Summarise.","schedule":{"kind":"daily","time":"08:00"}})");
  Routine expected;
  expected.agent_id = "default";
  expected.name = "News";
  expected.prompt = "Summarise.";
  expected.schedule = Schedule::Daily{"08:00", {}};
  EXPECT_EQ(r, expected);
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.serialize(),
            R"({"id":"","agent_id":"default","name":"News","prompt":"Summarise.",)"
            R"("schedule":{"kind":"daily","time":"08:00","days":[]},"enabled":true,"chat_id":null,)"
            R"("last_run":null,"last_status":null,"next_run":null,"created_at":0})");
}

TEST(Routine, RoundTripAndClone) {
  Routine r;
  r.id = "r1";
  r.agent_id = "a1";
  r.name = "n";
  r.prompt = "p";
  r.schedule = Schedule::Interval{45};
  r.enabled = false;
  r.chat_id = "c1";
  r.last_run = 1700000000000;
  r.last_status = "ok";
  r.next_run = -1;
  r.created_at = 12;
  EXPECT_EQ(Routine::deserialize(r.serialize()), r);
  EXPECT_EQ(Routine::deserialize(nlohmann::json::parse(r.serialize())), r);
  EXPECT_EQ(r.clone(), r);
  auto arr = Routine::deserialize(R"(["r","a","n","p",["interval",5]])");
  EXPECT_EQ(arr.schedule, Schedule(Schedule::Interval{5}));
  EXPECT_TRUE(arr.enabled);
}

TEST(Routine, ReaderErrors) {
  const std::string s = R"("schedule":{"kind":"interval","minutes":5})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"agent_id":"a",)" + s + "}", "missing field `name` at line 1 column 59"},
      {R"({"agent_id":"a","name":"n","prompt":"p",)" + s + R"(,"enabled":null})",
       "invalid type: null, expected a boolean at line 1 column 97"},
      {R"({"agent_id":"a","name":"n","prompt":"p","schedule":null})",
       "invalid type: null, expected internally tagged enum Schedule at line 1 column 55"},
      {R"({"agent_id":"a","name":"n","prompt":"p","schedule":{"kind":"interval"}})",
       "missing field `minutes` at line 1 column 70"},
      {R"({"agent_id":"a","name":"n","prompt":"p","last_run":"x",)" + s + "}",
       "invalid type: string \"x\", expected i64 at line 1 column 54"},
      {R"(["r"])", "invalid length 1, expected struct Routine with 11 elements at line 1 column 5"},
      {R"(["r","a","n","p"])", "invalid length 4, expected struct Routine with 11 elements at line 1 column 17"},
      {"7", "invalid type: integer `7`, expected struct Routine at line 1 column 1"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(testing::error_of([&] { Routine::deserialize(text); }), error) << text;
  auto r = Routine::deserialize(R"({"agent_id":"a","name":"n","prompt":"p","enabled":false,"last_run":null,)" + s + "}");
  EXPECT_FALSE(r.enabled);
  EXPECT_FALSE(r.last_run);
}

}  // namespace
}  // namespace halvane::types
