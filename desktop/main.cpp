// halvane: the desktop program. One instance per user and data folder (a
// second start brings the first window forward and ends), the web UI from
// the embedded assets, the page's calls carried to the command dispatcher,
// and the start-up of the engine beside the window's own (the calls that
// come first wait for it).
//
// HALVANE_PROBE_FD names an inherited socket through which the program's own
// tests and benchmarks drive the page (desktop/framework/probe.hpp).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/context/assets.hpp"
#include "desktop/context/config.hpp"
#include "desktop/context/grants.hpp"
#include "desktop/framework/app.hpp"
#include "desktop/framework/probe.hpp"
#include "desktop/framework/single_instance.hpp"
#include "desktop/framework/updater_plugin.hpp"
#include "desktop/shell/commands.hpp"
#include "desktop/shell/identity.hpp"
#include "desktop/shell/launch.hpp"
#include "desktop/shell/running_work.hpp"
#include "runtime/oneshot.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

using namespace halvane;

namespace {

// The FNV-1a hash of the text, for a short stable name.
std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// One instance per data folder: two processes on one database would each
// think they own it, while separate folders (tests, other profiles) are
// separate applications.
std::string instance_name(const std::string& identifier, const std::filesystem::path& data) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a(data.string())));
  return identifier + "." + hex;
}

// Waits while the page's queue is full, so a slow page holds up the stream's
// forwarder, and through the stream's own bounded queue the turn.
asio::awaitable<bool> send_on(framework::Channel channel, std::string json) {
  for (;;) {
    switch (channel.offer(json)) {
      case framework::Offer::queued: co_return true;
      case framework::Offer::gone: co_return false;
      case framework::Offer::full: break;
    }
    auto [tx, rx] = runtime::oneshot<bool>();
    auto room = std::make_shared<runtime::OneshotSender<bool>>(std::move(tx));
    channel.when_room([room] { room->send(true); });
    co_await rx.recv();
  }
}

// A call from the page, as the dispatcher takes it.
bool dispatch(const std::shared_ptr<shell::AppState>& state, framework::Call call) {
  if (!shell::is_command(call.name)) return false;
  if (!state) {
    call.reply.fail("the application is still starting");
    return true;
  }
  shell::Call c;
  c.name = std::move(call.name);
  c.args = std::move(call.args);
  c.page = call.page;
  c.channel = [find = std::move(call.channel)](const nlohmann::json& value) -> std::optional<shell::EventChannel> {
    std::optional<framework::Channel> channel = find ? find(value) : std::nullopt;
    if (!channel) return std::nullopt;
    return shell::EventChannel([channel = *channel](std::string json) { return send_on(channel, std::move(json)); });
  };
  c.reply = [reply = call.reply](shell::Answer answer) {
    if (answer.ok)
      reply.ok(answer.value);
    else
      reply.fail(answer.error);
  };
  return shell::dispatch(state, std::move(c));
}

std::optional<int> probe_fd() {
  const char* text = std::getenv("HALVANE_PROBE_FD");
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  long fd = std::strtol(text, &end, 10);
  if (*end || fd < 0 || fd > 1 << 20) return std::nullopt;
  unsetenv("HALVANE_PROBE_FD");  // not for the processes this one starts
  // Only a socket handed over on purpose: never a terminal or a file that
  // happens to sit under that number.
  struct stat st {};
  if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    std::cerr << "halvane: HALVANE_PROBE_FD does not name a socket; no probe\n";
    return std::nullopt;
  }
  return static_cast<int>(fd);
}

// The start-up work (data folder, store, keyring, classifier, scheduler)
// runs on a thread of its own while the window is built, maps and loads its
// page; the page's commands that arrive before it has finished wait for it,
// in order.
class DesktopWindow : public shell::WindowLayer {
 public:
  explicit DesktopWindow(std::vector<std::string> args) : args_(std::move(args)) {}

  // Everything that changes the environment, before the first thread.
  void prepare_environment() override {
    framework::prepare_environment();
    probe_fd_ = probe_fd();
  }

  void build_context() override {
    framework::AppOptions o;
    o.config = context::app_config();
    o.package = context::package_info();
    o.grants = context::app_grants();
    const context::AssetSource& assets = context::embedded_assets();
    o.assets = assets;
    o.icon.width = static_cast<int>(assets.icon.width);
    o.icon.height = static_cast<int>(assets.icon.height);
    o.icon.rgba = std::string(assets.icon.rgba);
    o.commands = [this](framework::Call call) { return take_call(std::move(call)); };
    // An updater that cannot be built (no endpoint, an unusable key) leaves
    // the application running without updates rather than not starting.
    try {
      updater_ = std::make_shared<updater::Updater>(framework::updater_options(o.config));
      o.updater = updater_;
    } catch (const std::exception& e) {
      std::cerr << "halvane: updates are off: " << error_text(e) << "\n";
    }
    options_ = std::move(o);
  }

  void run(const std::function<std::shared_ptr<shell::AppState>()>& setup) override {
    std::error_code ec;
    framework::Launch launch{args_, std::filesystem::current_path(ec).string()};
    std::string name = instance_name(options_.config.identity.identifier, shell::default_data_folder());
    std::unique_ptr<framework::SingleInstance> instance = framework::SingleInstance::claim(name, launch);
    if (!instance) return;  // handed to the window already open

    std::optional<int> fd = probe_fd_;
    // The display before the start-up thread: GTK sets the process's locale,
    // which work formatting numbers on another thread must not meet midway.
    framework::open_display();
    auto handover = std::make_shared<Handover>();
    std::jthread starting([this, &setup, handover] {
      try {
        std::shared_ptr<shell::AppState> state = setup();
        std::lock_guard lock(handover->mutex);
        handover->state = std::move(state);
      } catch (...) {
        std::lock_guard lock(handover->mutex);
        handover->failure = std::current_exception();
      }
      framework::post_to_main([this, handover] {
        if (!handover->app) return;  // the window has ended meanwhile
        std::unique_lock lock(handover->mutex);
        if (handover->failure) {
          lock.unlock();
          handover->app->quit();
          return;
        }
        std::shared_ptr<shell::AppState> state = std::move(handover->state);
        lock.unlock();
        started(std::move(state));
      });
    });

    framework::App app(std::move(options_));
    handover->app = &app;
    std::unique_ptr<framework::Probe> probe;
    if (fd) probe = std::make_unique<framework::Probe>(app, *fd);
    instance->on_second_launch([&app, &probe](framework::Launch) {
      app.present();
      if (probe) probe->note("presented");
    });
    app.run();
    handover->app = nullptr;
    // The window is gone: no call reaches the dispatcher, no launch the window.
    instance->on_second_launch({});
    starting.join();
    // A window closed before the engine had opened: the state never reached
    // the main loop, and is closed here like any other.
    if (!state_) state_ = std::move(handover->state);
    waiting_.clear();
    state_.reset();
    if (handover->failure) std::rethrow_exception(handover->failure);
  }

 private:
  // The start-up thread's answer: it sets `state` or `failure` under the
  // mutex; the main thread takes them, in the loop or once the thread has
  // been joined.
  struct Handover {
    framework::App* app = nullptr;  // main thread only: null before the window exists and once it has ended
    std::mutex mutex;
    std::shared_ptr<shell::AppState> state;
    std::exception_ptr failure;
  };

  // Main thread: a command waits while the start-up runs.
  bool take_call(framework::Call call) {
    if (!shell::is_command(call.name)) return false;
    if (!state_) {
      waiting_.push_back(std::move(call));
      return true;
    }
    return dispatch(state_, std::move(call));
  }

  // Main thread: the engine is open; the commands that waited go first.
  void started(std::shared_ptr<shell::AppState> state) {
    state_ = std::move(state);
    // Installing or restarting waits until no chat streams and no routine runs.
    if (updater_)
      updater_->set_busy([weak = std::weak_ptr<shell::AppState>(state_)]() -> std::optional<std::string> {
        std::shared_ptr<shell::AppState> state = weak.lock();
        return state ? shell::running_work(*state) : std::nullopt;
      });
    std::vector<framework::Call> waiting = std::exchange(waiting_, {});
    for (framework::Call& call : waiting) dispatch(state_, std::move(call));
  }

  std::vector<std::string> args_;
  std::optional<int> probe_fd_;
  framework::AppOptions options_;
  std::shared_ptr<updater::Updater> updater_;
  std::shared_ptr<shell::AppState> state_;
  std::vector<framework::Call> waiting_;
};

}  // namespace

int main(int argc, char** argv) {
  log::set_sink([](const log::Event& e) { std::cerr << e.message << "\n"; });
  DesktopWindow window(std::vector<std::string>(argv, argv + argc));
  shell::SetupOptions options;
  options.resource_folder = shell::default_resource_folder();
  return shell::launch(window, std::move(options));
}
