#pragma once
// The ONNX Runtime session of the classifier, used by one model run at a time.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "util/error.hpp"
#include "vorla/batch.hpp"

namespace halvane::vorla {

inline constexpr const char* poisoned_error = "vorla session poisoned";

class Session {
 public:
  // Creates the environment "vorla-router" and a session on the model file
  // (graph optimisation level 3, 4 intra-op threads). Throws ONNX Runtime's
  // text when the options cannot be made, and "loading <path>" caused by it
  // when the model does not load.
  explicit Session(const std::filesystem::path& model);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs f(Ort::Session&) while holding the session mutex. Once a run has
  // failed abnormally the lock is poisoned and every later call fails with
  // "vorla session poisoned". Ordinary failures (halvane::Error,
  // Ort::Exception) pass through and leave the session usable; any other
  // exception escaping f means the run broke in a way nobody planned for,
  // so it poisons the lock before going on up.
  template <class F>
  decltype(auto) with_lock(F&& f) {
    waiting_.fetch_add(1);
    std::unique_lock lock(mutex_);
    waiting_.fetch_sub(1);
    if (poisoned_) throw Error(poisoned_error);
    try {
      return std::forward<F>(f)(session_);
    } catch (const Error&) {
      throw;
    } catch (const Ort::Exception&) {
      throw;
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

  // Callers on their way to the mutex or blocked on it: tests learn from it
  // that runs are queued instead of sleeping.
  std::size_t waiting() const { return waiting_.load(); }

 private:
  // Declared first: ONNX Runtime is loaded (once a process) before the
  // environment is made. Throws "couldn't load ONNX Runtime: <reason>".
  struct Loaded {
    Loaded();
  } loaded_;
  Ort::Env env_;  // before the session: it must outlive it
  Ort::Session session_{nullptr};
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::atomic<std::size_t> waiting_{0};
};

// One run of the model on the batch: the five named inputs in order and the
// float output "logits" as one flat row-major array. Call with the session
// lock held.
std::vector<float> run_model(Ort::Session& session, const Batch& batch);

}  // namespace halvane::vorla
