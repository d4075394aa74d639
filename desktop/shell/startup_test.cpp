#include "desktop/shell/startup.hpp"

#include "desktop/shell/launch.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "engine/operations.hpp"
#include "runtime/runtime.hpp"
#include "store/store.hpp"
#include "testing/engine/test_engine.hpp"
#include "testing/memory_secret_store.hpp"
#include "testing/provider_chat.hpp"
#include "testing/temp_dir.hpp"
#include "testing/until.hpp"

namespace halvane::shell {
namespace {

namespace fs = std::filesystem;
using engine::test::EnvVar;
using engine::test::FakeAgents;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// A user data folder of its own ($XDG_DATA_HOME), and nothing on PATH for
// the first start to detect.
class Startup : public ::testing::Test {
 protected:
  halvane::testing::TempDir home{"startup"};
  EnvVar xdg{"XDG_DATA_HOME", (home / "share").string()};
  FakeAgents agents{std::vector<std::string>{}};
  std::ostringstream diagnostics;

  fs::path data() const { return home / "share" / std::string(application_id); }
  fs::path earlier() const { return home / "share" / std::string(earlier_application_id); }

  SetupOptions options() {
    SetupOptions o;
    o.secrets = std::make_shared<halvane::testing::MemorySecretStore>();
    o.engine.autodetect.ollama_url = engine::test::nowhere;
    o.engine.workspaces_root = home / "Agents";
    o.diagnostics = &diagnostics;
    return o;
  }
  std::shared_ptr<AppState> start(SetupOptions o) { return setup(halvane::testing::test_runtime(), std::move(o)); }
};

TEST_F(Startup, FreshStartMakesTheDataFolderOpensTheEngineAndStartsTheScheduler) {
  SetupOptions o = options();
  o.secrets = nullptr;  // the keyring itself, as the application runs
  auto scheduled = std::make_shared<std::promise<bool>>();
  o.start_scheduler = [scheduled](engine::Engine e) -> asio::awaitable<void> {
    scheduled->set_value(static_cast<bool>(e));
    co_return;
  };
  std::shared_ptr<AppState> state = start(std::move(o));

  EXPECT_TRUE(fs::is_regular_file(data() / "router.db"));
  EXPECT_FALSE(fs::exists(earlier()));
  EXPECT_TRUE(scheduled->get_future().get());
  EXPECT_TRUE(state->streams.empty());
  EXPECT_TRUE(state->opener);
  engine::Engine e = state->engine;
  auto chats = halvane::testing::run([e]() { return engine::ops::chats(e); });
  EXPECT_TRUE(chats.empty());
  EXPECT_EQ(diagnostics.str(), "");
}

TEST_F(Startup, MovesTheEarlierFolderIntoTheNewOneOnce) {
  {
    fs::create_directories(earlier());
    store::Store old = store::Store::open(earlier() / "router.db");
    old.put_text("marker", "\"from before\"");
  }
  write(earlier() / "vorla" / "tokenizer.json", "{}");
  std::shared_ptr<AppState> state = start(options());

  EXPECT_TRUE(fs::is_directory(earlier()));
  EXPECT_TRUE(names_in(earlier()).empty());
  EXPECT_EQ(read(data() / "vorla" / "tokenizer.json"), "{}");
  EXPECT_EQ(store::Store::open(data() / "router.db").get_text("marker"), "\"from before\"");
  EXPECT_EQ(diagnostics.str(), "");

  // Once the data folder has its database, an earlier one is left alone.
  write(earlier() / "router.db", "another");
  migrate_data_folder(data(), earlier_application_id, diagnostics);
  EXPECT_EQ(names_in(earlier()), std::set<std::string>{"router.db"});
}

TEST_F(Startup, MigrationRunsOnlyWhenItsConditionsHold) {
  struct Case {
    const char* name;
    std::vector<std::string> earlier_files;
    std::vector<std::string> data_files;
    std::set<std::string> left_in_earlier;
    std::set<std::string> in_data;
  };
  const std::vector<Case> cases = {
      {"both hold a database", {"router.db", "notes.txt"}, {"router.db"}, {"router.db", "notes.txt"}, {"router.db"}},
      {"no earlier database", {"notes.txt"}, {}, {"notes.txt"}, {}},
      {"a name the data folder has stays",
       {"router.db", "router.db-wal", "notes.txt", "vorla/router.onnx"},
       {"notes.txt"},
       {"notes.txt"},
       {"router.db", "router.db-wal", "notes.txt", "vorla"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "share");
    for (const auto& f : c.earlier_files) write(earlier() / f, "old " + f);
    for (const auto& f : c.data_files) write(data() / f, "new " + f);
    fs::create_directories(data());
    migrate_data_folder(data(), earlier_application_id, diagnostics);
    EXPECT_EQ(names_in(earlier()), c.left_in_earlier);
    EXPECT_EQ(names_in(data()), c.in_data);
    for (const auto& f : c.data_files) EXPECT_EQ(read(data() / f), "new " + f);
  }
  EXPECT_EQ(diagnostics.str(), "");

  // The earlier identifier names the data folder itself: nothing to do.
  fs::remove_all(home / "share");
  write(data() / "router.db", "same");
  migrate_data_folder(data(), application_id, diagnostics);
  EXPECT_EQ(names_in(data()), std::set<std::string>{"router.db"});
}

// The earlier folder on another file system (a link into /dev/shm): a rename
// cannot move the files, so they are copied and then removed.
TEST_F(Startup, MigrationAcrossFileSystemsCopiesInsteadOfLeavingTheDataBehind) {
  char pattern[] = "/dev/shm/halvane-startup-XXXXXX";
  if (!fs::is_directory("/dev/shm") || !::mkdtemp(pattern)) GTEST_SKIP() << "no /dev/shm";
  fs::path other = pattern;
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{other};
  struct stat a {}, b {};
  fs::create_directories(home / "share");
  if (::stat(other.c_str(), &a) != 0 || ::stat((home / "share").c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "/dev/shm is on the same file system here";

  write(other / "router.db", "the records");
  write(other / "vorla" / "router.onnx", "model");
  fs::create_directory_symlink(other, earlier());
  migrate_data_folder(data(), earlier_application_id, diagnostics);

  EXPECT_EQ(diagnostics.str(), "");
  EXPECT_EQ(read(data() / "router.db"), "the records");
  EXPECT_EQ(read(data() / "vorla" / "router.onnx"), "model");
  EXPECT_TRUE(names_in(other).empty());
}

TEST_F(Startup, ClassifierFolderComesFromTheDataFolderBeforeTheResources) {
  struct Case {
    const char* name;
    std::vector<std::string> data_files;
    std::vector<std::string> resource_files;
    bool resources_known;
    std::string chosen;  // "data", "resources" or ""
  };
  const std::vector<Case> cases = {
      {"both have the model", {"vorla/router.onnx"}, {"vorla/router.onnx"}, true, "data"},
      {"only the resources have it", {}, {"vorla/router.onnx"}, true, "resources"},
      {"a data vorla without router.onnx", {"vorla/model.onnx", "vorla/tokenizer.json"}, {"vorla/router.onnx"}, true,
       "resources"},
      {"neither has it", {"vorla/model.onnx"}, {"vorla/other.onnx"}, true, ""},
      {"no resource folder", {}, {"vorla/router.onnx"}, false, ""},
      {"a link to the model counts", {"vorla/link"}, {}, true, "data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    halvane::testing::TempDir d{"classifier-data"}, r{"classifier-res"};
    for (const auto& f : c.data_files) write(d / f, "x");
    for (const auto& f : c.resource_files) write(r / f, "x");
    if (c.name == std::string("a link to the model counts")) fs::create_symlink(d / "vorla" / "link", d / "vorla" / "router.onnx");
    std::optional<fs::path> resources;
    if (c.resources_known) resources = r.path();
    std::optional<fs::path> chosen = classifier_folder(d.path(), resources);
    std::optional<fs::path> expected;
    if (!c.chosen.empty()) expected = (c.chosen == "data" ? d.path() : r.path()) / "vorla";
    EXPECT_EQ(chosen, expected);
  }
}

TEST_F(Startup, EngineThatCannotOpenFailsTheStartWithItsErrorText) {
  fs::create_directories(data() / "router.db");  // a folder where the database should be
  std::string text;
  int status = 0;
  try {
    start(options());
    ADD_FAILURE() << "the start-up succeeded";
  } catch (const std::exception& e) {
    text = error_text(e);
    std::ostringstream err;
    status = report_setup_failure(e, err);
    EXPECT_EQ(err.str(), "halvane: start-up failed: " + text + "\n");
  }
  EXPECT_EQ(status, setup_failure_status);
  EXPECT_NE(status, 0);
  EXPECT_FALSE(text.empty());
}

// Other users may not even list the records' names and sizes: the data
// folder and the folders made above it are the user's alone, whatever the
// umask, and a data folder an earlier version left open is closed up.
TEST_F(Startup, TheDataFolderIsTheUsersAlone) {
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; };
  const mode_t old_mask = ::umask(022);
  start(options());
  EXPECT_EQ(mode(data()), 0700u);
  EXPECT_EQ(mode(home / "share"), 0700u);

  fs::permissions(data(), fs::perms(0755));
  start(options());
  EXPECT_EQ(mode(data()), 0700u);
  ::umask(old_mask);
}

TEST_F(Startup, DataFolderThatCannotBeMadeFailsWithTheSystemsError) {
  write(home / "share", "a file where the folder should be");
  try {
    start(options());
    ADD_FAILURE() << "the start-up succeeded";
  } catch (const std::exception& e) {
    EXPECT_EQ(error_text(e), "cannot create the data folder " + data().string() + ": Not a directory");
  }
}

// The window layer as launch() drives it, minus the window.
class FakeWindow : public WindowLayer {
 public:
  int prepared = 0;
  bool prepared_before_build = false;
  std::size_t stack_at_build = 0;
  std::optional<std::string> context_error;
  std::optional<std::string> run_error;
  bool ran = false;
  bool wait_for_scheduler = false;
  std::shared_ptr<AppState> state;

  void prepare_environment() override { ++prepared; }
  void build_context() override {
    prepared_before_build = prepared == 1;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack_at_build);
      pthread_attr_destroy(&attr);
    }
    if (context_error) throw Error(*context_error);
  }
  void run(const std::function<std::shared_ptr<AppState>()>& setup) override {
    ran = true;
    if (run_error) throw Error(*run_error);
    state = setup();
    if (!wait_for_scheduler) return;
    // The hook has started the routine scheduler: its first pass comes.
    std::promise<void> passed;
    asio::co_spawn(
        state->executor,
        [e = state->engine]() -> asio::awaitable<void> {
          // g++ 12 destroys a lambda written inside a co_await twice: its
          // copy of the engine would be released once too often.
          auto passed_once = [e] { return e.scheduler_passes() >= 1; };
          co_await halvane::testing::until(passed_once);
        },
        [&passed](std::exception_ptr) { passed.set_value(); });
    passed.get_future().wait();
  }
};

TEST_F(Startup, LaunchRunsTheStartInOrderAndGivesTheExitStatus) {
  {
    FakeWindow window;
    window.wait_for_scheduler = true;
    std::ostringstream err;
    EXPECT_EQ(launch(window, options(), &err), 0);
    EXPECT_TRUE(window.prepared_before_build);
    EXPECT_GE(window.stack_at_build, context_stack_bytes);
    ASSERT_TRUE(window.state);
    EXPECT_TRUE(fs::is_regular_file(data() / "router.db"));
    EXPECT_EQ(err.str(), "");
  }
  {
    FakeWindow window;
    window.context_error = "no grants table";
    std::ostringstream err;
    EXPECT_EQ(launch(window, options(), &err), context_failure_status);
    EXPECT_FALSE(window.ran);
    EXPECT_EQ(err.str(), "halvane: cannot build the application context: no grants table\n");
  }
  {
    FakeWindow window;
    window.run_error = "cannot open display";
    std::ostringstream err;
    EXPECT_EQ(launch(window, options(), &err), 1);
    EXPECT_EQ(err.str(), "error while running the app: cannot open display\n");
  }
}

TEST_F(Startup, LaunchWhoseEngineCannotOpenEndsWithTheSetupStatus) {
  fs::create_directories(data() / "router.db");
  FakeWindow window;
  std::ostringstream err;
  EXPECT_EQ(launch(window, options(), &err), setup_failure_status);
  EXPECT_FALSE(window.state);
  std::string text = err.str();
  EXPECT_TRUE(text.starts_with("halvane: start-up failed: ")) << text;
  EXPECT_GT(text.size(), std::string("halvane: start-up failed: \n").size()) << text;
  EXPECT_EQ(text.find("start-up failed: start-up failed"), std::string::npos) << text;
}

TEST(StartupContextThread, RunsOnAThreadWithTheStackAskedForAndPassesFailuresOn) {
  std::size_t stack = 0;
  run_with_stack(context_stack_bytes, [&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  EXPECT_GE(stack, context_stack_bytes);
  EXPECT_THROW(run_with_stack(context_stack_bytes, [] { throw Error("no context"); }), Error);
}

}  // namespace
}  // namespace halvane::shell
