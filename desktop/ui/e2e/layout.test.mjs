// The chat screen's layout across the widths the window allows, played
// through the fake desktop bridge: the agent panel folds by itself where it
// would squeeze the conversation and opens over it when asked; a long word
// in the user's own message wraps inside its bubble; the look of the caret,
// the thumbnails, the switch and a connection's status line.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { bridgeAnswers, fakeBridge, newPage, withBackend } from "./harness.mjs";

const h = withBackend();

const t0 = new Date(2026, 0, 5, 9, 0).getTime();
const chats = [{ id: "c1", title: "Words", updated_at: t0, agent_id: "default", approval_mode: null }];
const url = `https://example.com/${"averylongpathsegment".repeat(15)}`;
// A picture four times as wide as it is high.
const wide = "iVBORw0KGgoAAAANSUhEUgAAAAQAAAABCAYAAAD5PA/NAAAAD0lEQVR4nGP4z8DwHxkDAEPNB/lfEPxcAAAAAElFTkSuQmCC";
const stored = [
  { id: 1, role: "user", content: `read ${url} please`, images: [wide], model: null, created_at: t0 },
  { id: 2, role: "assistant", content: "A reply of some words that should wrap by words, not one a line.", images: [], model: null, route: null, created_at: t0 + 1 },
];

async function open(width, extra = {}) {
  const page = await newPage(h.browser, { viewport: { width, height: 600 } });
  await page.addInitScript(fakeBridge, bridgeAnswers({ chats, messages: stored, extra }));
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
  it("crops the user's pictures to cover a 128 px square", async () => {
    const { page, screen } = await open(1100);
    const img = screen.locator('[data-role="user"] img');
    await img.evaluate((el) => el.decode());
    const look = await img.evaluate((el) => ({ w: el.clientWidth, h: el.clientHeight, fit: getComputedStyle(el).objectFit }));
    assert.deepEqual(look, { w: 128, h: 128, fit: "cover" });
    await page.context().close();
  });

  it("draws the streaming caret after the text, on its last line", async () => {
    const { page, screen } = await open(1100);
    const box = screen.getByPlaceholder("Message Assistant");
    await box.fill("go on");
    await box.press("Enter");
    await page.waitForFunction(() => window.__ipc.calls.some((c) => c.command === "send"));
    await page.evaluate(() => {
      const call = window.__ipc.calls.findLast((x) => x.command === "send");
      window.__ipc.emit(call.args.onEvent, { type: "delta", text: "One line\n\n- first\n- last" });
    });
    const prose = screen.locator(".prose-chat.caret");
    await prose.waitFor();
    const caret = await prose.evaluate((el) => {
      const item = el.querySelector("li:last-child");
      const after = getComputedStyle(item, "::after");
      const lineHeight = parseFloat(getComputedStyle(item).lineHeight);
      return { content: after.content, margin: after.marginLeft, oneLine: item.getBoundingClientRect().height < lineHeight * 1.5, last: el.lastElementChild.tagName };
    });
    assert.deepEqual(caret, { content: '"▍"', margin: "1px", oneLine: true, last: "UL" });
    // The block itself draws no caret of its own under the list.
    assert.equal(await prose.evaluate((el) => getComputedStyle(el, "::after").content), "none");
    await page.context().close();
  });

  it("keeps a connection's name whole beside a long error, the knob of a switch 2 px from the end", async () => {
    const error = `error sending request: ${"connection refused by the far end ".repeat(6)}`;
    const connection = (id, label, online, err) => ({
      config: { kind: "open_ai_compat", id, label, base_url: "http://127.0.0.1:9/v1", api_key: null },
      kind: "open_ai_compat",
      label,
      enabled: true,
      has_secret: false,
      status: { online, latency_ms: null, error: err },
      note: null,
      models: [],
    });
    const page = await newPage(h.browser, { viewport: { width: 900, height: 600 } });
    await page.addInitScript(fakeBridge, bridgeAnswers({ extra: { connections: { value: [connection("fake", "Fake OpenAI", false, error)] } } }));
    await page.goto(h.backend.url("#connections"));
    const card = page.locator('[data-connection="fake"]');
    const status = card.getByTestId("connection-status");
    await status.waitFor();
    const name = card.getByText("Fake OpenAI", { exact: true });
    assert.equal(await name.evaluate((el) => el.scrollWidth <= el.clientWidth), true, "the name is not cut");
    assert.equal(await status.evaluate((el) => el.scrollWidth > el.clientWidth), true, "the status is cut");
    assert.equal(await status.getAttribute("title"), error);

    const knobGap = (sw) =>
      sw.evaluate((el) => {
        const track = el.getBoundingClientRect();
        const knob = el.firstElementChild.getBoundingClientRect();
        return el.getAttribute("aria-checked") === "true" ? track.right - knob.right : knob.left - track.left;
      });
    const sw = card.getByRole("switch", { name: "Route to Fake OpenAI" });
    assert.equal(await sw.getAttribute("aria-checked"), "true");
    // The knob moves with a transition: wait until it stands still.
    await sw.evaluate((el) => Promise.all(el.firstElementChild.getAnimations().map((a) => a.finished)));
    assert.equal(await knobGap(sw), 2);
    await sw.click();
    await page.waitForFunction(() => document.querySelector('[role="switch"]').getAttribute("aria-checked") === "false");
    await sw.evaluate((el) => Promise.all(el.firstElementChild.getAnimations().map((a) => a.finished)));
    assert.equal(await knobGap(sw), 2);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
  it("grows the composer's box with its lines up to 220 px, and back when lines go", async () => {
    const { page, screen } = await open(1100);
    const box = screen.getByPlaceholder("Message Assistant");
    const height = () => box.evaluate((el) => el.getBoundingClientRect().height);
    const one = await height();
    assert.ok(one >= 36 && one < 48, `one line high (${one})`);
    await box.click();
    for (let i = 0; i < 2; i++) await box.press("Shift+Enter");
    await box.type("third");
    const three = await height();
    assert.ok(three > one * 1.8, `three lines (${three})`);
    for (let i = 0; i < 20; i++) await box.press("Shift+Enter");
    assert.equal(await height(), 220);
    assert.ok(await box.evaluate((el) => el.scrollHeight > el.clientHeight), "beyond 220 px it scrolls");
    // Taking lines away shrinks it again, to one line for one line.
    await box.press("Control+a");
    await box.press("Backspace");
    await box.type("x");
    assert.equal(await height(), one);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
