#include "testing/desktop/test_display.hpp"

#include <brotli/encode.h>

#include <cstdlib>
#include <list>
#include <stdexcept>

namespace halvane::framework::test {

bool wait_for(const std::function<bool()>& ready) {
  // A guard against a hang, short of ctest's 300 s: on a loaded machine a
  // WebKit page load took longer than a minute.
  gint64 deadline = g_get_monotonic_time() + 240 * G_USEC_PER_SEC;
  // Wakes the loop now and then so that the deadline is seen even when
  // nothing else happens.
  guint tick = g_timeout_add(
      100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!ready()) {
    if (g_get_monotonic_time() > deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

nlohmann::json run_js(WebKitWebView* view, const std::string& body) {
  struct Result {
    bool done = false;
    std::string json;
    std::string error;
  } r;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          r->error = error ? error->message : "no result";
          if (error) g_error_free(error);
        } else {
          if (jsc_value_is_undefined(value)) {
            r->json = "null";
          } else {
            char* text = jsc_value_to_json(value, 0);
            r->json = text ? text : "null";
            g_free(text);
          }
          g_object_unref(value);
        }
        r->done = true;
      },
      &r);
  if (!wait_for([&] { return r.done; })) throw std::runtime_error("the script did not finish: " + body);
  if (!r.error.empty()) throw std::runtime_error(r.error);
  return nlohmann::json::parse(r.json);
}

context::AssetSource fixture_assets(std::map<std::string, std::string> files) {
  // The table points into these; they live as long as the test program.
  struct Packed {
    std::list<std::string> keys, stored;
    std::vector<context::Asset> assets;
    std::vector<std::string_view> hashes{"'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"};
  };
  static std::list<Packed> tables;
  Packed& p = tables.emplace_back();
  for (const auto& [key, plain] : files) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
      throw std::runtime_error("cannot compress " + key);
    out.resize(size);
    p.assets.push_back({p.keys.emplace_back(key), p.stored.emplace_back(std::move(out)), plain.size()});
  }
  context::AssetSource s;
  s.assets = p.assets;
  s.script_hashes = p.hashes;
  return s;
}

std::map<std::string, std::string> WindowFixture::default_page() {
  return {
      {"/index.html",
       "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Halvane</title>"
       "<script type=\"module\" crossorigin src=\"/assets/app.js\"></script>"
       "<link rel=\"stylesheet\" crossorigin href=\"/assets/app.css\"></head><body><div id=\"root\"></div>"
       "<script>window.inlineRan = true;</script>"
       "<img id=\"data\" "
       "src=\"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAEElEQVR4nGP4z8AAQQxwFgBB0gX7h/"
       "C5SAAAAABJRU5ErkJggg==\">"
       "<a id=\"out\" href=\"https://example.com/clicked\" target=\"_blank\">an outside link</a>"
       "</body></html>"},
      {"/assets/app.js",
       "window.appRan = true;\n"
       "document.getElementById('root').textContent = 'Halvane window test';\n"},
      {"/assets/app.css",
       "body { background: rgb(20, 120, 200); margin: 0; }\n"
       "#root { color: white; font: 48px sans-serif; padding: 40px; }\n"
       "#out { display: block; padding: 20px; color: yellow; font: 32px sans-serif; }\n"},
  };
}

WindowFixture::WindowFixture() {
  options.ephemeral = true;
  options.opener = opener.opener();
  options.restart = [this] { ++restarts; };
  options.commands = [this](Call c) -> bool {
    calls.push_back(c.name);
    if (c.name == "echo") {
      c.reply.ok(c.args);
    } else if (c.name == "fail") {
      c.reply.fail("unknown agent ghost: no such record");
    } else if (c.name == "later") {
      threads.emplace_back([r = c.reply] { r.ok("from another thread"); });
    } else if (c.name == "drop") {
      // The reply goes out of scope unanswered.
    } else if (c.name == "stream") {
      std::optional<Channel> ch = c.channel(c.args.value("onEvent", nlohmann::json()));
      if (!ch) {
        c.reply.fail("invalid type: expected an event channel");
        return true;
      }
      int n = c.args.value("n", 0);
      threads.emplace_back([ch = *ch, r = c.reply, n] {
        int sent = 0;
        for (int i = 0; i < n; ++i) sent += ch.send(nlohmann::json{{"type", "delta"}, {"i", i}}.dump()) ? 1 : 0;
        r.ok(sent);
      });
    } else if (c.name == "page") {
      c.reply.ok(c.page);
    } else if (c.name == "keep") {
      kept = c.channel(c.args.value("onEvent", nlohmann::json()));
      c.reply.ok(kept.has_value());
    } else {
      return false;
    }
    return true;
  };
}

WindowFixture::~WindowFixture() {
  for (auto& t : threads) t.join();
  app.reset();
  // Lets the answers and messages still queued for the main loop go.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void WindowFixture::open(std::map<std::string, std::string> files) {
  options.assets = fixture_assets(files.empty() ? default_page() : std::move(files));
  app = std::make_unique<App>(options);
  app->when_view([this] {
    view = WEBKIT_WEB_VIEW(app->native_view());
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
                       if (e == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(data);
                     }),
                     &loads_finished);
  });
  if (!wait_for([&] { return loads_finished > 0; })) throw std::runtime_error("the page did not load");
}

void WindowFixture::reload_and_wait() {
  int before = loads_finished;
  webkit_web_view_reload(view);
  if (!wait_for([&] { return loads_finished > before; })) throw std::runtime_error("the page did not reload");
}

nlohmann::json WindowFixture::invoke(const std::string& name, const nlohmann::json& args) {
  return js("return await window.__HALVANE_BRIDGE__.invoke(" + nlohmann::json(name).dump() + ", " + args.dump() +
            ").then(v => ({ok: v}), e => ({error: e}));");
}

}  // namespace halvane::framework::test
