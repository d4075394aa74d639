#include "desktop/framework/probe.hpp"

#include <gio/gunixinputstream.h>
#include <gio/gunixoutputstream.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

namespace halvane::framework {

struct Probe::State {
  App* app = nullptr;  // null once the probe has ended
  int fd = -1;
  GDataInputStream* input = nullptr;
  GOutputStream* output = nullptr;
  GCancellable* cancel = nullptr;
  gulong load_handler = 0;
  gulong map_handler = 0;

  void write(const nlohmann::json& line) {
    if (!output) return;
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    g_output_stream_write_all(output, text.data(), text.size(), nullptr, nullptr, nullptr);
  }
};

namespace {

using StatePtr = std::shared_ptr<Probe::State>;

nlohmann::json event(const char* name) { return {{"event", name}, {"at", g_get_real_time() / 1000}}; }

struct Pending {
  StatePtr state;
  nlohmann::json id;
};

void script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  nlohmann::json answer = {{"id", p->id}};
  if (!value) {
    answer["error"] = error ? error->message : "no result";
    if (error) g_error_free(error);
  } else {
    char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    answer["ok"] = json ? nlohmann::json::parse(json, nullptr, false) : nlohmann::json();
    g_free(json);
    g_object_unref(value);
  }
  if (p->state->app) p->state->write(answer);
}

void read_next(const StatePtr& state);

void line_read(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<StatePtr> holder(static_cast<StatePtr*>(data));
  StatePtr state = *holder;
  GError* error = nullptr;
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish_utf8(state->input, result, &length, &error);
  if (error) g_error_free(error);
  if (!line || !state->app) {
    g_free(line);
    return;
  }
  nlohmann::json m = nlohmann::json::parse(line, nullptr, false);
  g_free(line);
  nlohmann::json id = m.is_object() ? m.value("id", nlohmann::json()) : nlohmann::json();
  auto* view = static_cast<WebKitWebView*>(state->app->native_view());
  if (m.is_object() && m.value("close", false)) {
    if (auto* window = static_cast<GtkWidget*>(state->app->native_window())) gtk_window_close(GTK_WINDOW(window));
    state->write({{"id", id}, {"ok", true}});
  } else if (m.is_object() && m.contains("js") && m["js"].is_string()) {
    std::string body = m["js"].get<std::string>();
    if (view)
      webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                     script_done, new Pending{state, id});
    else
      state->write({{"id", id}, {"error", "the window is closed"}});
  } else {
    state->write({{"id", id}, {"error", "not a probe request"}});
  }
  read_next(state);
}

void read_next(const StatePtr& state) {
  g_data_input_stream_read_line_async(state->input, G_PRIORITY_DEFAULT, state->cancel, line_read,
                                      new StatePtr(state));
}

void probe_load_changed(WebKitWebView*, WebKitLoadEvent load, gpointer data) {
  if (load == WEBKIT_LOAD_FINISHED) static_cast<Probe::State*>(data)->write(event("loaded"));
}

gboolean probe_mapped(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Probe::State*>(data)->write(event("mapped"));
  return FALSE;
}

}  // namespace

Probe::Probe(App& app, int fd) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.app = &app;
  s.fd = fd;
  s.input = g_data_input_stream_new(g_unix_input_stream_new(fd, FALSE));
  // The data stream holds the base stream; drop our own reference.
  g_object_unref(g_filter_input_stream_get_base_stream(G_FILTER_INPUT_STREAM(s.input)));
  s.output = g_unix_output_stream_new(fd, FALSE);
  s.cancel = g_cancellable_new();
  // The view comes once the window has been mapped; its page's load starts after this.
  app.when_view([state = std::weak_ptr<State>(state_)] {
    StatePtr held = state.lock();
    if (!held || !held->app) return;
    if (auto* view = held->app->native_view())
      held->load_handler = g_signal_connect(view, "load-changed", G_CALLBACK(probe_load_changed), held.get());
  });
  if (auto* window = app.native_window())
    s.map_handler = g_signal_connect(window, "map-event", G_CALLBACK(probe_mapped), &s);
  read_next(state_);
}

Probe::~Probe() {
  State& s = *state_;
  if (s.load_handler && s.app->native_view()) g_signal_handler_disconnect(s.app->native_view(), s.load_handler);
  if (s.map_handler && s.app->native_window()) g_signal_handler_disconnect(s.app->native_window(), s.map_handler);
  s.app = nullptr;
  g_cancellable_cancel(s.cancel);
  g_object_unref(s.cancel);
  g_object_unref(s.output);
  s.output = nullptr;
  // The pending read still holds the input stream; it ends cancelled.
  g_object_unref(s.input);
  close(s.fd);
}

void Probe::note(const std::string& name) { state_->write(event(name.c_str())); }

}  // namespace halvane::framework
