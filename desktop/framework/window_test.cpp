// The window, the asset scheme, the policy and the navigation rules, in a
// real WebKitGTK view.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "desktop/framework/navigation.hpp"
#include "testing/desktop/test_display.hpp"

namespace halvane::framework::test {
namespace {

class Window : public ::testing::Test, public WindowFixture {};

TEST_F(Window, SchemeServesAssetsWithTypesAndThePolicyHeader) {
  open();
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), "halvane://localhost/index.html");
  auto r = js(R"(
    const get = async (p) => { const x = await fetch(p); return {status: x.status, type: x.headers.get('content-type'),
                              csp: x.headers.get('content-security-policy'), body: await x.text()}; };
    return {doc: await get('/connections'), script: await get('/assets/app.js'), css: await get('/assets/app.css'),
            gone: await get('/assets/gone.js'), title: document.title};)");
  EXPECT_EQ(r["title"], "Halvane");
  EXPECT_EQ(r["doc"]["status"], 200);
  EXPECT_EQ(r["doc"]["type"], "text/html");
  EXPECT_EQ(r["doc"]["body"], default_page()["/index.html"]);
  EXPECT_EQ(r["doc"]["csp"],
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: "
            "http://ipc.localhost; script-src 'self' 'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='; "
            "base-uri 'none'; form-action 'none'; object-src 'none'");
  EXPECT_EQ(r["script"]["type"], "text/javascript");
  EXPECT_TRUE(r["script"]["csp"].is_null());
  EXPECT_EQ(r["script"]["body"], default_page()["/assets/app.js"]);
  EXPECT_EQ(r["css"]["type"], "text/css");
  EXPECT_EQ(r["gone"]["status"], 404);
}

TEST_F(Window, PolicyBlocksInlineScriptsAndOutsideLoadsButShowsDataImages) {
  open();
  auto r = js(R"(
    const seen = [];
    const both = new Promise((done) => document.addEventListener('securitypolicyviolation', (e) => {
      seen.push(e.effectiveDirective + ' ' + e.blockedURI);
      if (seen.length === 2) done();
    }));
    let fetched;
    try { await fetch('http://127.0.0.1:9/data'); fetched = 'fetched'; } catch (e) { fetched = 'blocked'; }
    const img = new Image();
    const remote = new Promise((done) => { img.onload = () => done('loaded'); img.onerror = () => done('error'); });
    img.src = 'http://127.0.0.1:9/pixel.png';
    const remoteImage = await remote;
    await both;
    const data = document.getElementById('data');
    if (!data.complete) await new Promise((done) => { data.onload = done; data.onerror = done; });
    return {inline: window.inlineRan === undefined, appRan: window.appRan === true, fetched, remoteImage,
            seen: seen.sort(), dataWidth: data.naturalWidth, dataHeight: data.naturalHeight};)");
  EXPECT_EQ(r["inline"], true) << "the inline script ran";
  EXPECT_EQ(r["appRan"], true);
  EXPECT_EQ(r["fetched"], "blocked");
  EXPECT_EQ(r["remoteImage"], "error");
  EXPECT_EQ(r["seen"], nlohmann::json({"connect-src http://127.0.0.1:9/data", "img-src http://127.0.0.1:9/pixel.png"}));
  EXPECT_EQ(r["dataWidth"], 3);
  EXPECT_EQ(r["dataHeight"], 2);
}

// The window maps and draws before WebKit starts: its view, and with it the
// page, comes only once the window is on the screen.
TEST_F(Window, MapsBeforeItsViewIsBuiltThenLoadsThePage) {
  options.assets = fixture_assets(default_page());
  app = std::make_unique<App>(options);
  EXPECT_EQ(app->native_view(), nullptr);
  bool mapped = false;
  g_signal_connect(app->native_window(), "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     *static_cast<bool*>(data) = true;
                     return FALSE;
                   }),
                   &mapped);
  std::optional<bool> mapped_first;
  app->when_view([&] {
    mapped_first = mapped;
    view = WEBKIT_WEB_VIEW(app->native_view());
  });
  ASSERT_TRUE(wait_for([&] { return mapped_first.has_value(); }));
  EXPECT_TRUE(*mapped_first);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(gtk_bin_get_child(GTK_BIN(app->native_window())), GTK_WIDGET(view));
  ASSERT_TRUE(wait_for([&] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view); }));
  EXPECT_EQ(js("return document.title;"), "Halvane");
}

TEST_F(Window, MainWindowFromTheConfiguration) {
  open();
  GtkWindow* w = GTK_WINDOW(app->native_window());
  EXPECT_STREQ(gtk_window_get_title(w), "Halvane");
  int width = 0, height = 0;
  gtk_window_get_default_size(w, &width, &height);
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 820);
  EXPECT_TRUE(gtk_window_get_resizable(w));
  EXPECT_TRUE(gtk_window_get_decorated(w));
  EXPECT_EQ(app->label(), "main");
  ASSERT_TRUE(wait_for([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(w)) == 1280; }));
  // Asked for less than the minimum, the window keeps the minimum.
  gtk_window_resize(w, 300, 200);
  ASSERT_TRUE(wait_for([&] {
    return gtk_widget_get_allocated_width(GTK_WIDGET(w)) == 760 &&
           gtk_widget_get_allocated_height(GTK_WIDGET(w)) == 520;
  }));
  auto title = invoke("plugin:window|title");
  EXPECT_EQ(title["ok"], "Halvane");
}

TEST_F(Window, ScreenshotShowsThePage) {
  open();
  cairo_surface_t* shot = nullptr;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        *static_cast<cairo_surface_t**>(data) =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error) g_error_free(error);
      },
      &shot);
  ASSERT_TRUE(wait_for([&] { return shot != nullptr; }));
  if (const char* dir = std::getenv("HALVANE_SCREENSHOT_DIR"))
    cairo_surface_write_to_png(shot, (std::string(dir) + "/window.png").c_str());
  cairo_surface_flush(shot);
  int w = cairo_image_surface_get_width(shot), h = cairo_image_surface_get_height(shot);
  int stride = cairo_image_surface_get_stride(shot);
  const unsigned char* px = cairo_image_surface_get_data(shot);
  ASSERT_GT(w, 0);
  std::set<std::uint32_t> colours;
  std::size_t background = 0;
  for (int y = 0; y < h; y += 2)
    for (int x = 0; x < w; x += 2) {
      std::uint32_t p = *reinterpret_cast<const std::uint32_t*>(px + y * stride + x * 4) & 0xffffff;
      colours.insert(p);
      if (p == ((20u << 16) | (120u << 8) | 200u)) ++background;
    }
  cairo_surface_destroy(shot);
  // The page's background fills most of it, and its text draws many shades.
  EXPECT_GT(background, static_cast<std::size_t>(w / 2) * (h / 2) / 2);
  EXPECT_GT(colours.size(), 20u);

  // And the X server shows the same in the window itself.
  GtkWidget* window = GTK_WIDGET(app->native_window());
  GdkPixbuf* screen = nullptr;
  ASSERT_TRUE(wait_for([&] {
    if (screen) g_object_unref(screen);
    screen = gdk_pixbuf_get_from_window(gtk_widget_get_window(window), 0, 0, gtk_widget_get_allocated_width(window),
                                        gtk_widget_get_allocated_height(window));
    if (!screen) return false;
    const guchar* p = gdk_pixbuf_get_pixels(screen) +
                      gdk_pixbuf_get_rowstride(screen) * (gdk_pixbuf_get_height(screen) / 2) +
                      gdk_pixbuf_get_n_channels(screen) * (gdk_pixbuf_get_width(screen) / 2);
    return p[0] == 20 && p[1] == 120 && p[2] == 200;
  }));
  if (const char* dir = std::getenv("HALVANE_SCREENSHOT_DIR"))
    gdk_pixbuf_save(screen, (std::string(dir) + "/screen.png").c_str(), "png", nullptr, nullptr);
  g_object_unref(screen);
}

TEST_F(Window, OutsideNavigationsGoToTheOpenerAndTheViewStays) {
  open();
  js("location.href = 'file:///etc/hostname';");
  js("location.href = 'https://example.com/page';");
  ASSERT_TRUE(wait_for([&] { return opener.opened.size() == 1; }));
  EXPECT_EQ(opener.opened[0], "https://example.com/page");

  // A real click on a link that asks for a new window.
  auto box = js("const r = document.getElementById('out').getBoundingClientRect(); return {x: r.x + 10, y: r.y + 10};");
  GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(view));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    e->button.window = GDK_WINDOW(g_object_ref(target));
    e->button.x = box["x"].get<double>();
    e->button.y = box["y"].get<double>();
    e->button.button = 1;
    e->button.time = GDK_CURRENT_TIME;
    gdk_event_set_device(e, pointer);
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
  ASSERT_TRUE(wait_for([&] { return opener.opened.size() == 2; }));
  EXPECT_EQ(opener.opened[1], "https://example.com/clicked");
  EXPECT_TRUE(on_app_origin(webkit_web_view_get_uri(view)));
  EXPECT_EQ(js("return window.appRan === true;"), true) << "the page was replaced";
}

TEST_F(Window, DeveloperToolsFollowTheBuild) {
  open();
  bool on = webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view));
#ifdef NDEBUG
  EXPECT_FALSE(on);
  EXPECT_EQ(invoke("plugin:webview|internal_toggle_devtools")["error"], "developer tools are off in this build");
#else
  EXPECT_TRUE(on);
#endif
}

// The page's alerts and confirmations: the framework's own dialog, titled
// by the application, in the page's palette when the page is dark.
GtkMessageDialog* script_dialog() {
  GtkMessageDialog* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_MESSAGE_DIALOG(l->data);
  g_list_free(all);
  return found;
}

std::string dialog_text(GtkMessageDialog* box) {
  gchar* text = nullptr;
  g_object_get(box, "text", &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

double background_red(GtkWidget* widget) {
  GdkRGBA* colour = nullptr;
  gtk_style_context_get(gtk_widget_get_style_context(widget), GTK_STATE_FLAG_NORMAL, "background-color", &colour,
                        nullptr);
  double red = colour ? colour->red : -1;
  if (colour) gdk_rgba_free(colour);
  return red;
}

TEST_F(Window, ScriptDialogsAreTheApplicationsOwnInThePagesPalette) {
  open();
  struct Case {
    const char* script;
    const char* theme;
    int response;
    const char* answer;
    bool dark;
  };
  const Case cases[] = {
      {"confirm('Delete Atlas?')", "light", GTK_RESPONSE_OK, "true", false},
      {"confirm('Delete Atlas?')", "dark", GTK_RESPONSE_CANCEL, "false", true},
      {"alert('Could not open the file') === undefined", "dark", GTK_RESPONSE_OK, "true", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.script) + " " + c.theme);
    // The palette note goes before the call on the same channel, so the
    // framework has it once the call is answered.
    js(std::string("document.documentElement.setAttribute('data-theme', '") + c.theme +
       "'); await window.__HALVANE_BRIDGE__.invoke('plugin:window|title'); "
       "setTimeout(() => { window.answer = String(" + c.script + "); }, 0); return true;");
    GtkMessageDialog* box = nullptr;
    ASSERT_TRUE(wait_for([&] { return (box = script_dialog()) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(box)), "Halvane");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(box)), GTK_WINDOW(app->native_window()));
    EXPECT_NE(dialog_text(box).find(c.script[0] == 'c' ? "Delete Atlas?" : "Could not open the file"), std::string::npos);
    const double red = background_red(GTK_WIDGET(box));
    if (c.dark)
      EXPECT_NEAR(red, 0x1e / 255.0, 0.01);
    else
      EXPECT_GT(red, 0.5);
    gtk_dialog_response(GTK_DIALOG(box), c.response);
    ASSERT_TRUE(wait_for([&] { return script_dialog() == nullptr; }));
    EXPECT_EQ(js("return window.answer;"), c.answer);
  }
}

}  // namespace
}  // namespace halvane::framework::test
