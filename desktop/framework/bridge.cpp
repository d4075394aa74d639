#include <charconv>
#include <stdexcept>

#include "desktop/framework/app_impl.hpp"
#include "desktop/framework/grants.hpp"
#include "desktop/framework/navigation.hpp"
#include "util/error.hpp"

namespace halvane::framework {

namespace {

// Outside input: nesting deeper than this is refused before it is built.
constexpr int max_depth = 128;

nlohmann::json parse_limited(const std::string& text) {
  return nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > max_depth) throw std::runtime_error("the arguments nest too deeply");
    return true;
  });
}

std::string take_text(char* owned) {
  std::string s = owned ? owned : "";
  g_free(owned);
  return s;
}

std::optional<std::uint32_t> channel_id(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& s = value.get_ref<const std::string&>();
  std::string_view prefix = channel_marker;
  if (!s.starts_with(prefix) || s.size() == prefix.size()) return std::nullopt;
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(s.data() + prefix.size(), s.data() + s.size(), id);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return id;
}

constexpr const char* foreign_call = "calls are accepted only from the application's own pages";

}  // namespace

void App::Impl::on_message(JSCValue* message, WebKitScriptMessageReply* native_reply) {
  Reply reply(std::make_shared<Reply::State>(outbox, native_reply, jsc_value_get_context(message)));
  // The handler is visible to whatever page the view shows: only our own
  // page, holding the bridge's token, may call.
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!uri || !on_app_origin(uri)) return reply.fail(foreign_call);

  Call call;
  try {
    nlohmann::json m = parse_limited(take_text(jsc_value_to_json(message, 0)));
    if (!m.is_object() || !m.value("token", nlohmann::json()).is_string() || m["token"] != token)
      return reply.fail(foreign_call);
    // The bridge's own note of the page's palette, for the dialogs it asks for.
    if (m.contains("theme") && m["theme"].is_string()) {
      dialogs.page_dark = m["theme"] == "dark";
      return reply.ok(nullptr);
    }
    if (!m.value("cmd", nlohmann::json()).is_string()) return reply.fail("a call needs a command name");
    call.name = m["cmd"].get<std::string>();
    if (m.contains("args") && m["args"].is_string()) call.args = parse_limited(m["args"].get<std::string>());
    if (call.args.is_null()) call.args = nlohmann::json::object();
  } catch (const std::exception& e) {
    return reply.fail(std::string("invalid call: ") + e.what());
  }
  std::uint64_t page = outbox->page();
  call.page = page;
  std::shared_ptr<Outbox> out = outbox;
  call.channel = [out, page](const nlohmann::json& value) -> std::optional<Channel> {
    auto id = channel_id(value);
    if (!id) return std::nullopt;
    return Channel(out, page, *id);
  };
  call.reply = reply;

  try {
    if (call.name.starts_with("plugin:")) {
      Caller caller{true, uri, window_config.label, window_config.label};
      if (auto refused = refusal(options.grants, call.name, caller)) return reply.fail(*refused);
      auto op = operations.find(call.name);
      if (op == operations.end()) return reply.fail(call.name + " is not available in this build");
      std::string name = call.name;
      op->second(std::move(call));
      return;
    }
    std::string name = call.name;
    if (!options.commands || !options.commands(std::move(call))) reply.fail("unknown command " + name);
  } catch (const std::exception& e) {
    reply.fail(error_text(e));
  }
}

}  // namespace halvane::framework
