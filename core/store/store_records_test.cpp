// Agents, routines and key-value records against a real database file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "store/raw_db.hpp"
#include "store/store.hpp"
#include "testing/error_of.hpp"
#include "testing/temp_dir.hpp"
#include "util/error.hpp"

namespace halvane::store {
namespace {

using ::testing::ElementsAre;

using testing::error_of;

types::Agent agent(std::string id, std::string name, std::int64_t created_at) {
  types::Agent a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.created_at = created_at;
  return a;
}

types::Routine routine(std::string id, std::string agent_id, std::int64_t created_at) {
  types::Routine r;
  r.id = std::move(id);
  r.agent_id = std::move(agent_id);
  r.name = "Daily digest";
  r.prompt = "Summarise my day";
  r.schedule = types::Schedule::Daily{"08:00", {1, 2}};
  r.created_at = created_at;
  return r;
}

std::vector<std::string> ids(const std::vector<types::Agent>& agents) {
  std::vector<std::string> out;
  for (const auto& a : agents) out.push_back(a.id);
  return out;
}

std::vector<std::string> ids(const std::vector<types::Routine>& routines) {
  std::vector<std::string> out;
  for (const auto& r : routines) out.push_back(r.id);
  return out;
}

class StoreRecords : public ::testing::Test {
 protected:
  RawDb raw() { return RawDb(dir / "router.db"); }
  testing::TempDir dir;
  Store store = Store::open(dir / "router.db");
};

TEST_F(StoreRecords, AgentsRoundTripInCreationOrder) {
  types::Agent a2 = agent("a2", "Second", 20);
  a2.tools = {"files", "plugin:p1"};
  a2.model = types::ModelRef{"p1", "m1"};
  store.put_agent(a2);
  store.put_agent(agent("a1", "First", 20));
  store.put_agent(agent("a0", "Zeroth", -5));
  EXPECT_EQ(store.agent("a2"), a2);
  EXPECT_EQ(store.agent("nope"), std::nullopt);
  EXPECT_THAT(ids(store.agents()), ElementsAre("a0", "default", "a1", "a2"));
  EXPECT_EQ(raw().one("SELECT data FROM agents WHERE id = 'a2'"), a2.serialize());
}

TEST_F(StoreRecords, StoringAnAgentAgainKeepsItsFirstCreationTime) {
  store.put_agent(agent("a1", "First", 10));
  store.put_agent(agent("a2", "Second", 20));
  store.put_agent(agent("a1", "Renamed", 30));
  EXPECT_EQ(raw().one("SELECT count(*) || ' ' || created_at FROM agents WHERE id = 'a1'"), "1 10");
  EXPECT_EQ(store.agent("a1")->name, "Renamed");
  EXPECT_EQ(store.agent("a1")->created_at, 30);
  // The list goes by the column, not by the record.
  EXPECT_THAT(ids(store.agents()), ElementsAre("default", "a1", "a2"));
}

TEST_F(StoreRecords, DefaultAgentCannotBeDeleted) {
  store.create_chat("c1", "One", "default");
  store.put_routine(routine("r1", "default", 1));
  EXPECT_EQ(error_of([&] { store.delete_agent("default"); }), "the default agent can't be deleted");
  EXPECT_EQ(store.agents().size(), 1u);
  EXPECT_EQ(store.routines().size(), 1u);
  EXPECT_EQ(raw().one("SELECT agent_id FROM chats"), "default");

  // The refusal is for that exact id only.
  store.put_agent(agent("Default", "Look-alike", 1));
  store.delete_agent("Default");
  EXPECT_EQ(store.agent("Default"), std::nullopt);
}

TEST_F(StoreRecords, DeletingAnAgentUnlinksItsChatsAndRemovesItsRoutines) {
  store.put_agent(agent("a1", "First", 1));
  store.create_chat("c1", "One", "a1");
  store.create_chat("c2", "Two", "a1");
  store.create_chat("c3", "Three", "a2");
  store.put_routine(routine("r1", "a1", 1));
  store.put_routine(routine("r2", "a2", 2));
  store.delete_agent("a1");
  EXPECT_EQ(store.agent("a1"), std::nullopt);
  EXPECT_EQ(raw().one("SELECT group_concat(quote(agent_id), ' ') FROM (SELECT agent_id FROM chats ORDER BY id)"),
            "NULL NULL 'a2'");
  EXPECT_EQ(store.chat_agent_id("c1"), "default");
  EXPECT_THAT(ids(store.routines()), ElementsAre("r2"));
  store.delete_agent("never-there");
}

// The three steps are one write: a failure in the last undoes the first two.
TEST_F(StoreRecords, FailedAgentDeletionChangesNothing) {
  store.put_agent(agent("a1", "First", 1));
  store.create_chat("c1", "One", "a1");
  store.put_routine(routine("r1", "a1", 1));
  raw().exec("CREATE TRIGGER refuse BEFORE DELETE ON agents BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(error_of([&] { store.delete_agent("a1"); }), "refused");
  EXPECT_EQ(store.chat_agent_id("c1"), "a1");
  EXPECT_THAT(ids(store.routines()), ElementsAre("r1"));
  EXPECT_TRUE(store.agent("a1"));
}

TEST_F(StoreRecords, RoutinesByAgentSortedByCreation) {
  store.put_routine(routine("r3", "a1", 30));
  store.put_routine(routine("r1", "a2", 10));
  store.put_routine(routine("r2", "a1", 10));
  EXPECT_THAT(ids(store.routines()), ElementsAre("r1", "r2", "r3"));
  EXPECT_THAT(ids(store.routines("a1")), ElementsAre("r2", "r3"));
  EXPECT_THAT(ids(store.routines("a9")), ElementsAre());

  types::Routine moved = routine("r3", "a2", 30);
  moved.last_run = 99;
  moved.last_status = "ok";
  store.put_routine(moved);
  EXPECT_THAT(ids(store.routines("a2")), ElementsAre("r1", "r3"));
  EXPECT_EQ(store.routine("r3"), moved);
  EXPECT_EQ(raw().one("SELECT agent_id || ' ' || data FROM routines WHERE id = 'r3'"), "a2 " + moved.serialize());

  store.delete_routine("r3");
  store.delete_routine("r3");
  EXPECT_EQ(store.routine("r3"), std::nullopt);
}

// A run records its outcome on the routine as stored now: the rest of the
// record is left as it is, and a routine that is gone is never written back.
TEST_F(StoreRecords, UpdateRoutineChangesOnlyAStoredRoutine) {
  types::Routine edited = routine("r1", "a1", 10);
  edited.name = "Edited meanwhile";
  store.put_routine(edited);
  auto record_run = [](types::Routine& r) {
    r.last_run = 77;
    r.last_status = "ok";
    return true;
  };
  EXPECT_TRUE(store.update_routine("r1", record_run));
  types::Routine expected = edited;
  expected.last_run = 77;
  expected.last_status = "ok";
  EXPECT_EQ(store.routine("r1"), expected);

  EXPECT_FALSE(store.update_routine("r1", [](types::Routine& r) {
    r.name = "not kept";
    return false;
  }));
  EXPECT_EQ(store.routine("r1"), expected);

  store.delete_routine("r1");
  EXPECT_FALSE(store.update_routine("r1", record_run));
  EXPECT_EQ(raw().one("SELECT count(*) FROM routines"), "0");
}

TEST_F(StoreRecords, BadStoredRecordsFailTheirReads) {
  store.put_routine(routine("r1", "a1", 1));
  raw().exec("INSERT INTO agents VALUES ('a1', '{\"id\":\"a1\"}', 1)");
  raw().exec("INSERT INTO routines VALUES ('r2', 'a1', '{\"agent_id\":\"a1\",\"name\":\"n\",\"prompt\":\"p\"}')");
  EXPECT_EQ(error_of([&] { store.agent("a1"); }), "missing field `name` at line 1 column 11");
  EXPECT_EQ(error_of([&] { store.agents(); }), "missing field `name` at line 1 column 11");
  EXPECT_EQ(error_of([&] { store.routines("a1"); }), "missing field `schedule` at line 1 column 41");
}

TEST_F(StoreRecords, KeyValueRecords) {
  EXPECT_EQ(store.get<types::Settings>("settings"), std::nullopt);
  types::Settings settings;
  settings.compress_after_tokens = 1234;
  store.put("settings", settings);
  EXPECT_EQ(store.get<types::Settings>("settings"), settings);
  settings.compress_after_tokens = 99;
  store.put("settings", settings);
  EXPECT_EQ(store.get<types::Settings>("settings"), settings);
  EXPECT_EQ(raw().one("SELECT count(*) FROM kv"), "1");
  EXPECT_EQ(raw().one("SELECT value FROM kv"), settings.serialize());

  // A list record, as the provider and plugin lists are.
  std::vector<types::ModelRef> list{{"p1", "m1"}, {"p2", "m/2"}};
  store.put("models", list);
  EXPECT_EQ(store.get_text("models"), R"([{"provider_id":"p1","model":"m1"},{"provider_id":"p2","model":"m/2"}])");
  EXPECT_EQ(store.get<std::vector<types::ModelRef>>("models"), list);

  // Trailing whitespace reads; anything else after the record fails and
  // leaves the stored value as it was.
  store.put_text("models", R"([{"provider_id":"p1","model":"m1"}])" "\n");
  EXPECT_EQ(store.get<std::vector<types::ModelRef>>("models")->size(), 1u);
  store.put_text("models", R"([{"provider_id":"p1","model":"m1"}] x)");
  EXPECT_EQ(error_of([&] { store.get<std::vector<types::ModelRef>>("models"); }),
            "trailing characters at line 1 column 37");
  EXPECT_EQ(store.get_text("models"), R"([{"provider_id":"p1","model":"m1"}] x)");
}

}  // namespace
}  // namespace halvane::store
