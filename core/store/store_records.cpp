// Agents, routines and the JSON records by key.
#include <algorithm>

#include "store/codec.hpp"
#include "store/store.hpp"
#include "util/error.hpp"

namespace halvane::store {

std::optional<types::Agent> Store::agent(std::string_view id) {
  auto q = db_.query("SELECT data FROM agents WHERE id = ?1");
  q.bind(1, id);
  if (!q.step()) return std::nullopt;
  return codec::read_agent(q.text(0));
}

std::vector<types::Agent> Store::agents() {
  auto q = db_.query("SELECT data FROM agents ORDER BY created_at, id");
  std::vector<types::Agent> list;
  while (q.step()) list.push_back(codec::read_agent(q.text(0)));
  return list;
}

void Store::put_agent(const types::Agent& agent) {
  // The row keeps the creation time it was first stored with.
  auto q = db_.query(
      "INSERT INTO agents (id, data, created_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (id) DO UPDATE SET data = excluded.data");
  q.bind(1, agent.id).bind(2, codec::agent_json(agent)).bind(3, agent.created_at);
  q.run();
}

void Store::delete_agent(std::string_view id) {
  if (id == "default") throw Error("the default agent can't be deleted");
  // The chats fall back to the default agent, the routines go with the
  // agent; all of it or none.
  sqlite::Transaction transaction(db_);
  {
    auto q = db_.query("UPDATE chats SET agent_id = NULL WHERE agent_id = ?1");
    q.bind(1, id);
    q.run();
  }
  {
    auto q = db_.query("DELETE FROM routines WHERE agent_id = ?1");
    q.bind(1, id);
    q.run();
  }
  {
    auto q = db_.query("DELETE FROM agents WHERE id = ?1");
    q.bind(1, id);
    q.run();
  }
  transaction.commit();
}

std::optional<types::Routine> Store::routine(std::string_view id) {
  auto q = db_.query("SELECT data FROM routines WHERE id = ?1");
  q.bind(1, id);
  if (!q.step()) return std::nullopt;
  return codec::read_routine(q.text(0));
}

std::vector<types::Routine> Store::routines(const std::optional<std::string>& agent_id) {
  // A NULL agent id selects every routine.
  auto q = db_.query("SELECT data FROM routines WHERE ?1 IS NULL OR agent_id = ?1");
  q.bind(1, agent_id);
  std::vector<types::Routine> list;
  while (q.step()) list.push_back(codec::read_routine(q.text(0)));
  std::stable_sort(list.begin(), list.end(),
                   [](const types::Routine& a, const types::Routine& b) { return a.created_at < b.created_at; });
  return list;
}

void Store::put_routine(const types::Routine& routine) {
  auto q = db_.query(
      "INSERT INTO routines (id, agent_id, data) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (id) DO UPDATE SET agent_id = excluded.agent_id, data = excluded.data");
  q.bind(1, routine.id).bind(2, routine.agent_id).bind(3, codec::routine_json(routine));
  q.run();
}

bool Store::update_routine(std::string_view id, const std::function<bool(types::Routine&)>& change) {
  sqlite::Transaction transaction(db_);
  std::optional<types::Routine> routine = this->routine(id);
  if (!routine || !change(*routine)) return false;
  // An update, never an insert: the row must still be there.
  auto q = db_.query("UPDATE routines SET agent_id = ?2, data = ?3 WHERE id = ?1");
  q.bind(1, id).bind(2, routine->agent_id).bind(3, codec::routine_json(*routine));
  q.run();
  transaction.commit();
  return true;
}

void Store::delete_routine(std::string_view id) {
  auto q = db_.query("DELETE FROM routines WHERE id = ?1");
  q.bind(1, id);
  q.run();
}

std::optional<std::string> Store::get_text(std::string_view key) {
  auto q = db_.query("SELECT value FROM kv WHERE key = ?1");
  q.bind(1, key);
  if (!q.step()) return std::nullopt;
  return q.text(0);
}

void Store::put_text(std::string_view key, std::string_view json) {
  auto q = db_.query(
      "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  q.bind(1, key).bind(2, json);
  q.run();
}

void Store::ensure_default_agent() {
  std::optional<std::string> data;
  {
    auto q = db_.query("SELECT data FROM agents WHERE id = ?1");
    q.bind(1, "default");
    if (q.step()) data = q.text(0);
  }
  types::Agent builtin = types::Agent::default_agent();
  if (!data) {
    put_agent(builtin);
    return;
  }
  // Agents stored before tool groups existed get the default groups; a list
  // the user emptied stays empty.
  if (codec::has_tools_key(*data)) return;
  types::Agent stored = codec::read_agent(*data);
  stored.tools = builtin.tools;
  put_agent(stored);
}

}  // namespace halvane::store
