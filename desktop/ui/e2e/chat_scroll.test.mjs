// Following a reply, played through the fake desktop bridge so that several
// events land in one frame: the distance to the end is the one the reader
// had before the update, the user's own send is always followed, and a
// reader who scrolled up is left alone.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { bridgeAnswers, fakeBridge, newPage, withBackend } from "./harness.mjs";

const h = withBackend();

const t0 = new Date(2026, 0, 5, 9, 0).getTime();
const chats = [{ id: "c1", title: "Long", updated_at: t0, agent_id: "default", approval_mode: null }];
const lines = (n, word) => Array.from({ length: n }, (_, i) => `${word} line ${i + 1}`).join("\n\n");
const stored = Array.from({ length: 16 }, (_, i) => ({
  id: i + 1,
  role: i % 2 ? "assistant" : "user",
  content: lines(4, `message ${i + 1}`),
  images: [],
  model: null,
  route: null,
  created_at: t0 + i,
}));

// Every event in one task of the page, so the view renders them in one frame.
const emitAll = (page, events) =>
  page.evaluate((list) => {
    const call = window.__ipc.calls.findLast((x) => x.command === "send");
    for (const e of list) window.__ipc.emit(call.args.onEvent, e);
  }, events);

describe("following a reply", () => {
  it("follows from where the reader was, follows a send, leaves a reader who scrolled up", async () => {
    const page = await newPage(h.browser);
    await page.addInitScript(fakeBridge, bridgeAnswers({ chats, messages: stored }));
    await page.addInitScript(() => localStorage.setItem("router.details", "0"));
    await page.goto(h.backend.url());
    const screen = page.getByTestId("chat-screen");
    const area = screen.getByTestId("message-area");
    const box = screen.getByPlaceholder("Message Assistant");
    await area.getByText("message 16 line 4").waitFor();
    const gap = () => area.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
    const scrollTo = (top) => area.evaluate((el, t) => (el.scrollTop = t === "gap44" ? el.scrollHeight - el.clientHeight - 44 : t), top);

    // The user's own send goes to the end, even from the top of the list.
    await scrollTo(0);
    assert.ok((await gap()) > 1000);
    await box.fill("tidy the build folder");
    await box.press("Enter");
    await area.getByLabel("Agent is working").waitFor();
    assert.ok((await gap()) < 2, `a send scrolls to the end (gap ${await gap()})`);

    // 44 px from the end, one frame brings a long text, a tool row and its
    // approval: the prompt is scrolled into view.
    await scrollTo("gap44");
    await emitAll(page, [
      { type: "routed", decision: { chosen: { provider_id: "fake", model: "m" }, chosen_name: "M", fallbacks: [], classification: null, reason: "", pinned: false } },
      { type: "delta", text: lines(8, "reply") },
      { type: "tool_call", call: { id: "k1", name: "run_command", input: { command: "rm -rf ./build" } } },
      { type: "tool_approval", call_id: "k1" },
    ]);
    const allow = area.getByRole("button", { name: "Allow", exact: true });
    await allow.waitFor();
    assert.ok((await gap()) < 2, `the approval is followed (gap ${await gap()})`);
    const [button, view] = await Promise.all([allow.boundingBox(), area.boundingBox()]);
    assert.ok(button.y + button.height <= view.y + view.height, "the Allow button is on screen");

    // A reader 400 px up stays where they are while the reply grows.
    const top = await area.evaluate((el) => ((el.scrollTop = el.scrollHeight - el.clientHeight - 400), el.scrollTop));
    await emitAll(page, [{ type: "tool_result", call_id: "k1", output: "done", is_error: false }, { type: "delta", text: lines(6, "more") }]);
    await area.getByText("more line 6").waitFor();
    assert.equal(await area.evaluate((el) => el.scrollTop), top);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
