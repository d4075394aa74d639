#pragma once
// Asio 1.22's any_executor::target<T>() casts to T without looking at what it
// holds: asked for the wrong type it gives the bytes of another executor.
#include <typeinfo>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>

namespace halvane::runtime::detail {

// The executor `executor` holds when it is an Executor, else none.
template <class Executor>
const Executor* target_of(const asio::any_io_executor& executor) {
  return executor.target_type() == typeid(Executor) ? executor.target<Executor>() : nullptr;
}

// How a parked handler is given back to its executor: deferred until the
// caller's step is over, or dispatched (run at once where that executor runs
// on this thread).
enum class Resume { deferred, dispatched };

// Runs handler(args...) on the handler's own executor, clearing its
// cancellation slot there first (where the cancellation is emitted). Straight
// through the context's own executor where the handler runs on one: through
// the type-erased executor a hand-over costs twice as much.
template <class Handler, class... Args>
void resume_handler(Resume how, Handler handler, Args... args) {
  auto executor = asio::get_associated_executor(handler);
  auto call = [handler = std::move(handler), args...]() mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(args...);
  };
  const auto* plain = target_of<asio::io_context::executor_type>(executor);
  if (how == Resume::deferred) {
    if (plain)
      asio::defer(*plain, std::move(call));
    else
      asio::defer(executor, std::move(call));
  } else {
    if (plain)
      asio::dispatch(*plain, std::move(call));
    else
      asio::dispatch(executor, std::move(call));
  }
}

// A suspended operation's handler, given back once to its executor with the
// operation's result (or destroyed with its coroutine, never run).
template <class... Args>
class Parked {
 public:
  virtual ~Parked() = default;
  virtual void resume(Resume how, Args... args) = 0;
};

template <class Handler, class... Args>
class ParkedHandler final : public Parked<Args...> {
 public:
  explicit ParkedHandler(Handler handler) : handler_(std::move(handler)) {}
  void resume(Resume how, Args... args) override { resume_handler(how, std::move(handler_), args...); }

 private:
  Handler handler_;
};

}  // namespace halvane::runtime::detail
