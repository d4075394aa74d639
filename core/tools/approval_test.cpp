#include "tools/approval.hpp"

#include <gtest/gtest.h>

#include "util/error.hpp"

namespace halvane::tools {
namespace {

using nlohmann::json;

struct Row {
  const char* name;
  int risk;
  // needs approval under ask_all, ask_changes, ask_critical, auto
  bool all, changes, critical, automatic;
};

// Every name of the fixed table, plus the names that fall to level 2.
const Row rows[] = {
    {"read_file", 0, true, false, false, false},
    {"web_fetch", 0, true, false, false, false},
    {"list_files", 0, true, false, false, false},
    {"web_search", 0, true, false, false, false},
    {"open_chunk", 0, false, false, false, false},
    {"search_files", 0, true, false, false, false},
    {"list_routines", 0, true, false, false, false},
    {"edit_file", 1, true, true, false, false},
    {"write_file", 1, true, true, false, false},
    {"create_routine", 1, true, true, false, false},
    {"create_document", 1, true, true, false, false},
    {"create_spreadsheet", 1, true, true, false, false},
    {"create_presentation", 1, true, true, false, false},
    {"run_command", 2, true, true, true, false},
    {"Read_file", 2, true, true, true, false},              // letter case matters
    {"everything__read_file", 2, true, true, true, false},  // a plugin tool of the same name
    {"no_such_tool", 2, true, true, true, false},
    {"", 2, true, true, true, false},
};

TEST(Approval, RiskAndEveryModeFollowTheTable) {
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(risk(r.name), r.risk);
    EXPECT_EQ(needs_approval(ApprovalMode::ask_all, r.name), r.all);
    EXPECT_EQ(needs_approval(ApprovalMode::ask_changes, r.name), r.changes);
    EXPECT_EQ(needs_approval(ApprovalMode::ask_critical, r.name), r.critical);
    EXPECT_EQ(needs_approval(ApprovalMode::auto_, r.name), r.automatic);
  }
}

TEST(Approval, ModesReadAndWriteTheirJsonTexts) {
  EXPECT_EQ(approval_json(ApprovalMode::auto_), json("auto"));
  EXPECT_EQ(approval_json(ApprovalMode::ask_critical), json("ask_critical"));
  EXPECT_EQ(approval_json(std::nullopt), json(nullptr));
  EXPECT_EQ(read_approval(json("auto")), ApprovalMode::auto_);
  EXPECT_EQ(read_approval(json{{"auto", nullptr}}), ApprovalMode::auto_);
  EXPECT_EQ(read_approval(json("ask_all")), ApprovalMode::ask_all);
  EXPECT_EQ(read_optional_approval(json(nullptr)), std::nullopt);
  EXPECT_EQ(read_optional_approval(json("ask_changes")), ApprovalMode::ask_changes);
  EXPECT_EQ(parse_approval(R"("ask_changes")"), ApprovalMode::ask_changes);
  EXPECT_EQ(parse_approval(R"({"ask_all":null})"), ApprovalMode::ask_all);
  EXPECT_EQ(approval_from_column("ask_critical"), ApprovalMode::ask_critical);
  // The settings record reads the mode the same way.
  EXPECT_EQ(types::Settings::deserialize(std::string_view(R"({"approval_mode":{"auto":null}})")).approval_mode,
            ApprovalMode::auto_);
}

TEST(Approval, OtherTextsAndTypesAreRefused) {
  auto failure = [](auto&& read) -> std::string {
    try {
      read();
    } catch (const Error& e) {
      return e.what();
    }
    return "no failure";
  };
  const std::string listed = ", expected one of `ask_all`, `ask_changes`, `ask_critical`, `auto`";
  EXPECT_EQ(failure([] { read_approval(json("AUTO")); }), "unknown variant `AUTO`" + listed);
  EXPECT_EQ(failure([] { read_approval(json("ask-all")); }), "unknown variant `ask-all`" + listed);
  EXPECT_EQ(failure([] { approval_from_column("Auto"); }), "unknown variant `Auto`" + listed);
  EXPECT_EQ(failure([] { parse_approval(R"("auto ")"); }), "unknown variant `auto `" + listed + " at line 1 column 7");
  EXPECT_EQ(failure([] { read_approval(json(3)); }), "invalid type: integer `3`, expected string or map");
  EXPECT_NE(failure([] { read_approval(json{{"auto", 1}}); }), "no failure");
  EXPECT_NE(failure([] { read_approval(json{{"auto", nullptr}, {"ask_all", nullptr}}); }), "no failure");
}

}  // namespace
}  // namespace halvane::tools
