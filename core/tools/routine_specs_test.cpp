#include "tools/routine_specs.hpp"

#include <gtest/gtest.h>

#include "tools/approval.hpp"

namespace halvane::tools {
namespace {

TEST(RoutineSpecs, CreateThenListWithTheirSchemas) {
  const std::vector<ToolSpec> specs = routine_specs();
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].to_json().dump(),
            R"({"name":"create_routine","description":"Schedule a recurring task for yourself. At each run you receive )"
            R"(`prompt` as a new message in a conversation named after the routine. Use for briefings, reminders, )"
            R"(monitoring and reports.","input_schema":{"properties":{"name":{"description":"Short name, e.g. )"
            R"(\"Morning briefing\"","type":"string"},"prompt":{"description":"The instruction you will receive at )"
            R"(each run","type":"string"},"schedule":{"description":"Either {\"kind\":\"daily\",\"time\":\"08:00\",)"
            R"(\"days\":[1,2,3,4,5]} (local time; days 0=Sunday..6=Saturday, empty = every day) or )"
            R"({\"kind\":\"interval\",\"minutes\":60}","properties":{"days":{"items":{"type":"integer"},"type":)"
            R"("array"},"kind":{"enum":["daily","interval"],"type":"string"},"minutes":{"type":"integer"},"time":)"
            R"({"type":"string"}},"required":["kind"],"type":"object"}},"required":["name","prompt","schedule"],)"
            R"("type":"object"}})");
  // An empty properties object, not a missing one, and nothing required.
  EXPECT_EQ(specs[1].to_json().dump(),
            R"({"name":"list_routines","description":"List your scheduled routines and when they last ran.",)"
            R"("input_schema":{"properties":{},"type":"object"}})");
  EXPECT_EQ(risk(specs[0].name), 1);
  EXPECT_EQ(risk(specs[1].name), 0);
}

}  // namespace
}  // namespace halvane::tools
