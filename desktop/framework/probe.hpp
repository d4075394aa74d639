#pragma once
// A line protocol on an inherited socket through which tests and benchmarks
// drive the real program: each line in is {"id": n, "js": body}, the body of
// an async function run in the page, or {"id": n, "close": true}, which
// closes the window as its close button does. Each answer is one line
// {"id": n, "ok": result} or {"id": n, "error": text}. The probe also writes
// {"event": "loaded"} whenever a page has finished loading, {"event":
// "mapped"} whenever the window has been mapped on the display, and
// whatever note() is given; each event carries "at", when it happened in
// milliseconds since the epoch (start-up is timed by it). It is off unless
// the program is handed such a socket.
#include <memory>
#include <string>

#include "desktop/framework/app.hpp"

namespace halvane::framework {

class Probe {
 public:
  // Main thread; `fd` stays open until the probe ends, then it is closed.
  Probe(App& app, int fd);
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Writes {"event": name, "at": now}.
  void note(const std::string& name);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace halvane::framework
