#include "tools/routine_specs.hpp"

namespace halvane::tools {

std::vector<ToolSpec> routine_specs() {
  using nlohmann::json;
  const json string_type = {{"type", "string"}};
  const json schedule = {
      {"type", "object"},
      {"description",
       "Either {\"kind\":\"daily\",\"time\":\"08:00\",\"days\":[1,2,3,4,5]} (local time; days 0=Sunday..6=Saturday, "
       "empty = every day) or {\"kind\":\"interval\",\"minutes\":60}"},
      {"properties",
       {
           {"kind", {{"type", "string"}, {"enum", {"daily", "interval"}}}},
           {"time", string_type},
           {"days", {{"type", "array"}, {"items", {{"type", "integer"}}}}},
           {"minutes", {{"type", "integer"}}},
       }},
      {"required", {"kind"}},
  };
  ToolSpec create{
      "create_routine",
      "Schedule a recurring task for yourself. At each run you receive `prompt` as a new message in a conversation "
      "named after the routine. Use for briefings, reminders, monitoring and reports.",
      {
          {"type", "object"},
          {"properties",
           {
               {"name", {{"type", "string"}, {"description", "Short name, e.g. \"Morning briefing\""}}},
               {"prompt", {{"type", "string"}, {"description", "The instruction you will receive at each run"}}},
               {"schedule", schedule},
           }},
          {"required", {"name", "prompt", "schedule"}},
      },
  };
  ToolSpec list{
      "list_routines",
      "List your scheduled routines and when they last ran.",
      {{"type", "object"}, {"properties", json::object()}},
  };
  return {std::move(create), std::move(list)};
}

}  // namespace halvane::tools
