#include "providers/orvix_login.hpp"

#include <array>
#include <optional>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "providers/orvix_account.hpp"
#include "providers/orvix_codec.hpp"
#include "runtime/os_error.hpp"
#include "runtime/timeout.hpp"
#include "runtime/timer.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace halvane::providers::orvix_account {

namespace {

constexpr std::string_view timed_out = "Sign-in timed out. Start it again from Halvane.";
constexpr std::string_view style =
    "body{font:15px system-ui,sans-serif;display:grid;place-items:center;min-height:90vh;margin:0;color:#222;"
    "background:#fafafa}@media(prefers-color-scheme:dark){body{color:#eee;background:#141414}}main{text-align:"
    "center;padding:24px}h1{font-size:20px;margin:0 0 8px}p{opacity:.7}";

// A decimal length without sign or with one "+"; none when it is no such
// number. Saturates, so an absurd length is simply too large.
std::optional<std::size_t> parse_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value > max_body ? value : value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

std::size_t content_length(std::string_view head) {
  while (!head.empty()) {
    std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      if (text::iequals_ascii(text::trim_ascii(line.substr(0, colon)), "content-length"))
        return parse_length(text::trim_ascii(line.substr(colon + 1))).value_or(0);
    }
    if (lf == std::string_view::npos) break;
    head.remove_prefix(lf + 1);
  }
  return 0;
}

// The first word and the second of the request line.
std::pair<std::string_view, std::string_view> method_and_target(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto next_word = [&line]() {
    auto space = [](char c) { return c == ' ' || c == '\t'; };
    while (!line.empty() && space(line.front())) line.remove_prefix(1);
    std::size_t n = 0;
    while (n < line.size() && !space(line[n])) ++n;
    std::string_view word = line.substr(0, n);
    line.remove_prefix(n);
    return word;
  };
  std::string_view method = next_word();
  std::string_view target = next_word();
  return {method, target};
}

const std::string* first_value(const std::vector<std::pair<std::string, std::string>>& form, std::string_view key) {
  for (const auto& [k, v] : form)
    if (k == key) return &v;
  return nullptr;
}

// Reads once into `buffer`; 0 at the end of the peer's data.
asio::awaitable<std::size_t> read_some(asio::ip::tcp::socket& socket, std::string& buffer) {
  std::array<char, read_step> piece;
  asio::error_code ec;
  std::size_t n = co_await socket.async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return 0;
  if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
  if (ec) runtime::throw_os_error(ec);
  buffer.append(piece.data(), n);
  co_return n;
}

}  // namespace

std::string page(std::string_view title, std::string_view message) {
  std::string out =
      "<!doctype html><html><head><meta charset=utf-8><meta name=viewport "
      "content=\"width=device-width\"><title>";
  out += title;
  out += "</title><style>";
  out += style;
  out += "</style></head><body><main><h1>";
  out += title;
  out += "</h1><p>";
  out += message;
  out += "</p></main></body></html>";
  return out;
}

asio::awaitable<void> respond(asio::ip::tcp::socket& socket, std::string_view status, std::string_view title,
                              std::string_view message) {
  std::string body = page(title, message);
  std::string answer = "HTTP/1.1 ";
  answer += status;
  answer += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  answer += std::to_string(body.size());
  answer += "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
  answer += body;
  asio::error_code ec;
  co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

asio::awaitable<CallbackOutcome> handle_callback(asio::ip::tcp::socket& socket, std::string_view expected_state) {
  std::string buffer;
  buffer.reserve(read_step);
  std::size_t head_end = 0;
  while (true) {
    if (co_await read_some(socket, buffer) == 0) throw Error("connection closed before the request ended");
    if (auto at = find(buffer, "\r\n\r\n")) {
      head_end = *at + 4;
      break;
    }
    if (buffer.size() > max_head) throw Error("request too large");
  }
  const std::string head = utf8::repair(std::string_view(buffer).substr(0, head_end));
  const std::size_t length = content_length(head);
  if (length > max_body) throw Error("request too large");
  while (buffer.size() < head_end + length)
    if (co_await read_some(socket, buffer) == 0) break;
  const std::string body = utf8::repair(std::string_view(buffer).substr(head_end, length));

  auto [method, target] = method_and_target(head);
  std::string_view path = target.substr(0, target.find('?'));
  if (method != "POST" || path != "/callback") {
    co_await respond(socket, "404 Not Found", "Not found", "There is nothing here.");
    co_return CallbackOutcome{};
  }
  const auto form = parse_form(body);
  const std::string* state = first_value(form, "state");
  if (!constant_time_eq(state ? *state : std::string_view(), expected_state)) {
    co_await respond(socket, "400 Bad Request", "Sign-in link expired", "Start signing in again from Halvane.");
    co_return CallbackOutcome{};
  }
  if (first_value(form, "error")) {
    co_await respond(socket, "200 OK", "Sign-in cancelled", "You can close this tab.");
    co_return CallbackOutcome{CallbackOutcome::Kind::cancelled, {}};
  }
  // The token becomes an Authorization header: anything outside the bearer
  // character set (a decoded line break, say) is no session.
  const std::string* token = first_value(form, "token");
  if (token && !token->empty() && is_bearer_token(*token)) {
    co_await respond(socket, "200 OK", "Halvane is signed in", "You can close this tab and return to Halvane.");
    co_return CallbackOutcome{CallbackOutcome::Kind::token, *token};
  }
  co_await respond(socket, "400 Bad Request", "Sign-in failed", "No session was sent. Start again from Halvane.");
  co_return CallbackOutcome{};
}

PendingLogin::PendingLogin(runtime::TcpListener listener, std::string state, std::string browser_address)
    : listener_(std::move(listener)), state_(std::move(state)), browser_address_(std::move(browser_address)) {}

PendingLogin PendingLogin::start(const asio::any_io_executor& executor) {
  auto listener = with_context("opening a local port for sign-in",
                               [&] { return runtime::TcpListener::bind_loopback(executor, 0); });
  std::string state = random_state();
  std::string address = console_url() + "/desktop-login?port=" + std::to_string(listener.port()) +
                        "&state=" + state + "&client=" + text::percent_encode("Halvane");
  return PendingLogin(std::move(listener), std::move(state), std::move(address));
}

asio::awaitable<CallbackOutcome> PendingLogin::wait(LoginLimits limits) {
  struct CloseOnExit {
    runtime::TcpListener& listener;
    ~CloseOnExit() { listener.close(); }
  } close_on_exit{listener_};

  // On the clock the limits' sleeps measure against, so tests can move both.
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = runtime::steady_now(executor) + limits.deadline;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - runtime::steady_now(executor));
    if (left.count() <= 0) throw Error(std::string(timed_out));
    std::optional<asio::ip::tcp::socket> socket;
    try {
      socket.emplace(co_await runtime::with_timeout(left, listener_.accept()));
    } catch (const runtime::TimeoutError&) {
      throw Error(std::string(timed_out));
    }
    try {
      CallbackOutcome outcome = co_await runtime::with_timeout(limits.per_connection, handle_callback(*socket, state_));
      if (outcome.kind != CallbackOutcome::Kind::nothing) co_return outcome;
    } catch (const runtime::TimeoutError&) {
      log::debug("a sign-in callback connection stalled");
    } catch (const asio::system_error&) {
      throw;  // the task was aborted
    } catch (const std::exception& e) {
      log::debug("ignored a sign-in callback: " + error_text(e));
    }
  }
}

}  // namespace halvane::providers::orvix_account
