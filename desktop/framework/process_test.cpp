// Single instance and restart, with real second processes.
#include "desktop/framework/process.hpp"

#include <gtest/gtest.h>
#include <sys/random.h>

#include <cstdlib>

#include "desktop/framework/single_instance.hpp"
#include "testing/desktop/test_display.hpp"

namespace halvane::framework::test {
namespace {

std::string unique_identifier() {
  unsigned int n = 0;
  if (getrandom(&n, sizeof n, 0) != sizeof n) n = static_cast<unsigned>(getpid());
  return "dev.halvane.Test" + std::to_string(getpid()) + "x" + std::to_string(n);
}

struct ChildRun {
  bool done = false;
  int status = -1;
  std::string out;
};

// Starts `args` and collects its output and exit status through the main loop.
void start(std::vector<std::string> args, ChildRun& run, const std::map<std::string, std::string>& env = {}) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
  for (const auto& [k, v] : env) g_subprocess_launcher_setenv(launcher, k.c_str(), v.c_str(), TRUE);
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* p = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  g_object_unref(launcher);
  ASSERT_TRUE(p) << error->message;
  g_subprocess_communicate_utf8_async(
      p, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<ChildRun*>(data);
        char* out = nullptr;
        GSubprocess* sp = G_SUBPROCESS(source);
        if (g_subprocess_communicate_utf8_finish(sp, result, &out, nullptr, nullptr)) r->out = out ? out : "";
        g_free(out);
        r->status = g_subprocess_get_if_exited(sp) ? g_subprocess_get_exit_status(sp) : -1;
        r->done = true;
        g_object_unref(sp);
      },
      &run);
}

TEST(SingleInstance, ASecondProcessHandsItsStartToTheFirstAndEnds) {
  std::string id = unique_identifier();
  auto first = SingleInstance::claim(id, {{"halvane"}, "/"});
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->holds_name());
  std::vector<Launch> launches;
  first->on_second_launch([&](Launch l) { launches.push_back(std::move(l)); });

  ChildRun second;
  start({HALVANE_INSTANCE_HELPER, "instance", id, "notes.md", "--flag"}, second);
  ASSERT_TRUE(wait_for([&] { return second.done && launches.size() == 1; }));
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "handed off\n");
  EXPECT_EQ(launches[0].args,
            (std::vector<std::string>{HALVANE_INSTANCE_HELPER, "instance", id, "notes.md", "--flag"}));
  EXPECT_FALSE(launches[0].cwd.empty());

  // Once the first lets go, the next launch is the first again.
  first.reset();
  ChildRun third;
  start({HALVANE_INSTANCE_HELPER, "instance", id}, third);
  ASSERT_TRUE(wait_for([&] { return third.done; }));
  EXPECT_EQ(third.status, 3);
  EXPECT_EQ(third.out, "primary\n");
}

TEST(SingleInstance, TheSecondLaunchBringsTheWindowForward) {
  WindowFixture f;
  f.open();
  std::string id = unique_identifier();
  auto first = SingleInstance::claim(id, {{"halvane"}, "/"});
  ASSERT_TRUE(first);
  bool presented = false;
  first->on_second_launch([&](Launch) {
    f.app->present();
    presented = true;
  });
  GtkWindow* w = GTK_WINDOW(f.app->native_window());
  gtk_widget_hide(GTK_WIDGET(w));
  ASSERT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w)));
  ChildRun second;
  start({HALVANE_INSTANCE_HELPER, "instance", id}, second);
  ASSERT_TRUE(wait_for([&] { return second.done && presented; }));
  EXPECT_EQ(second.status, 0);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w)));
}

TEST(Restart, ReplacesTheProcessWithTheSameProgramAndArguments) {
  ChildRun run;
  start({HALVANE_INSTANCE_HELPER, "restart", "a b", "c"}, run);
  ASSERT_TRUE(wait_for([&] { return run.done; }));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "restarted: restart|a b|c\n");

  // An AppImage restarts into the image, not into the unpacked program.
  ChildRun image;
  start({HALVANE_INSTANCE_HELPER, "restart", "x"}, image, {{"APPIMAGE", HALVANE_INSTANCE_HELPER}});
  ASSERT_TRUE(wait_for([&] { return image.done; }));
  EXPECT_EQ(image.out, "restarted: restart|x\n");
  ChildRun missing;
  start({HALVANE_INSTANCE_HELPER, "restart", "x"}, missing, {{"APPIMAGE", "/nonexistent/Halvane.AppImage"}});
  ASSERT_TRUE(wait_for([&] { return missing.done; }));
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("couldn't restart /nonexistent/Halvane.AppImage"), std::string::npos) << missing.out;
}

}  // namespace
}  // namespace halvane::framework::test

namespace halvane::framework::test {
namespace {

TEST(MainThread, WorkPostedFromAnotherThreadRunsOnTheMainThread) {
  std::thread::id main = std::this_thread::get_id(), ran;
  bool done = false;
  // The main loop is idle between iterations here: the work must still wait
  // for the main thread rather than run on the poster.
  std::thread poster([&] {
    post_to_main([&] {
      ran = std::this_thread::get_id();
      done = true;
    });
  });
  poster.join();
  EXPECT_FALSE(done);
  ASSERT_TRUE(wait_for([&] { return done; }));
  EXPECT_EQ(ran, main);
}

}  // namespace
}  // namespace halvane::framework::test
