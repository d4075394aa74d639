#include "desktop/framework/app.hpp"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "desktop/framework/app_impl.hpp"
#include "desktop/framework/bridge_script.hpp"
#include "desktop/framework/navigation.hpp"
#include "runtime/child_process.hpp"
#include "util/random.hpp"

namespace halvane::framework {

namespace {

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !on_app_origin(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  context::Response asset = context::serve(
      impl->options.assets, webkit_uri_scheme_request_get_path(request), impl->options.config.security.csp);
  gsize size = asset.body.size();
  GBytes* bytes = g_bytes_new(asset.body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset.status),
                                        asset.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, asset.content_type.c_str());
  // The type goes into the headers as well: the page's own fetches read it there.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset.content_type.c_str());
  if (asset.policy) soup_message_headers_append(headers, "Content-Security-Policy", asset.policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void hand_outside(App::Impl* impl, const char* uri) {
  if (!impl->options.opener) return;
  if (auto error = impl->options.opener(uri)) g_warning("couldn't open %s: %s", uri, error->c_str());
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  // WebKit does not say whether a navigation is the main frame's; subframes
  // follow the same rule, and the policy keeps outside frames out anyway.
  Route route =
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? route_new_window(target) : route_navigation(target, true);
  if (route == Route::stay) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (route == Route::open_outside) hand_outside(impl, target.c_str());
  return TRUE;
}

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<App::Impl*>(data)->outbox->new_page();
}

void process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  static_cast<App::Impl*>(data)->outbox->new_page();
  webkit_web_view_reload(view);
}

gboolean message_received(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<App::Impl*>(data)->on_message(value, reply);
  return TRUE;
}

// The window is on the screen: its view is built once GTK has drawn its
// first frame (drawing runs before idle sources of this priority).
gboolean window_mapped(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  if (!impl->view_source)
    impl->view_source = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          auto* impl = static_cast<App::Impl*>(data);
          impl->view_source = 0;
          impl->build_view();
          return G_SOURCE_REMOVE;
        },
        impl, nullptr);
  return FALSE;
}

void window_destroyed(GtkWidget*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  if (impl->view_source) {
    g_source_remove(impl->view_source);
    impl->view_source = 0;
  }
  impl->view_waiters.clear();
  impl->window = nullptr;
  impl->view = nullptr;
  impl->outbox->close();
  if (impl->loop) g_main_loop_quit(impl->loop);
}

}  // namespace

bool AppOptions::default_developer_tools() {
#ifdef NDEBUG
  return false;
#else
  return true;
#endif
}

void prepare_environment() {
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // With WebKit's DMABuf renderer off, nothing in the window draws through
  // GDK's GL, yet GDK opens the GL driver at start-up (and with software
  // rendering LLVM) only to pick X visuals by their GL traits: a quarter of
  // a second before the window can map. A user's own GDK_GL stays, and the
  // programs the tools start (a GTK program among them) keep their GL.
  const char* dmabuf = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  if (dmabuf && std::strcmp(dmabuf, "1") == 0 && !std::getenv("GDK_GL")) {
    ::setenv("GDK_GL", "disable", 0);
    runtime::withhold_from_children("GDK_GL", "disable");
  }
}

void open_display() {
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open the display");
  // GTK has adopted the user's locale for everything; what GTK and WebKit
  // show keeps it, but numbers written to files, requests and tool results
  // need a full stop, and C libraries we call (the workbook writer among
  // them) format through this one. Only changed when it differs: a second
  // call must not touch the locale while other threads format numbers.
  const char* numeric = std::setlocale(LC_NUMERIC, nullptr);
  if (!numeric || std::strcmp(numeric, "C") != 0) std::setlocale(LC_NUMERIC, "C");
}

App::App(AppOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = std::move(options);
  if (m.options.config.windows.empty()) throw std::runtime_error("the configuration names no window");
  m.window_config = m.options.config.windows.front();
  m.token = random_hex(24);
  open_display();
  m.add_builtin_operations();
  m.add_updater_operations();

  const context::Window& w = m.window_config;
  m.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(m.window), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(m.window), w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(m.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(m.window), GTK_WIN_POS_NONE);
  gtk_window_set_resizable(GTK_WINDOW(m.window), w.resizable);
  gtk_window_set_decorated(GTK_WINDOW(m.window), w.decorations);
  gtk_window_set_deletable(GTK_WINDOW(m.window), w.closable);
  if (m.options.icon.rgba.size() == static_cast<std::size_t>(m.options.icon.width) * m.options.icon.height * 4 &&
      m.options.icon.width > 0) {
    GBytes* pixels = g_bytes_new(m.options.icon.rgba.data(), m.options.icon.rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, m.options.icon.width,
                                                m.options.icon.height, m.options.icon.width * 4);
    gtk_window_set_icon(GTK_WINDOW(m.window), icon);
    g_object_unref(icon);
    g_bytes_unref(pixels);
  }
  m.dialogs.parent = GTK_WINDOW(m.window);
  m.dialogs.title = w.title;
  g_signal_connect(m.window, "destroy", G_CALLBACK(window_destroyed), &m);

  // WebKit's start-up in this process (its context, the view, the web
  // process it launches and the display it opens for it) takes longer than
  // everything before it: a window that is shown waits for it only once
  // it is on the screen, its first frame drawn. A hidden window, which
  // never maps, gets its view now.
  if (!w.visible) {
    m.build_view();
    return;
  }
  g_signal_connect(m.window, "map-event", G_CALLBACK(window_mapped), &m);
  gtk_widget_show(m.window);
  if (w.focus) gtk_window_present(GTK_WINDOW(m.window));
}

void App::Impl::build_view() {
  if (view || !window) return;
  Impl& m = *this;
  if (m.view_source) {
    g_source_remove(m.view_source);
    m.view_source = 0;
  }
  g_signal_handlers_disconnect_by_func(m.window, reinterpret_cast<gpointer>(window_mapped), &m);

  m.web_context = m.options.ephemeral ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
  webkit_web_context_register_uri_scheme(m.web_context, context::app_scheme, serve, &m, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(m.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, context::app_scheme);
  // Module scripts load with "crossorigin"; without CORS on the scheme they
  // are refused.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, context::app_scheme);

  m.content = webkit_user_content_manager_new();
  std::string allow = app_origin() + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  std::string script = bridge_script(m.token);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(m.content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(m.content, "halvane", nullptr);
  g_signal_connect(m.content, "script-message-with-reply-received::halvane", G_CALLBACK(message_received), &m);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, m.window_config.devtools.value_or(m.options.developer_tools));
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  m.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m.web_context, "user-content-manager",
                                        m.content, "settings", settings, nullptr));
  g_object_unref(settings);
  m.outbox->attach(m.view);
  g_signal_connect(m.view, "decide-policy", G_CALLBACK(decide_policy), &m);
  g_signal_connect(m.view, "create", G_CALLBACK(refuse_new_view), &m);
  g_signal_connect(m.view, "load-changed", G_CALLBACK(load_changed), &m);
  g_signal_connect(m.view, "web-process-terminated", G_CALLBACK(process_ended), &m);
  answer_script_dialogs(m.view, &m.dialogs);
  gtk_container_add(GTK_CONTAINER(m.window), GTK_WIDGET(m.view));
  gtk_widget_show(GTK_WIDGET(m.view));

  // Those waiting for the view hear of it before its page starts loading.
  std::vector<std::function<void()>> waiting = std::exchange(m.view_waiters, {});
  for (auto& fn : waiting) fn();

  std::string start = app_origin() + "/" + m.window_config.url;
  if (m.view) webkit_web_view_load_uri(m.view, start.c_str());
}

App::~App() {
  Impl& m = *impl_;
  m.outbox->close();
  if (m.view_source) g_source_remove(m.view_source);
  m.view_waiters.clear();
  // No update task outlives the window it answers.
  m.updater_runtime.reset();
  if (m.view) g_signal_handlers_disconnect_by_data(m.view, &m.dialogs);
  if (m.window) {
    g_signal_handlers_disconnect_by_data(m.window, &m);
    gtk_widget_destroy(m.window);
  }
  if (m.content) {
    g_signal_handlers_disconnect_by_data(m.content, &m);
    g_object_unref(m.content);
  }
  if (m.web_context) g_object_unref(m.web_context);
  if (m.loop) g_main_loop_unref(m.loop);
}

void App::when_view(std::function<void()> fn) {
  Impl& m = *impl_;
  if (m.view)
    fn();
  else if (m.window)
    m.view_waiters.push_back(std::move(fn));
}

void App::add_operation(std::string name, Operation op) { impl_->operations[std::move(name)] = std::move(op); }

void App::run(const std::function<void(App&)>& setup) {
  Impl& m = *impl_;
  if (!m.window) return;
  if (!m.loop) m.loop = g_main_loop_new(nullptr, FALSE);
  struct Start {
    App* app;
    const std::function<void(App&)>* setup;
  } start{this, &setup};
  if (setup)
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          auto* s = static_cast<Start*>(data);
          try {
            (*s->setup)(*s->app);
          } catch (...) {
            s->app->impl_->setup_error = std::current_exception();
            s->app->quit();
          }
          return G_SOURCE_REMOVE;
        },
        &start, nullptr);
  g_main_loop_run(m.loop);
  if (m.setup_error) std::rethrow_exception(std::exchange(m.setup_error, nullptr));
}

void App::quit() {
  if (impl_->loop) g_main_loop_quit(impl_->loop);
}

void App::present() {
  if (!impl_->window) return;
  GtkWindow* w = GTK_WINDOW(impl_->window);
  gtk_window_deiconify(w);
  gtk_widget_show(impl_->window);
  gtk_window_present(w);
}

const std::string& App::label() const { return impl_->window_config.label; }
const context::Config& App::config() const { return impl_->options.config; }
const context::Package& App::package() const { return impl_->options.package; }
void* App::native_window() const { return impl_->window; }
void* App::native_view() const { return impl_->view; }

}  // namespace halvane::framework
