// web_fetch: the direct download, the content-type rules, the fallback to an
// Ollama fetch service, and the cut of the result.
#include <exception>

#include "runtime/runtime.hpp"
#include "tools/web/charset.hpp"
#include "tools/web/html_text.hpp"
#include "tools/web/json_body.hpp"
#include "tools/web/web_tools.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace halvane::web {
namespace {

constexpr std::size_t short_page_chars = 400;

// A header value counts only when it is visible ASCII and tabs.
std::string content_type_of(const runtime::HttpResponse& response) {
  auto value = response.header("content-type");
  if (!value) return {};
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 32 && u <= 126))) return {};
  }
  return text::ascii_lower(*value);
}

bool starts_with_lt(std::string_view text) { return text::trim_start(text).starts_with('<'); }

// The body, never more than the cap in memory: a declared length over it
// fails before reading, a body that grows past it fails once it does.
asio::awaitable<std::string> read_page(runtime::HttpResponse& response, std::size_t cap) {
  auto encoding = response.header("content-encoding");
  const bool identity = !encoding || text::ascii_lower(*encoding) == "identity";
  if (auto length = response.header("content-length"); length && identity) {
    char* end = nullptr;
    unsigned long long declared = std::strtoull(length->c_str(), &end, 10);
    if (end && *end == '\0' && !length->empty() && declared > cap) {
      response.cancel();
      throw Error("page is too large (" + std::to_string(declared) + " bytes)");
    }
  }
  std::string body;
  // Throwing ends the transfer; the rest is never read, so the whole size is
  // unknown.
  const runtime::HttpResponse::BodySink sink = [&body, cap](std::string_view piece) {
    if (piece.size() > cap - body.size())
      throw Error("page is too large (more than " + std::to_string(cap) + " bytes)");
    body += piece;
  };
  co_await response.read_into(sink);
  co_return body;
}

}  // namespace

asio::awaitable<std::string> WebTools::fetch(std::string url, std::uint64_t max_chars) const {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    throw Error("only http(s) URLs can be fetched");
  }
  std::optional<Page> direct;
  std::exception_ptr direct_error;
  bool refused = false;
  try {
    direct = co_await fetch_direct(url);
  } catch (const AddressRefused&) {
    direct_error = std::current_exception();
    refused = true;
  } catch (...) {
    direct_error = std::current_exception();
  }

  std::optional<Page> outcome;
  if (direct && utf8::length(direct->text) >= short_page_chars) outcome = std::move(direct);
  // A refused address stays refused: it is not handed to another service to
  // open, and neither is a URL carrying a user name or password, nor one
  // whose host is not a plain name resolving here to public addresses.
  auto fallback = refused ? std::nullopt : fallback_request();
  if (!outcome && fallback) {
    const bool may = co_await may_hand_on(options_.guard, url);
    if (!may) fallback.reset();
  }
  if (!outcome && fallback) {
    try {
      std::string text = co_await fetch_via_ollama(std::move(*fallback), url);
      outcome = Page{url, std::move(text)};
    } catch (...) {
      // The fallback's own failure is never shown; the direct result speaks.
    }
  }
  if (!outcome) {
    if (!direct) std::rethrow_exception(direct_error);
    outcome = std::move(direct);
  }

  std::string text = std::move(outcome->text);
  if (utf8::length(text) > max_chars) {
    text = std::string(utf8::prefix_chars(text, max_chars)) + "\n\xE2\x80\xA6 truncated at " +
           std::to_string(max_chars) + " characters; pass a larger max_chars for more";
  }
  co_return "URL: " + without_userinfo(outcome->url) + "\n\n" + text;
}

asio::awaitable<WebTools::Page> WebTools::fetch_direct(const std::string& url) const {
  runtime::HttpRequest request = runtime::HttpRequest::get(url);
  request.accept_compressed = true;
  SendPolicy policy;
  policy.guard = &options_.guard;
  Exchange exchange = co_await send(std::move(request), std::move(policy));
  runtime::HttpResponse& response = exchange.response;
  const std::string final_url = without_userinfo(exchange.url);
  const std::string type = content_type_of(response);
  if (!response.is_success()) {
    response.cancel();
    throw Error("HTTP " + runtime::status_text(response.status()) + " from " + final_url);
  }
  const std::string body = co_await read_page(response, max_page_bytes);
  // Decoding and converting a page of up to a few MB is CPU work: it runs
  // on the blocking pool, not on the event loop that carries every stream.
  co_return co_await runtime::blocking([&]() -> Page {
    const std::string declared = charset_of(type);
    std::string text = to_utf8(body, declared);
    const bool html = type.find("html") != std::string::npos || (type.empty() && starts_with_lt(text));
    if (!html && !(type.starts_with("text/") || type.find("json") != std::string::npos ||
                   type.find("xml") != std::string::npos || type.empty())) {
      throw Error(final_url + " is " + type +
                  ", not a web page. Download it with run_command (curl) if you need it.");
    }
    if (!html) return Page{exchange.url, std::move(text)};

    if (declared.empty()) {
      if (std::string meta = meta_charset(body); !meta.empty()) text = to_utf8(body, meta);
    }
    std::string title;
    if (auto found = between(text, "<title", "</title>")) title = strip_tags("<x" + std::string(*found));
    std::string converted = html_to_text(text);
    if (title.empty()) return Page{exchange.url, std::move(converted)};
    return Page{exchange.url, "# " + title + "\n\n" + converted};
  });
}

std::optional<runtime::HttpRequest> WebTools::fallback_request() const {
  for (const auto& backend : backends_) {
    if (backend.kind == SearchBackend::Kind::OllamaApp) {
      return runtime::HttpRequest::post(without_trailing_slashes(backend.payload) + "/api/experimental/web_fetch");
    }
    if (backend.kind == SearchBackend::Kind::OllamaCloud) {
      return runtime::HttpRequest::post(without_trailing_slashes(endpoints_.ollama_cloud) + "/api/web_fetch")
          .with_bearer(backend.payload);
    }
  }
  return std::nullopt;
}

asio::awaitable<std::string> WebTools::fetch_via_ollama(runtime::HttpRequest request, const std::string& url) const {
  nlohmann::json body = {{"url", url}};
  request = std::move(request).with_json(body.dump());
  SendPolicy policy;
  Exchange exchange = co_await send(std::move(request), std::move(policy));
  if (!exchange.response.is_success()) {
    throw Error("HTTP " + runtime::status_text(exchange.response.status()) + " from the fetch service");
  }
  nlohmann::json answer = parse_json_body(co_await exchange.response.read_all(max_page_bytes));
  std::string title = text_member(answer, "title");
  std::string content = text_member(answer, "content");
  if (text::blank(content)) throw Error("the fetch service returned no content");
  if (title.empty()) co_return content;
  co_return "# " + title + "\n\n" + content;
}

}  // namespace halvane::web
