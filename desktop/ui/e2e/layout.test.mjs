// The chat screen's layout across the widths the window allows, played
// through the fake desktop bridge: the agent panel folds by itself where it
// would squeeze the conversation and opens over it when asked; a long word
// in the user's own message wraps inside its bubble.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { bridgeAnswers, fakeBridge, newPage, withBackend } from "./harness.mjs";

const h = withBackend();

const t0 = new Date(2026, 0, 5, 9, 0).getTime();
const chats = [{ id: "c1", title: "Words", updated_at: t0, agent_id: "default", approval_mode: null }];
const url = `https://example.com/${"averylongpathsegment".repeat(15)}`;
const stored = [
  { id: 1, role: "user", content: `read ${url} please`, images: [], model: null, created_at: t0 },
  { id: 2, role: "assistant", content: "A reply of some words that should wrap by words, not one a line.", images: [], model: null, route: null, created_at: t0 + 1 },
];

async function open(width) {
  const page = await newPage(h.browser, { viewport: { width, height: 600 } });
  await page.addInitScript(fakeBridge, bridgeAnswers({ chats, messages: stored }));
  await page.goto(h.backend.url());
  const screen = page.getByTestId("chat-screen");
  await screen.getByTestId("messages").getByText("A reply of some words").waitFor();
  return { page, screen };
}

const box = (locator) => locator.boundingBox();

describe("chat layout", () => {
  it("folds the agent panel at the window's minimum width and opens it over the conversation", async () => {
    const { page, screen } = await open(760);
    const details = page.getByRole("complementary", { name: "Agent details" });
    // Shown by the stored preference, yet folded: there is no room beside.
    assert.equal(await details.count(), 0);
    const messages = await box(screen.getByTestId("messages"));
    assert.ok(messages.width >= 400, `the conversation keeps a readable width (${messages.width} px)`);
    const screenBox = await box(screen);
    const send = await box(screen.getByRole("button", { name: "Send", exact: true }));
    assert.ok(send.x + send.width <= screenBox.x + screenBox.width, "Send stays inside the screen");
    // Asked for, it opens over the conversation, which keeps its width.
    await screen.getByRole("button", { name: "Show details", exact: true }).click();
    await details.waitFor();
    await screen.getByTestId("details-over").waitFor();
    assert.equal((await box(screen.getByTestId("messages"))).width, messages.width);
    await details.getByRole("button", { name: "Close details" }).click();
    await details.waitFor({ state: "detached" });
    // The stored preference was not touched by folding.
    assert.equal(await page.evaluate(() => localStorage.getItem("router.details")), "1");

    // Widened, the panel stands beside the conversation again.
    await page.setViewportSize({ width: 1280, height: 600 });
    await details.waitFor();
    assert.equal(await screen.getByTestId("details-over").count(), 0);
    const beside = await box(details);
    assert.ok(beside.x >= (await box(screen.getByTestId("message-area"))).x + 400);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("wraps a long word of the user's own message inside its bubble", async () => {
    const { page, screen } = await open(1100);
    const bubble = screen.locator('[data-role="user"]').getByText(/^read https/);
    const fits = await bubble.evaluate((el) => el.scrollWidth <= el.clientWidth);
    assert.ok(fits, "nothing of the URL is clipped");
    const [b, column] = await Promise.all([box(bubble), box(screen.getByTestId("messages"))]);
    assert.ok(b.x >= column.x && b.x + b.width <= column.x + column.width);
    assert.ok(b.height > 40, "the URL runs over several lines");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
