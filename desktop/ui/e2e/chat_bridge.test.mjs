// Chat-screen cases that need event orders or failures the real back end
// does not give on demand, played through the fake desktop bridge: time
// labels across gaps, a whole command shown for approval, a refused answer
// offering the buttons again (and not where no answer can succeed),
// reasoning, notices and errors.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { bridgeAnswers, fakeBridge, newPage, withBackend } from "./harness.mjs";

const h = withBackend();

const calls = (page, command) => page.evaluate((c) => window.__ipc.calls.filter((x) => x.command === c), command);
const waitCall = (page, command, count = 1) =>
  page.waitForFunction(([c, n]) => window.__ipc.calls.filter((x) => x.command === c).length >= n, [command, count]);
const emit = (page, event) =>
  page.evaluate((e) => {
    const call = window.__ipc.calls.findLast((x) => x.command === "send");
    window.__ipc.emit(call.args.onEvent, e);
  }, event);

const half = 30 * 60 * 1000;
const t0 = new Date(2026, 0, 5, 9, 0).getTime();
const chats = [{ id: "c1", title: "Earlier", updated_at: t0, agent_id: "default", approval_mode: null }];
const stored = [
  { id: 1, role: "user", content: "one", images: [], model: null, created_at: t0 },
  { id: 2, role: "assistant", content: "two", images: [], model: "fake/m", route: null, created_at: t0 + half },
  { id: 3, role: "user", content: "three", images: [], model: null, created_at: t0 + 2 * half + 1 },
  {
    id: 4,
    role: "assistant",
    content: "four",
    images: [],
    model: "fake/m",
    created_at: t0 + 2 * half + 2,
    route: {
      chosen: { provider_id: "fake", model: "m" },
      chosen_name: "Model M",
      fallbacks: [],
      classification: null,
      reason: "fell back after an error",
      pinned: true,
    },
    steps: [
      { kind: "text", text: "four" },
      { kind: "tool", call: { id: "w1", name: "write_file", input: { path: "kept.md" } }, output: "Not run", is_error: true, denied: true },
    ],
  },
];

describe("chat screen in the desktop bridge", () => {
  it("labels times across gaps and shows stored routes and declined steps", async () => {
    const page = await newPage(h.browser, { locale: "en-US" });
    await page.addInitScript(fakeBridge, bridgeAnswers({ chats, messages: stored }));
    await page.goto(h.backend.url());
    const messages = page.getByTestId("chat-screen").getByTestId("messages");
    await messages.getByText("four").waitFor();
    // Exactly 30 minutes apart: no label; a millisecond more: a label.
    const labels = await messages.getByTestId("time-label").allInnerTexts();
    assert.equal(labels.length, 2);
    assert.match(labels[0], /Mon, Jan 5, /);
    const last = messages.locator('[data-role="assistant"]').last();
    await last.getByLabel("Pinned").waitFor();
    await last.getByLabel("Fell back").waitFor();
    await last.getByText("Declined", { exact: true }).waitFor();
    assert.equal(await last.locator("[data-file-chip]").count(), 0);
    await last.getByRole("button", { name: /via Model M/ }).click();
    await last.locator('[data-entry="Model pinned"]').waitFor();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("shows the whole command to approve and offers the buttons again when the answer fails", async () => {
    const page = await newPage(h.browser);
    await page.addInitScript(fakeBridge, bridgeAnswers({ extra: { approve: { error: "the approval could not be delivered" } } }));
    await page.addInitScript(() => localStorage.setItem("router.details", "0"));
    await page.goto(h.backend.url());
    const screen = page.getByTestId("chat-screen");
    // Details hidden by the stored preference.
    await screen.getByRole("button", { name: "Show details", exact: true }).waitFor();
    assert.equal(await page.getByRole("complementary", { name: "Agent details" }).count(), 0);

    const box = screen.getByPlaceholder("Message Assistant");
    await box.fill("clean up");
    await box.press("Enter");
    await waitCall(page, "send");
    await emit(page, { type: "thinking", text: "Which files are old?" });
    await screen.getByRole("button", { name: "Thinking…" }).click();
    await screen.getByText("Which files are old?").waitFor();
    await emit(page, { type: "notice", message: "Using the terminal" });
    await screen.getByTestId("notice").getByText("Using the terminal").waitFor();
    const command = `find . -name '*.tmp' ${"-o -name x ".repeat(40)}; rm -rf ./build`;
    await emit(page, { type: "tool_call", call: { id: "k1", name: "run_command", input: { command } } });
    await screen.getByLabel("Running").waitFor();
    assert.equal(await screen.getByLabel("Agent is working").count(), 0);
    await emit(page, { type: "tool_approval", call_id: "k1" });
    const shown = screen.getByLabel("Command to approve");
    assert.equal(await shown.innerText(), command);
    assert.equal(await shown.evaluate((el) => getComputedStyle(el).overflowY), "auto");

    const allow = screen.getByRole("button", { name: "Allow", exact: true });
    await allow.click();
    await screen.getByRole("alert").filter({ hasText: "the approval could not be delivered" }).waitFor();
    await allow.waitFor();
    await page.evaluate(() => {
      window.__ipc.answers.approve = { value: null };
    });
    await allow.click();
    await allow.waitFor({ state: "detached" });
    const answers = (await calls(page, "approve")).map((c) => c.args);
    assert.deepEqual(answers, [
      { callId: "k1", decision: "allow" },
      { callId: "k1", decision: "allow" },
    ]);
    await emit(page, { type: "tool_result", call_id: "k1", output: "removed 3 files", is_error: false });
    await screen.getByLabel("Agent is working").waitFor();

    // An answer that the back end no longer waits for cannot succeed: the
    // buttons do not come back, the step is no longer waiting.
    await page.evaluate(() => {
      window.__ipc.answers.approve = { error: "this approval is no longer pending" };
    });
    await emit(page, { type: "tool_call", call: { id: "k2", name: "run_command", input: { command: "ls" } } });
    await emit(page, { type: "tool_approval", call_id: "k2" });
    const second = screen.locator('[data-tool="run_command"]').nth(1);
    await second.getByRole("button", { name: "Deny", exact: true }).click();
    await second.getByRole("alert").filter({ hasText: "this approval is no longer pending" }).waitFor();
    assert.equal(await second.getAttribute("data-status"), "running");
    assert.equal(await second.getByRole("button", { name: "Allow", exact: true }).count(), 0);
    assert.equal((await calls(page, "approve")).length, 3);
    await emit(page, { type: "tool_result", call_id: "k2", output: "Not run: the turn ended", is_error: true });
    await emit(page, { type: "error", message: "the model went away" });
    await screen.getByRole("alert").filter({ hasText: "the model went away" }).waitFor();
    await screen.getByRole("button", { name: "Thought process" }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
  it("shows memory chunks made during the session after the message they end with", async () => {
    const page = await newPage(h.browser);
    await page.addInitScript(fakeBridge, bridgeAnswers());
    await page.goto(h.backend.url());
    const screen = page.getByTestId("chat-screen");
    const box = screen.getByPlaceholder("Message Assistant");
    const answer = (command, value) => page.evaluate(([c, v]) => (window.__ipc.answers[c] = { value: v }), [command, value]);
    const msg = (id, role, content) => ({ id, role, content, images: [], model: null, created_at: 1000 + id });
    await box.fill("first");
    await box.press("Enter");
    await waitCall(page, "send");
    await answer("messages", [msg(1, "user", "first"), msg(2, "assistant", "one")]);
    await emit(page, { type: "delta", text: "one" });
    await emit(page, { type: "done", input_tokens: 1, output_tokens: 1 });
    // The composer sends again once the page shows the reply ended, which
    // can be a frame after the event.
    await screen.getByRole("button", { name: "Send" }).waitFor();

    await box.fill("second");
    await box.press("Enter");
    await waitCall(page, "send", 2);
    await emit(page, { type: "memory", chunks: 1, compressing: true });
    await answer("chunks", [{ seq: 1, first_msg: 1, last_msg: 2, messages: 2, title: "Opening", summary: "They said hi", created_at: 2000 }]);
    await answer("messages", [msg(1, "user", "first"), msg(2, "assistant", "one"), msg(3, "user", "second")]);
    await emit(page, { type: "memory", chunks: 1, compressing: false });
    const pill = screen.getByRole("button", { name: /2 earlier messages compressed into 1 memory chunk/ });
    await pill.waitFor();
    // It stands after the first reply, before the second message.
    const order = await screen.getByTestId("messages").evaluate((el) => el.innerText.replace(/\s+/g, " "));
    assert.match(order, /one.*2 earlier messages compressed.*second/);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
