#pragma once
// The signed self-updater: asks the update server's manifest for a newer
// build, downloads it beside the installed program with progress events,
// checks its minisign signature against the trusted public key, and replaces
// the program in one rename; restart then runs the new program.
//
//   updater::Updater updater(framework::updater_options(context::app_config()));
//   updater.set_busy([&] { return running_work(); });
//   if (auto update = co_await updater.check()) {            // "plugin:updater|check"
//     co_await updater.download_and_install(update->rid, [&](const updater::DownloadEvent& e) {
//       channel.send(updater::to_json(e));
//     });
//     updater.restart();                                     // does not return
//   }
//
// The manifest (JSON) names the version, notes, date and, per platform
// ("linux-x86_64", "linux-aarch64"), the file's "url", its "signature": the
// Base64 of the file's .minisig, and optionally its "size" in bytes: the
// download stops, refused, past that size and a margin (1 MiB), or past
// 1 GiB when no size is stated. A build is installed only when
//   - the signature's key id is the trusted key's,
//   - the signature covers the file: minisign's prehashed form ("ED") is
//     checked on the bytes as they arrive, the legacy "Ed" over the written
//     file, mapped rather than read into memory,
//   - the global signature covers the trusted comment, and
//   - the trusted comment's "version:" field equals the manifest's version,
// so an old build that was validly signed cannot be offered as a new one.
// Versions that are not newer than the running one are never offered.
//
// Any failure leaves the installed program as it was: the download goes to
// a temporary file in the program's folder, which is synced, made
// executable and renamed over the program only after every check passed.
//
// Failures are halvane::Error with texts meant for the user.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/http_client.hpp"

namespace halvane::updater {

// The manifest's key for builds of this machine, e.g. "linux-x86_64".
std::string current_platform();
// The program an update replaces: $APPIMAGE for an AppImage, else this
// process's own executable.
std::filesystem::path installed_program();

// What check() found; rid names it in the later calls.
struct Update {
  std::uint32_t rid = 0;
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;  // the release notes
  nlohmann::json raw_json;          // the whole manifest
};

// {rid, currentVersion, version, date, body, rawJson}: the answer of
// "plugin:updater|check" (date and body null when absent).
nlohmann::json to_json(const Update& update);

struct DownloadEvent {
  enum class Kind { started, progress, finished };
  Kind kind = Kind::started;
  std::optional<std::uint64_t> content_length;  // started: the declared size, if any
  std::uint64_t chunk_length = 0;               // progress: bytes since the last event
};

// {"event": "Started", "data": {"contentLength": n or null}},
// {"event": "Progress", "data": {"chunkLength": n}}, {"event": "Finished"}.
nlohmann::json to_json(const DownloadEvent& event);

struct UpdaterOptions {
  // The configuration's values (framework::updater_options reads them);
  // tests point the endpoint at a loopback server.
  std::string endpoint;       // the manifest's address
  std::string public_key;     // Base64 of the release key's minisign key file
  std::string current_version;  // the running build's version
  std::filesystem::path target;  // empty: installed_program()
  std::string platform;          // empty: current_platform()
  // Names the work an update would cut off ("a chat is replying"), or none.
  // A restart ends every running stream and routine run, so no update is
  // installed, and no restart done, while there is any.
  std::function<std::optional<std::string>()> busy;
  // Replaces this process with the given program and returns only by
  // throwing; restart() is refused without it. Tests record the call.
  std::function<void(const std::filesystem::path& program)> exec;
  runtime::HttpClientOptions http;
};

class Updater {
 public:
  explicit Updater(UpdaterOptions options = {});
  ~Updater();  // removes downloads that were not installed
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Fetches the manifest. None when its version is not newer than the
  // running one; otherwise the update, kept under its rid.
  asio::awaitable<std::optional<Update>> check();

  // Downloads the update's file and checks its signature; the checked file
  // waits beside the program for install(). Events: started, progress for
  // each piece received, finished once the body is complete.
  asio::awaitable<void> download(std::uint32_t rid,
                                 std::function<void(const DownloadEvent&)> on_event);
  // Puts a downloaded and checked update in the program's place.
  void install(std::uint32_t rid);
  asio::awaitable<void> download_and_install(std::uint32_t rid,
                                             std::function<void(const DownloadEvent&)> on_event);

  // Runs the installed program in place of this process; returns only by
  // throwing (busy, or the program cannot be run).
  void restart();

  // Replaces the options' busy check; any thread. The work it watches
  // usually starts after the updater does.
  void set_busy(std::function<std::optional<std::string>()> busy);

  const std::filesystem::path& target() const { return target_; }

  struct Pending;

 private:
  std::shared_ptr<Pending> pending(std::uint32_t rid);
  void refuse_when_busy(std::string_view what);

  UpdaterOptions options_;
  std::filesystem::path target_;
  std::mutex mutex_;
  std::uint32_t next_rid_ = 1;
  std::map<std::uint32_t, std::shared_ptr<Pending>> pending_;
  bool downloading_ = false;
};

}  // namespace halvane::updater
