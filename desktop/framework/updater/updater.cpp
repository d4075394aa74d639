#include "desktop/framework/updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>
#include <vector>

#include "desktop/framework/updater/minisign.hpp"
#include "desktop/framework/updater/version.hpp"
#include "runtime/os_error.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/json_text.hpp"

namespace halvane::updater {
namespace {

constexpr std::size_t max_manifest_bytes = 256 * 1024;
constexpr std::size_t max_signature_bytes = 4096;
// A download is never larger than the size its manifest states plus this
// margin, nor, when the manifest states none, than the cap.
constexpr std::uint64_t size_margin = std::uint64_t{1} << 20;
constexpr std::uint64_t max_download_bytes = std::uint64_t{1} << 30;

// The file of one platform, as the manifest names it.
struct Build {
  std::string url;
  std::string signature;  // the .minisig text
  std::uint64_t cap = max_download_bytes;
};

struct Manifest {
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::optional<Build> build;  // none when the manifest has none for this platform
};

std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Error(std::string("its \"") + key + "\" is not a text");
  return it->get<std::string>();
}

Manifest read_manifest(const nlohmann::json& json, const std::string& platform) {
  if (!json.is_object()) throw Error("it is not a JSON object");
  Manifest manifest;
  auto version = optional_text(json, "version");
  if (!version) throw Error("it names no version");
  manifest.version = *version;
  manifest.date = optional_text(json, "date");
  manifest.notes = optional_text(json, "notes");
  auto platforms = json.find("platforms");
  if (platforms == json.end() || !platforms->is_object()) throw Error("it has no \"platforms\" object");
  auto entry = platforms->find(platform);
  if (entry == platforms->end()) return manifest;
  if (!entry->is_object()) throw Error("its build for " + platform + " is not an object");
  auto url = optional_text(*entry, "url");
  auto signature = optional_text(*entry, "signature");
  if (!url || !signature) throw Error("its build for " + platform + " lacks a url or a signature");
  std::string minisig;
  try {
    minisig = base64::decode(*signature);
  } catch (...) {
    rethrow_with_context("the signature of its build for " + platform + " is not valid Base64");
  }
  if (minisig.size() > max_signature_bytes) throw Error("the signature of its build is too long");
  manifest.build = Build{*url, std::move(minisig)};
  if (auto size = entry->find("size"); size != entry->end() && !size->is_null()) {
    if (!size->is_number_unsigned() || size->get<std::uint64_t>() == 0 ||
        size->get<std::uint64_t>() > max_download_bytes)
      throw Error("the size of its build for " + platform + " is not a byte count up to " +
                  std::to_string(max_download_bytes));
    manifest.build->cap = size->get<std::uint64_t>() + size_margin;
  }
  return manifest;
}

Version parse_version(std::string_view text, std::string_view whose) {
  auto version = Version::parse(text);
  if (!version) {
    throw Error(std::string(whose) + " version \"" + std::string(text) + "\" is not a semantic version");
  }
  return *version;
}

// Only http(s) addresses; the HTTP client refuses other schemes as well, but
// the manifest is outside input and a clear text helps.
void check_url(const std::string& url) {
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) {
    throw Error("the update's address is not an http or https URL");
  }
}

void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // a folder that cannot be synced still holds the rename
  ::close(fd);
}

// A temporary file in the program's folder, so that the final rename stays
// on one file system and replaces the program in one step.
class StagedFile {
 public:
  explicit StagedFile(const std::filesystem::path& target) {
    auto pattern = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
      int error = errno;
      throw Error("cannot create the update file beside " + target.string() + ": " +
                  runtime::os_error_text(error));
    }
    path_ = name.data();
  }
  ~StagedFile() { discard(); }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  void write(std::string_view data) {
    while (!data.empty()) {
      auto n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("writing the update file failed");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Synced and executable, then closed: ready to be renamed into place.
  void finish() {
    if (::fsync(fd_) != 0) fail("syncing the update file failed");
    if (::fchmod(fd_, 0755) != 0) fail("making the update file executable failed");
    if (::close(fd_) != 0) {
      fd_ = -1;
      fail("closing the update file failed");
    }
    fd_ = -1;
  }

  const std::filesystem::path& path() const { return path_; }
  // The file is now someone else's to remove.
  std::filesystem::path release() {
    auto path = std::move(path_);
    path_.clear();
    return path;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    int error = errno;
    throw Error(what + ": " + runtime::os_error_text(error));
  }
  void discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

  int fd_ = -1;
  std::filesystem::path path_;
};

std::optional<std::uint64_t> content_length(const runtime::HttpResponse& response) {
  auto header = response.header("content-length");
  if (!header) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(header->data(), header->data() + header->size(), value);
  if (error != std::errc() || end != header->data() + header->size()) return std::nullopt;
  return value;
}

}  // namespace

struct Updater::Pending {
  Update update;
  Build build;
  std::filesystem::path staged;  // the checked download, once there is one

  ~Pending() {
    if (!staged.empty()) ::unlink(staged.c_str());
  }
};

std::string current_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

std::filesystem::path installed_program() {
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) return appimage;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("cannot find the installed program: " + runtime::os_error_text(ec));
  return self;
}

nlohmann::json to_json(const Update& update) {
  auto optional = [](const std::optional<std::string>& s) {
    return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
  };
  return {{"rid", update.rid},
          {"currentVersion", update.current_version},
          {"version", update.version},
          {"date", optional(update.date)},
          {"body", optional(update.body)},
          {"rawJson", update.raw_json}};
}

nlohmann::json to_json(const DownloadEvent& event) {
  switch (event.kind) {
    case DownloadEvent::Kind::started:
      return {{"event", "Started"},
              {"data", {{"contentLength", event.content_length ? nlohmann::json(*event.content_length)
                                                                : nlohmann::json(nullptr)}}}};
    case DownloadEvent::Kind::progress:
      return {{"event", "Progress"}, {"data", {{"chunkLength", event.chunk_length}}}};
    case DownloadEvent::Kind::finished:
      break;
  }
  return {{"event", "Finished"}};
}

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {
  if (options_.platform.empty()) options_.platform = current_platform();
  target_ = options_.target.empty() ? installed_program() : options_.target;
  // Refuse a broken configuration at once rather than at the first install.
  if (options_.endpoint.empty()) throw Error("the updater has no manifest address");
  with_context("the updater's public key is unusable", [&] { minisign::parse_public_key(options_.public_key); });
  parse_version(options_.current_version, "the running");
}

Updater::~Updater() = default;

void Updater::set_busy(std::function<std::optional<std::string>()> busy) {
  std::lock_guard lock(mutex_);
  options_.busy = std::move(busy);
}

void Updater::refuse_when_busy(std::string_view what) {
  std::function<std::optional<std::string>()> busy;
  {
    std::lock_guard lock(mutex_);
    busy = options_.busy;
  }
  if (!busy) return;
  if (auto reason = busy()) {
    throw Error("not " + std::string(what) + " while " + *reason +
                "; try again once it has finished");
  }
}

std::shared_ptr<Updater::Pending> Updater::pending(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(rid);
  if (it == pending_.end()) throw Error("no update is known by the id " + std::to_string(rid));
  return it->second;
}

asio::awaitable<std::optional<Update>> Updater::check() {
  runtime::HttpClient client(options_.http);
  const auto& endpoint = options_.endpoint;
  nlohmann::json json;
  {
    auto response = co_await client.send(
        runtime::HttpRequest::get(endpoint).with_timeout(std::chrono::seconds(30)));
    if (!response.is_success()) {
      throw Error("the update server answered " + runtime::status_text(response.status()));
    }
    auto text = co_await response.read_all(max_manifest_bytes);
    // The manifest is kept whole for the page, and copying or writing a value
    // recurses per level: one nested deeper than outside JSON may is refused.
    json = halvane::json::parse(text);
    if (json.is_discarded()) {
      if (halvane::json::nesting_beyond(text, halvane::json::max_depth)) {
        throw Error("the update manifest nests deeper than " + std::to_string(halvane::json::max_depth) + " levels");
      }
      throw Error("the update manifest is not valid JSON");
    }
  }
  auto manifest = with_context("the update manifest is unusable",
                               [&] { return read_manifest(json, options_.platform); });
  auto offered = parse_version(manifest.version, "the update manifest's");
  if (offered <= parse_version(options_.current_version, "the running")) co_return std::nullopt;
  if (!manifest.build) {
    throw Error("the update " + manifest.version + " has no build for " + options_.platform);
  }
  check_url(manifest.build->url);

  auto entry = std::make_shared<Pending>();
  entry->update.current_version = options_.current_version;
  entry->update.version = manifest.version;
  entry->update.date = manifest.date;
  entry->update.body = manifest.notes;
  entry->update.raw_json = std::move(json);
  entry->build = std::move(*manifest.build);
  std::lock_guard lock(mutex_);
  // A newer check replaces what earlier ones found, unless one of those is
  // being downloaded right now.
  if (!downloading_) pending_.clear();
  entry->update.rid = next_rid_++;
  pending_.emplace(entry->update.rid, entry);
  co_return entry->update;
}

asio::awaitable<void> Updater::download(std::uint32_t rid,
                                        std::function<void(const DownloadEvent&)> on_event) {
  auto entry = pending(rid);
  refuse_when_busy("installing the update");
  {
    std::lock_guard lock(mutex_);
    if (downloading_) throw Error("an update is already being downloaded");
    downloading_ = true;
  }
  struct Done {
    Updater* self;
    ~Done() {
      std::lock_guard lock(self->mutex_);
      self->downloading_ = false;
    }
  } done{this};
  auto emit = [&](DownloadEvent event) {
    if (on_event) on_event(event);
  };

  // Parsed before a byte is fetched: a manifest whose signature is no
  // minisign file needs no download to be refused.
  auto signature = minisign::parse_signature(entry->build.signature);
  auto key = minisign::parse_public_key(options_.public_key);
  // The bytes are checked as they arrive (the legacy form over the written
  // file), the very bytes that install renames; nothing of the file is held
  // in memory.
  minisign::Verifier verifier(key, signature);
  const std::uint64_t cap = entry->build.cap;

  StagedFile file(target_);
  runtime::HttpClient client(options_.http);
  auto response = co_await client.send(runtime::HttpRequest::get(entry->build.url));
  if (!response.is_success()) {
    throw Error("the update download answered " + runtime::status_text(response.status()));
  }
  auto declared = content_length(response);
  const std::string too_large = "the update file is larger than " + std::to_string(cap) + " bytes";
  if (declared && *declared > cap) {
    response.cancel();
    throw Error(too_large);
  }
  emit({DownloadEvent::Kind::started, declared, 0});
  std::uint64_t received = 0;
  while (auto chunk = co_await response.next_chunk()) {
    if (chunk->empty()) continue;
    received += chunk->size();
    if (received > cap) {
      response.cancel();
      throw Error(too_large);
    }
    verifier.update(*chunk);
    file.write(*chunk);
    emit({DownloadEvent::Kind::progress, std::nullopt, chunk->size()});
  }
  if (declared && received != *declared) {
    throw Error("the update download ended after " + std::to_string(received) + " of " +
                std::to_string(*declared) + " bytes");
  }
  emit({DownloadEvent::Kind::finished, std::nullopt, 0});

  file.finish();
  auto comment = verifier.finish(file.path());
  auto signed_version = minisign::comment_version(comment);
  if (signed_version.empty()) throw Error("the update's signed comment names no version");
  if (signed_version != entry->update.version) {
    throw Error("the update is signed as version " + signed_version + ", not as " +
                entry->update.version);
  }
  std::lock_guard lock(mutex_);
  if (!entry->staged.empty()) ::unlink(entry->staged.c_str());
  entry->staged = file.release();
}

void Updater::install(std::uint32_t rid) {
  auto entry = pending(rid);
  refuse_when_busy("installing the update");
  std::filesystem::path staged;
  {
    std::lock_guard lock(mutex_);
    if (entry->staged.empty()) throw Error("the update " + entry->update.version + " is not downloaded yet");
    staged = entry->staged;
  }
  if (::rename(staged.c_str(), target_.c_str()) != 0) {
    int error = errno;
    throw Error("installing the update over " + target_.string() + " failed: " +
                runtime::os_error_text(error));
  }
  sync_folder(target_.parent_path());
  std::lock_guard lock(mutex_);
  entry->staged.clear();
  pending_.erase(rid);
}

asio::awaitable<void> Updater::download_and_install(
    std::uint32_t rid, std::function<void(const DownloadEvent&)> on_event) {
  co_await download(rid, std::move(on_event));
  install(rid);
}

void Updater::restart() {
  refuse_when_busy("restarting");
  if (!options_.exec) throw Error("this updater was given no way to restart the program");
  options_.exec(target_);
}

}  // namespace halvane::updater
