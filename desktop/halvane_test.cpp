// The halvane program itself, under a private X server: it starts, the
// React page loads from the embedded assets, a message typed into the page
// goes through the bridge to the engine and a fake OpenAI-compatible
// service, its reply streams back into the page and is stored, and a second
// start hands over to the first. The test drives the page through the
// program's probe socket and waits only on what the program reports.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/store.hpp"
#include "testing/desktop/test_xvfb.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_openai.hpp"
#include "testing/python.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace halvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Resolves once `ready()` holds, re-checking whenever the document changes.
constexpr const char* until_js = R"(
  const until = (ready) => new Promise((resolve) => {
    const v = ready();
    if (v) return resolve(v);
    const watch = new MutationObserver(() => { const w = ready(); if (w) { watch.disconnect(); resolve(w); } });
    watch.observe(document, {subtree: true, childList: true, characterData: true, attributes: true});
  });
  const bridge = window.__HALVANE_BRIDGE__;
)";

// One run of the program on the test's folders.
class Program {
 public:
  Program(const std::vector<std::string>& env, const fs::path& log, bool probe) {
    int pair[2] = {-1, -1};
    if (probe && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      throw std::runtime_error("socketpair failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (probe) posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
    std::vector<std::string> strings = env;
    if (probe) strings.push_back("HALVANE_PROBE_FD=3");
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = HALVANE_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (probe) close(pair[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
    fd_ = pair[0];
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // The exit status once the program has ended.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Reads until the probe reports the event (one seen earlier counts once).
  void wait_event(const std::string& name) {
    for (auto it = events_.begin(); it != events_.end(); ++it)
      if (*it == name) {
        events_.erase(it);
        return;
      }
    for (;;) {
      json line = next_line();
      if (line.value("event", "") == name) return;
      if (line.contains("event")) events_.push_back(line["event"]);
    }
  }
  void forget_events() { events_.clear(); }

  // Runs `body` as an async function in the page; its result, or throws
  // with the script's error.
  json js(const std::string& body) { return request({{"js", std::string(until_js) + body}}); }
  void close_window() { request({{"close", true}}); }

 private:
  json request(json m) {
    m["id"] = ++next_id_;
    std::string line = m.dump() + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("the probe is gone");
    for (;;) {
      json answer = next_line();
      if (answer.contains("event")) {
        events_.push_back(answer["event"]);
        continue;
      }
      if (answer.value("id", 0) != next_id_) continue;
      if (answer.contains("error")) throw std::runtime_error(answer["error"].get<std::string>());
      return answer["ok"];
    }
  }

  // A deadline only a hung program reaches; nothing is timed by it.
  json next_line() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        json line = json::parse(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("the program stopped answering");
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the program closed its probe");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
  std::vector<std::string> events_;
  int next_id_ = 0;
};

class Halvane : public ::testing::Test {
 protected:
  framework::test::Xvfb display;
  halvane::testing::TempDir home{"halvane-app"};
  halvane::testing::FakeHttpServer model;

  void SetUp() override {
    fs::create_directories(home / "bin");
    model.on("GET", "/v1/models", halvane::testing::openai::model_list({"fake-model"}));
    model.on("POST", "/v1/chat/completions",
             halvane::testing::openai::stream({halvane::testing::openai::content("Pong from "),
                                               halvane::testing::openai::content("the fake model"),
                                               halvane::testing::openai::usage(5, 2),
                                               halvane::testing::openai::done()}));
  }

  fs::path data() const { return home / "data" / "dev.halvane.Halvane"; }
  fs::path log() const { return home / "stderr.log"; }

  // The test's environment with folders of its own (the agents' workspaces
  // go under HOME), and nothing on PATH for the first start to detect.
  std::vector<std::string> env() const {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      for (const char* drop :
           {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=", "PATH=", "HALVANE_PROBE_FD="})
        if (v.starts_with(drop)) v.clear();
      if (!v.empty()) out.push_back(v);
    }
    out.push_back("HOME=" + home.path().string());
    out.push_back("XDG_DATA_HOME=" + (home / "data").string());
    out.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    out.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    out.push_back("PATH=" + (home / "bin").string());
    return out;
  }

  // Waits for the React page to show the default agent.
  void wait_for_page(Program& p) {
    p.wait_event("loaded");
    json shown = p.js(R"(
      await until(() => [...document.querySelectorAll('button')].some((b) => b.textContent.includes('Assistant')));
      return document.title;)");
    ASSERT_EQ(shown, "Halvane") << read_file(log());
  }
};

TEST_F(Halvane, ShowsThePageAndStreamsAReplyFromTheModelIntoIt) {
  Program p(env(), log(), true);
  wait_for_page(p);

  // A round trip through the bridge: the default agent, then the connection.
  json agents = p.js("return await bridge.invoke('agents', {});");
  ASSERT_TRUE(agents.is_array()) << agents;
  EXPECT_EQ(agents[0]["id"], "default");
  json cfg = {{"kind", "open_ai_compat"}, {"id", "fake"}, {"label", "Fake"}, {"base_url", model.url() + "/v1"},
              {"api_key", nullptr}};
  EXPECT_TRUE(p.js("return await bridge.invoke('add_provider', " + json{{"cfg", cfg}}.dump() + ");").is_null());
  EXPECT_EQ(p.js("return await bridge.invoke('no_such_command', {}).catch((e) => 'refused: ' + e);"),
            "refused: unknown command no_such_command");

  // The page loads again with the connection in place.
  p.forget_events();
  p.js("setTimeout(() => location.reload()); return true;");
  wait_for_page(p);

  json reply = p.js(R"(
    const box = await until(() => document.querySelector('textarea'));
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, 'ping from the test');
    box.dispatchEvent(new Event('input', {bubbles: true}));
    box.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
    // The reply is in once it shows and its stream has ended: "done" comes
    // after the turn is stored, and only then does Stop give way to Send.
    const stop = () => [...document.querySelectorAll('button')].some((b) => b.getAttribute('aria-label') === 'Stop');
    await until(() => document.body.textContent.includes('Pong from the fake model') && !stop());
    return document.body.textContent.includes('ping from the test');)");
  EXPECT_EQ(reply, true) << read_file(log());

  // Closing the window ends the program cleanly, with the turn stored.
  p.close_window();
  EXPECT_EQ(p.wait(), 0) << read_file(log());
  store::Store db = store::Store::open(data() / "router.db");
  std::vector<store::ChatSummary> chats = db.chats();
  ASSERT_EQ(chats.size(), 1u);
  std::vector<store::StoredMessage> messages = db.messages(chats[0].id);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].content, "ping from the test");
  EXPECT_EQ(messages[1].content, "Pong from the fake model");
}

// A German user's desktop: GTK takes the decimal comma from LANG, yet the
// workbook a chat turn writes holds its numbers with a full stop, so
// openpyxl reads back what the model asked for, and the values the model is
// told are the ones it would be told in the C locale.
class GermanLocaleHalvane : public Halvane {
 protected:
  std::vector<std::string> german_env() const {
    std::vector<std::string> out;
    for (const std::string& v : env())
      if (!v.starts_with("LANG=") && !v.starts_with("LANGUAGE=") && !v.starts_with("LC_")) out.push_back(v);
    out.push_back("LANG=de_DE.UTF-8");
    return out;
  }
};

TEST_F(GermanLocaleHalvane, AWorkbookWrittenInAChatTurnKeepsItsNumbers) {
  namespace openai = halvane::testing::openai;
  const std::string book = R"js({"path": "numbers", "sheets": [{"name": "Sums",
    "columns": [{"width": 10.7}, {}, {"format": "currency"}],
    "rows": [["Amount", 1234.5, "=B1*2", "=B1/3", 0.25]]}]})js";
  // The first request gets the tool call; the one that carries its result,
  // the closing text.
  model.on("POST", "/v1/chat/completions", [book](const halvane::testing::RecordedRequest& r) {
    if (r.body.find(R"("role":"tool")") == std::string::npos)
      return openai::stream({openai::tool_fragment(0, "call_x", "create_spreadsheet", book), openai::done()});
    return openai::stream({openai::content("The workbook is ready."), openai::done()});
  });
  Program p(german_env(), log(), true);
  wait_for_page(p);
  json cfg = {{"kind", "open_ai_compat"}, {"id", "fake"}, {"label", "Fake"}, {"base_url", model.url() + "/v1"},
              {"api_key", nullptr}};
  p.js("return await bridge.invoke('add_provider', " + json{{"cfg", cfg}}.dump() + ");");
  // The agent gets the office tools, and the spreadsheet runs without asking,
  // so the turn needs no click on an approval.
  p.js(R"(
    const [agent] = await bridge.invoke('agents', {});
    agent.tools = [...agent.tools, 'office'];
    agent.auto_approve = ['create_spreadsheet'];
    return await bridge.invoke('save_agent', {agent});)");
  p.forget_events();
  p.js("setTimeout(() => location.reload()); return true;");
  wait_for_page(p);

  json reply = p.js(R"(
    const box = await until(() => document.querySelector('textarea'));
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, 'make the workbook');
    box.dispatchEvent(new Event('input', {bubbles: true}));
    box.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
    const stop = () => [...document.querySelectorAll('button')].some((b) => b.getAttribute('aria-label') === 'Stop');
    await until(() => document.body.textContent.includes('The workbook is ready.') && !stop());
    return true;)");
  EXPECT_EQ(reply, true) << read_file(log());
  p.close_window();
  EXPECT_EQ(p.wait(), 0) << read_file(log());

  // What the model was told: the computed values, as in the C locale.
  std::string told;
  for (const auto& r : model.requests())
    if (r.method == "POST") told = r.body;
  EXPECT_NE(told.find("C1 = $2,469.00"), std::string::npos) << told;
  EXPECT_NE(told.find("D1 = 411.5"), std::string::npos) << told;

  fs::path file;
  for (const auto& entry : fs::recursive_directory_iterator(home / "Agents"))
    if (entry.path().filename() == "numbers.xlsx") file = entry.path();
  ASSERT_FALSE(file.empty()) << read_file(log());
  // The stored texts themselves, then openpyxl's reading of them.
  const std::string script = R"py(
import json, re, sys, zipfile, openpyxl
xml = zipfile.ZipFile(sys.argv[1]).read('xl/worksheets/sheet1.xml').decode()
ws = openpyxl.load_workbook(sys.argv[1], data_only=True)['Sums']
print(json.dumps({'v': re.findall(r'<v>([^<]*)</v>', xml), 'widths': re.findall(r' width="([^"]*)"', xml),
                  'values': [c.value for c in ws[1]], 'width': ws.column_dimensions['A'].width}))
)py";
  const fs::path reader = home / "read_numbers.py";
  std::ofstream(reader) << script;
  std::string out;
  FILE* pipe = ::popen((halvane::testing::python3() + " " + reader.string() + " " + file.string()).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ASSERT_EQ(::pclose(pipe), 0) << "openpyxl could not read the workbook: " << out;
  json seen = json::parse(out);
  // The numbers and the formulas' cached results (the rows stream out, so
  // the text cell is an inline string with no <v> of its own).
  EXPECT_EQ(seen["v"], json::parse(R"(["1234.5", "2469", "411.5", "0.25"])"));
  ASSERT_FALSE(seen["widths"].empty());
  for (const auto& w : seen["widths"]) EXPECT_EQ(w.get<std::string>().find(','), std::string::npos) << seen;
  EXPECT_EQ(seen["values"], json::parse(R"(["Amount", 1234.5, 2469, 411.5, 0.25])"));
  EXPECT_GT(seen["width"].get<double>(), 10.0);
}

TEST_F(Halvane, ASecondStartBringsTheFirstWindowForwardAndEnds) {
  Program first(env(), log(), true);
  wait_for_page(first);

  Program second(env(), log(), false);
  EXPECT_EQ(second.wait(), 0) << read_file(log());
  first.wait_event("presented");
  EXPECT_EQ(first.js("return await bridge.invoke('plugin:window|is_visible', {});"), true);

  first.close_window();
  EXPECT_EQ(first.wait(), 0) << read_file(log());
}

}  // namespace
}  // namespace halvane
