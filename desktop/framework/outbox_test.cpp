// The queue of channel messages on their way into the page, without a
// view: what it takes, when it is full, and who is woken when.
#include "desktop/framework/outbox.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace halvane::framework {
namespace {

// Runs what the outbox queued on the main context (its flush) until `done`.
template <class F>
void iterate_until(F done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

TEST(Outbox, AFullQueueHoldsTheSenderUntilTheNextFlush) {
  auto outbox = std::make_shared<Outbox>();
  Channel channel(outbox, outbox->page(), 7);
  for (std::size_t i = 0; i < Outbox::capacity; ++i) {
    std::string json = std::to_string(i);
    ASSERT_EQ(channel.offer(json), Offer::queued) << i;
  }
  std::string over = "over";
  EXPECT_EQ(channel.offer(over), Offer::full);
  EXPECT_EQ(over, "over");  // still the caller's

  bool woken = false;
  channel.when_room([&] { woken = true; });
  EXPECT_FALSE(woken);
  iterate_until([&] { return woken; });
  EXPECT_EQ(channel.offer(over), Offer::queued);

  // With room, the wake comes at once; a page that is gone wakes the waiter
  // and refuses what it is offered.
  bool at_once = false;
  channel.when_room([&] { at_once = true; });
  EXPECT_TRUE(at_once);
  for (std::size_t i = 1; i < Outbox::capacity; ++i) {
    std::string json = "x";
    ASSERT_EQ(channel.offer(json), Offer::queued) << i;
  }
  bool page_gone = false;
  channel.when_room([&] { page_gone = true; });
  outbox->new_page();
  EXPECT_TRUE(page_gone);
  std::string late = "late";
  EXPECT_EQ(channel.offer(late), Offer::gone);
  iterate_until([&] { return !g_main_context_pending(nullptr); });
}

}  // namespace
}  // namespace halvane::framework
