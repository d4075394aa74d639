#include "desktop/shell/commands.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "engine/operations.hpp"
#include "testing/desktop/test_shell.hpp"
#include "testing/link_swapper.hpp"
#include "testing/mcp/scripted_server.hpp"
#include "util/base64.hpp"

namespace halvane::shell {
namespace {

using nlohmann::json;
using test::ShellFixture;

TEST(CommandTable, HoldsTheFortyOneNamesExactly) {
  auto names = command_names();
  ASSERT_EQ(names.size(), 41u);
  std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), 41u);
  for (auto name : names) {
    EXPECT_GE(name.size(), 4u) << name;
    EXPECT_LE(name.size(), 22u) << name;
    EXPECT_TRUE(is_command(name));
  }
  for (const char* other : {"Send", "send ", " send", "sen", "sendx", "plugin:app|version", "openConsole",
                            "newChat", ""})
    EXPECT_FALSE(is_command(other)) << other;
}

TEST(CommandTable, AnUnknownNameIsNotTaken) {
  ShellFixture f;
  bool replied = false;
  Call c;
  c.name = "New_chat";
  c.reply = [&](Answer) { replied = true; };
  EXPECT_FALSE(dispatch(f.state, std::move(c)));
  EXPECT_FALSE(replied);
}

TEST(CommandTable, DispatchAnswersLaterThroughTheReply) {
  ShellFixture f;
  std::promise<Answer> answered;
  Call c;
  c.name = "chats";
  c.reply = [&](Answer a) { answered.set_value(std::move(a)); };
  ASSERT_TRUE(dispatch(f.state, std::move(c)));
  Answer a = answered.get_future().get();
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(a.value.is_array());
}

struct ArgumentCase {
  const char* command;
  const char* args;
  const char* error;
};

TEST(CommandArguments, ErrorsNameTheCommandAndTheKey) {
  ShellFixture f;
  const ArgumentCase cases[] = {
      {"messages", R"({})", "command `messages`: missing argument `chatId`"},
      {"messages", R"({"chat_id": "c1"})", "command `messages`: missing argument `chatId`"},
      {"messages", R"({"chatId": 5})", "command `messages`: argument `chatId`: invalid type: integer `5`, expected a string"},
      {"messages", R"({"chatId": null})", "command `messages`: argument `chatId`: invalid type: null, expected a string"},
      {"rename_chat", R"({"chatId": "c1"})", "command `rename_chat`: missing argument `title`"},
      {"cancel_stream", R"({"streamId": -1})",
       "command `cancel_stream`: argument `streamId`: invalid value: integer `-1`, expected u32"},
      {"cancel_stream", R"({"streamId": 4294967296})",
       "command `cancel_stream`: argument `streamId`: invalid value: integer `4294967296`, expected u32"},
      {"cancel_stream", R"({"streamId": "1"})",
       "command `cancel_stream`: argument `streamId`: invalid type: string \"1\", expected u32"},
      {"approve", R"({"callId": "k", "decision": "maybe"})",
       "command `approve`: argument `decision`: unknown variant `maybe`, expected one of `allow`, `always`, `deny`"},
      {"approve", R"({"decision": "allow"})", "command `approve`: missing argument `callId`"},
      {"set_chat_approval", R"({"chatId": "c", "mode": "never"})",
       "command `set_chat_approval`: argument `mode`: unknown variant `never`, expected one of `ask_all`, "
       "`ask_changes`, `ask_critical`, `auto`"},
      {"save_agent", R"({"agent": {}})", "command `save_agent`: argument `agent`: missing field `name`"},
      {"save_plugin", R"({"plugin": {"name": "x"}})",
       "command `save_plugin`: argument `plugin`: missing field `command`"},
      {"save_routine", R"({"routine": {"agent_id": "default"}})",
       "command `save_routine`: argument `routine`: missing field `name`"},
      {"set_search_key", R"({"provider": "google", "key": null})",
       "command `set_search_key`: argument `provider`: unknown variant `google`, expected one of `auto`, "
       "`ollama`, `tavily`, `brave`, `searxng`"},
      {"set_search_key", R"({"key": "k"})", "command `set_search_key`: missing argument `provider`"},
      {"send", R"({"streamId": 1, "chatId": "c", "content": "hi", "images": [], "files": []})",
       "command `send`: missing argument `onEvent`"},
      {"send", R"({"streamId": 1, "chatId": "c", "content": "hi", "images": [], "files": [], "onEvent": 3})",
       "command `send`: argument `onEvent`: invalid type: integer `3`, expected an event channel"},
      {"send", R"({"streamId": 1, "chatId": "c", "content": "hi", "images": "x", "files": []})",
       "command `send`: argument `images`: invalid type: string \"x\", expected a sequence"},
      {"send", R"({"streamId": 1, "chatId": "c", "content": "hi", "images": [], "files": [{"name": "a"}]})",
       "command `send`: argument `files`: missing field `data`"},
      {"rerun", R"({"streamId": 1, "chatId": "c"})", "command `rerun`: missing argument `model`"},
      {"workspace_file", R"({"agentId": "default"})", "command `workspace_file`: missing argument `path`"},
      {"orvix_link_deployment", R"({"deploymentId": "d"})",
       "command `orvix_link_deployment`: missing argument `apiKey`"},
      {"orvix_open_console", R"({})", "command `orvix_open_console`: missing argument `path`"},
      {"add_provider", R"({})", "command `add_provider`: missing argument `cfg`"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.error(c.command, json::parse(c.args)), c.error) << c.command << c.args;
}

TEST(CommandArguments, AnArgumentErrorChangesNothing) {
  ShellFixture f;
  f.error("save_agent", {{"agent", {{"name", 5}}}});
  f.error("set_chat_approval", {{"chatId", "c"}, {"mode", "never"}});
  EXPECT_EQ(f.ok("agents").size(), 1u);
}

TEST(CommandResults, ApproveReachesTheEngine) {
  ShellFixture f;
  EXPECT_EQ(f.error("approve", {{"callId", "nobody-waits"}, {"decision", "allow"}}),
            "this approval is no longer pending");
}

TEST(CommandResults, CommandsWithoutAResultAnswerNull) {
  ShellFixture f;
  std::string chat = f.ok("new_chat").get<std::string>();
  for (auto [name, args] : std::vector<std::pair<std::string, json>>{
           {"rename_chat", {{"chatId", chat}, {"title", "  "}}},
           {"set_chat_approval", {{"chatId", chat}, {"mode", "auto"}}},
           {"set_chat_approval", {{"chatId", chat}, {"mode", nullptr}}},
           {"cancel_stream", {{"streamId", 7}}},
           {"delete_chat", {{"chatId", "nothing"}}},
           {"delete_agent", {{"id", "nobody"}}},
           {"delete_routine", {{"id", "r0"}}},
           {"update_settings", {{"settings", json::object()}}},
           {"orvix_login_cancel", json::object()},
           {"delete_chat", {{"chatId", chat}}},
       }) {
    Answer a = f.call(name, args);
    ASSERT_TRUE(a.ok) << name << ": " << a.error;
    EXPECT_TRUE(a.value.is_null()) << name << ": " << a.value.dump();
  }
}

TEST(ChatCommands, NewChatWithoutAgentBelongsToTheDefaultAgent) {
  ShellFixture f;
  std::string a = f.ok("new_chat").get<std::string>();
  f.clock->advance(std::chrono::nanoseconds(1));
  std::string b = f.ok("new_chat", {{"agentId", nullptr}}).get<std::string>();
  EXPECT_NE(a, b);
  EXPECT_EQ(a[0], 'c');
  auto chats = f.ok("chats");
  ASSERT_EQ(chats.size(), 2u);
  for (const auto& c : chats) {
    EXPECT_EQ(c["agent_id"], "default");
    EXPECT_EQ(c["title"], "New task");
  }
  EXPECT_EQ(f.error("new_chat", {{"agentId", "ghost"}}), "unknown agent ghost");
  EXPECT_EQ(f.error("new_chat", {{"agentId", ""}}), "unknown agent ");
  EXPECT_EQ(f.ok("chats").size(), 2u);
}

TEST(ChatCommands, SameNanosecondGivesTheStoresError) {
  ShellFixture f;
  f.ok("new_chat");
  EXPECT_FALSE(f.error("new_chat").empty());
  EXPECT_EQ(f.ok("chats").size(), 1u);
}

TEST(ChatCommands, RenameKeepsTheTitleAsSentAndApprovalClears) {
  ShellFixture f;
  std::string chat = f.ok("new_chat").get<std::string>();
  f.ok("rename_chat", {{"chatId", chat}, {"title", "  "}});
  f.ok("set_chat_approval", {{"chatId", chat}, {"mode", "ask_all"}});
  auto chats = f.ok("chats");
  EXPECT_EQ(chats[0]["title"], "  ");
  EXPECT_EQ(chats[0]["approval_mode"], "ask_all");
  f.ok("set_chat_approval", {{"chatId", chat}});
  EXPECT_TRUE(f.ok("chats")[0]["approval_mode"].is_null());
  f.ok("delete_chat", {{"chatId", chat}});
  EXPECT_EQ(f.ok("messages", {{"chatId", chat}}), nlohmann::ordered_json::array());
  EXPECT_EQ(f.ok("chunks", {{"chatId", chat}}), nlohmann::ordered_json::array());
}

TEST(ChatCommands, PreviewWithoutModelsFails) {
  ShellFixture f;
  EXPECT_EQ(f.error("preview_route", {{"text", "hello"}}),
            "No enabled model can handle this request. Check Connections.");
}

TEST(AgentCommands, SaveSettlesIdWorkspaceAndTools) {
  ShellFixture f;
  EXPECT_EQ(f.error("save_agent", {{"agent", {{"name", " \t "}}}}), "an agent needs a name");
  auto ada = f.ok("save_agent", {{"agent", {{"name", " Ada "}, {"tools", {"web", "web", "files", "web"}}}}});
  EXPECT_EQ(ada["name"], " Ada ");
  EXPECT_EQ(std::string(ada["id"]).substr(0, 1), "a");
  EXPECT_EQ(ada["workspace"], (f.dir / "Agents" / "ada").string());
  EXPECT_EQ(ada["tools"], json::parse(R"(["web","files","web"])"));
  auto again = ada;
  again["created_at"] = 5;
  EXPECT_EQ(f.ok("save_agent", {{"agent", again}})["created_at"], ada["created_at"]);
  auto fresh = f.ok("save_agent", {{"agent", {{"id", "x1"}, {"name", "!!!"}, {"workspace", "~/notes"}}}});
  EXPECT_EQ(fresh["created_at"], 0);
  EXPECT_EQ(fresh["workspace"], "~/notes");
  auto unnamed = f.ok("save_agent", {{"agent", {{"id", "x2"}, {"name", "!!!"}, {"workspace", "  "}}}});
  EXPECT_EQ(unnamed["workspace"], (f.dir / "Agents" / "x2").string());
  EXPECT_EQ(f.error("delete_agent", {{"id", "default"}}), "the default agent can't be deleted");
}

TEST(AgentCommands, WorkspaceFilesStayInsideTheWorkspace) {
  ShellFixture f;
  auto folder = f.state->engine.workspace_of(types::Agent::deserialize(f.ok("agents")[0]));
  EXPECT_EQ(f.error("workspace_file", {{"agentId", "nobody"}, {"path", "a"}}), "unknown agent");
  // The folder is created by the first resolution.
  std::string reading = f.error("workspace_file", {{"agentId", "default"}, {"path", ""}});
  EXPECT_EQ(reading.rfind("reading : ", 0), 0u) << reading;
  std::filesystem::path ws = std::filesystem::canonical(folder);
  { std::ofstream(ws / "empty.txt"); }
  { std::ofstream(ws / "a.bin", std::ios::binary) << std::string("hi\0there", 8); }
  auto empty = f.ok("workspace_file", {{"agentId", "default"}, {"path", "empty.txt"}});
  EXPECT_EQ(empty.dump(), R"({"name":"empty.txt","data":""})");
  auto bin = f.ok("workspace_file", {{"agentId", "default"}, {"path", (ws / "a.bin").string()}});
  EXPECT_EQ(bin["data"], "aGkAdGhlcmU=");
  std::string outside = ws.string() + "). Ask the user to change the agent's workspace folder if you need it.";
  EXPECT_EQ(f.error("workspace_file", {{"agentId", "default"}, {"path", "../x"}}),
            "../x is outside this agent's workspace (" + outside);
  EXPECT_EQ(f.error("open_workspace_file", {{"agentId", "default"}, {"path", "../x"}}),
            "../x is outside this agent's workspace (" + outside);
  EXPECT_EQ(f.error("open_workspace_file", {{"agentId", "default"}, {"path", "missing.txt"}}),
            (ws / "missing.txt").string() + " doesn't exist");
  EXPECT_TRUE(f.ok("open_workspace_file", {{"agentId", "default"}, {"path", "."}}).is_null());
  f.opened->error = "no handler";
  EXPECT_EQ(f.error("open_workspace_file", {{"agentId", "default"}, {"path", "a.bin"}}),
            "couldn't open " + (ws / "a.bin").string() + ": no handler");
  f.opened->error.reset();
  ASSERT_EQ(f.opened->opened.size(), 1u);
  EXPECT_EQ(f.opened->opened[0], ws.string());
}

// A workspace setting that passes through a link (/home linked to
// /var/home): absolute paths in that spelling name files inside.
TEST(AgentCommands, WorkspaceFilesTakeTheConfiguredSpellingOfALinkedWorkspace) {
  ShellFixture f;
  const std::filesystem::path base = std::filesystem::canonical(f.dir.path());
  std::filesystem::create_directories(base / "real" / "lws");
  std::filesystem::create_directory_symlink(base / "real", base / "link");
  const std::filesystem::path configured = base / "link" / "lws";
  { std::ofstream(base / "real" / "lws" / "a.txt") << "hi"; }
  f.ok("save_agent", {{"agent", {{"id", "lk"}, {"name", "Linked"}, {"workspace", configured.string()}}}});
  auto file = f.ok("workspace_file", {{"agentId", "lk"}, {"path", (configured / "a.txt").string()}});
  EXPECT_EQ(file.dump(), R"({"name":"a.txt","data":"aGk="})");
  EXPECT_TRUE(f.ok("open_workspace_file", {{"agentId", "lk"}, {"path", (configured / "a.txt").string()}}).is_null());
  ASSERT_EQ(f.opened->opened.size(), 1u);
  EXPECT_EQ(f.opened->opened[0], (base / "real" / "lws" / "a.txt").string());
  const std::string beside = (base / "link" / "a.txt").string();
  EXPECT_EQ(f.error("workspace_file", {{"agentId", "lk"}, {"path", beside}}),
            beside + " is outside this agent's workspace (" + (base / "real" / "lws").string() +
                "). Ask the user to change the agent's workspace folder if you need it.");
}

// A thread keeps exchanging a folder of the workspace, and a file in it, for
// links to the outside while the UI reads and opens the file: no answer
// holds the outside file, and the opener is handed only the path that was
// checked. (What the opener later opens by that name it opens itself.)
TEST(AgentCommands, WorkspaceFilesSwappedForLinksAreNeverFollowed) {
  namespace fs = std::filesystem;
  ShellFixture f;
  f.error("workspace_file", {{"agentId", "default"}, {"path", "."}});  // creates the folder
  const fs::path ws = fs::canonical(f.state->engine.workspace_of(types::Agent::deserialize(f.ok("agents")[0])));
  const fs::path outside = ws.parent_path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(ws / "sub");
  { std::ofstream(ws / "sub" / "f.txt") << "inside"; }
  { std::ofstream(outside / "f.txt") << "SECRET"; }
  std::atomic<int> other_paths{0};
  f.state->opener = [&](const std::string& target) -> std::optional<std::string> {
    if (target != (ws / "sub" / "f.txt").string()) ++other_paths;
    return std::nullopt;
  };

  halvane::testing::LinkSwapper swapper(ws / "sub", outside, "f.txt");
  int read_outside = 0, read_inside = 0, opened = 0;
  // Many requests, many swaps and many answers, however fast either side
  // goes (a request that meets a link fails at once).
  for (int i = 0; (i < 400 || swapper.swaps() < 100 || read_inside < 20 || opened < 20) && i < 100000; ++i) {
    Answer read = f.call("workspace_file", {{"agentId", "default"}, {"path", "sub/f.txt"}});
    if (read.ok) {
      const std::string bytes = base64::decode(read.value["data"].get<std::string>());
      ++(bytes == "SECRET" ? read_outside : read_inside);
    }
    if (f.call("open_workspace_file", {{"agentId", "default"}, {"path", "sub/f.txt"}}).ok) ++opened;
  }
  swapper.stop();
  EXPECT_EQ(read_outside, 0);
  EXPECT_EQ(other_paths.load(), 0);
  EXPECT_GE(read_inside, 20);
  EXPECT_GE(opened, 20);
}

TEST(CloudCommands, ConsolePathsAreChecked) {
  ShellFixture f;
  engine::test::EnvVar console("ORVIX_CONSOLE_URL", "https://console.example");
  for (const char* bad : {"", "page", "//evil.example/x"})
    EXPECT_EQ(f.error("orvix_open_console", {{"path", bad}}), "not a console path") << bad;
  f.ok("orvix_open_console", {{"path", "/"}});
  f.ok("orvix_open_console", {{"path", "/billing?tab=2"}});
  ASSERT_EQ(f.opened->opened.size(), 2u);
  EXPECT_EQ(f.opened->opened[1], "https://console.example/billing?tab=2");
  f.opened->error = "no browser";
  EXPECT_EQ(f.error("orvix_open_console", {{"path", "/"}}), "no browser");
  EXPECT_EQ(f.error("orvix_select_workspace", {{"workspaceId", "w"}}), "not one of this account's workspaces");
  EXPECT_EQ(f.error("orvix_link_deployment", {{"deploymentId", "d"}, {"apiKey", "   "}}),
            "Paste the deployment's API key.");
  EXPECT_EQ(f.error("orvix_deployments"), "Sign in to Orvix first.");
  EXPECT_EQ(f.ok("orvix_account")["signed_in"], false);
}

TEST(SettingsCommands, UpdateReplacesTheWholeRecord) {
  ShellFixture f;
  f.ok("update_settings", {{"settings", {{"prefer_local", false}, {"unknown", 1}}}});
  EXPECT_EQ(f.ok("get_settings")["prefer_local"], false);
  f.ok("update_settings", {{"settings", json::object()}});
  auto s = f.ok("get_settings");
  EXPECT_EQ(s["prefer_local"], true);
  EXPECT_EQ(s["approval_mode"], "ask_changes");
  EXPECT_FALSE(s.contains("unknown"));
  EXPECT_EQ(f.stored("settings"), s.dump());
}

TEST(SettingsCommands, SearchKeysAreTrimmedAndShownInMeta) {
  ShellFixture f;
  f.ok("set_search_key", {{"provider", "tavily"}, {"key", "  tk  "}});
  f.ok("set_search_key", {{"provider", "brave"}, {"key", "bk"}});
  EXPECT_EQ(f.secrets->entries().at("search:tavily"), "tk");
  f.ok("update_settings", {{"settings", {{"search_provider", "brave"}}}});
  auto meta = f.ok("meta");
  std::vector<std::string> keys;
  for (auto& [k, v] : meta.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"classifiers", "openai_presets", "search_chain", "search_keys",
                                            "workspaces_root"}));
  EXPECT_EQ(meta["classifiers"], nlohmann::ordered_json::array());
  EXPECT_EQ(meta["search_keys"], json::parse(R"(["tavily","brave"])"));
  EXPECT_EQ(meta["search_chain"], json::parse(R"(["Brave Search","Tavily","DuckDuckGo","Wikipedia"])"));
  EXPECT_EQ(meta["openai_presets"].size(), 7u);
  EXPECT_EQ(meta["openai_presets"][0].begin().key(), "base_url");
  EXPECT_EQ(meta["workspaces_root"], (f.dir / "Agents").string());
  for (const char* blank : {"   ", ""}) {
    f.ok("set_search_key", {{"provider", "tavily"}, {"key", "tk"}});
    f.ok("set_search_key", {{"provider", "tavily"}, {"key", blank}});
    EXPECT_EQ(f.secrets->entries().count("search:tavily"), 0u);
  }
  f.ok("set_search_key", {{"provider", "brave"}, {"key", nullptr}});
  EXPECT_EQ(f.ok("meta")["search_chain"], json::parse(R"(["DuckDuckGo","Wikipedia"])"));
}

TEST(PluginCommands, EnvironmentValuesLiveOnlyInTheSecretStore) {
  ShellFixture f;
  EXPECT_EQ(f.ok("plugins"), nlohmann::ordered_json::array());
  EXPECT_EQ(f.error("save_plugin", {{"plugin", {{"name", "  "}, {"command", "x"}}}}),
            "a plugin needs a name and a command");
  auto saved = f.ok("save_plugin",
                    {{"plugin", {{"id", ""}, {"name", "My GitHub Server"}, {"command", "gh-mcp"}, {"env", {{"TOKEN", "t1"}}}}}});
  EXPECT_EQ(saved.dump(),
            R"({"id":"my_github_server","name":"My GitHub Server","command":"gh-mcp","args":[],"env":{"TOKEN":""},"enabled":true})");
  EXPECT_EQ(f.secrets->entries().at("plugin:my_github_server"), R"({"TOKEN":"t1"})");
  EXPECT_EQ(f.stored("plugins"), "[" + saved.dump() + "]");
  f.ok("save_plugin", {{"plugin", saved}});
  EXPECT_EQ(f.secrets->entries().at("plugin:my_github_server"), R"({"TOKEN":"t1"})");
  saved["env"] = json::object();
  f.ok("save_plugin", {{"plugin", saved}});
  EXPECT_EQ(f.secrets->entries().count("plugin:my_github_server"), 0u);
  EXPECT_EQ(f.ok("save_plugin", {{"plugin", {{"id", " x "}, {"name", "?!"}, {"command", "c"}}}})["id"], " x ");
  EXPECT_EQ(f.ok("save_plugin", {{"plugin", {{"id", "  "}, {"name", "?!"}, {"command", "c"}}}})["id"], "plugin");
  EXPECT_EQ(f.ok("plugins").size(), 3u);
  f.ok("delete_plugin", {{"id", "my_github_server"}});
  f.ok("delete_plugin", {{"id", "nothing"}});
  EXPECT_EQ(f.ok("plugins").size(), 2u);
}

TEST(PluginCommands, TestStartsTheServerWithItsSecretsAndListsItsTools) {
  ShellFixture f;
  // The server starts only when the stored secret reached its environment.
  auto [program, args] = halvane::testing::scripted_server(
      {{"tools", json::array({{{"name", "search"}, {"description", "s"}, {"inputSchema", {{"type", "object"}}}}})}});
  json plugin = {{"name", "CRM"},
                 {"command", "sh"},
                 {"args", json::array({"-c", R"(test "$CRM_TOKEN" = s3cret && exec "$0" "$@")", program, args[0], args[1]})},
                 {"env", {{"CRM_TOKEN", "s3cret"}}}};
  std::string id = f.ok("save_plugin", {{"plugin", plugin}})["id"];
  auto tools = f.ok("test_plugin", {{"id", id}});
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["name"], "crm__search");

  plugin["id"] = id;
  plugin["enabled"] = false;
  f.ok("save_plugin", {{"plugin", plugin}});
  EXPECT_EQ(f.error("test_plugin", {{"id", id}}), "plugin not found or switched off");
  EXPECT_EQ(f.error("test_plugin", {{"id", "nothing"}}), "plugin not found or switched off");
}

TEST(RoutineCommands, SaveListAndRun) {
  ShellFixture f;
  engine::Engine e = f.state->engine;
  auto saved = f.ok("save_routine", {{"routine",
                                      {{"agent_id", "default"},
                                       {"name", "Morning"},
                                       {"prompt", "news"},
                                       {"schedule", {{"kind", "daily"}, {"time", "08:00"}}}}}});
  EXPECT_FALSE(saved["next_run"].is_null());
  EXPECT_EQ(f.ok("routines", {{"agentId", "default"}}).size(), 1u);
  EXPECT_EQ(f.ok("routines", {{"agentId", "other"}}).size(), 0u);
  EXPECT_EQ(f.error("run_routine", {{"id", "r-none"}}), "unknown routine");
  std::string chat = f.ok("run_routine", {{"id", saved["id"]}}).get<std::string>();
  halvane::testing::run([e] { return e.routine_runs_finished(); });
  EXPECT_EQ(f.ok("routines")[0]["chat_id"], chat);
  auto chats = f.ok("chats");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0]["title"], "Morning");
  f.clock->advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(f.ok("run_routine", {{"id", saved["id"]}}).get<std::string>(), chat);
  halvane::testing::run([e] { return e.routine_runs_finished(); });
  EXPECT_EQ(f.ok("chats").size(), 1u);
}

// Wired to the engine's own run and turn: with no model connected, the turn's
// own refusal is what the routine records.
TEST(RoutineCommands, RunReachesTheEngine) {
  ShellFixture f;
  auto saved = f.ok("save_routine", {{"routine",
                                      {{"agent_id", "default"},
                                       {"name", "Morning"},
                                       {"prompt", "news"},
                                       {"schedule", {{"kind", "interval"}, {"minutes", 15}}}}}});
  std::string chat = f.ok("run_routine", {{"id", saved["id"]}}).get<std::string>();
  engine::Engine e = f.state->engine;
  halvane::testing::run([e] { return e.routine_runs_finished(); });
  auto listed = f.ok("routines");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["chat_id"], chat);
  EXPECT_EQ(listed[0]["last_status"], "No enabled model can handle this request. Check Connections.");
}

}  // namespace
}  // namespace halvane::shell
