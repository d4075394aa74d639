// The UI inside a fake desktop bridge: ipcApi end to end in Chromium, with
// the back end's answers scripted in the page.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { bridgeAnswers, fakeBridge, newPage, withBackend } from "./harness.mjs";

const h = withBackend();

async function bridgePage(answers, hash = "") {
  const page = await newPage(h.browser);
  const http = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname.startsWith("/api/")) http.push(r.url());
  });
  await page.addInitScript(fakeBridge, answers);
  await page.goto(h.backend.url(hash));
  await page.getByRole("button", { name: "Assistant" }).waitFor();
  return { page, http };
}

const calls = (page, command) =>
  page.evaluate((c) => window.__ipc.calls.filter((x) => x.command === c), command);
const waitCall = (page, command, count = 1) =>
  page.waitForFunction(([c, n]) => window.__ipc.calls.filter((x) => x.command === c).length >= n, [command, count]);
// Sends a channel message to the stream with that id.
const emit = (page, streamId, event) =>
  page.evaluate(
    ([id, e]) => {
      const call = window.__ipc.calls.find((x) => (x.command === "send" || x.command === "rerun") && x.args.streamId === id);
      window.__ipc.emit(call.args.onEvent.__channel__, e);
    },
    [streamId, event],
  );

async function type(page, text) {
  const box = page.getByPlaceholder("Message Assistant");
  await box.fill(text);
  await box.press("Enter");
}

describe("inside the desktop bridge", () => {
  it("loads through the commands and never asks the HTTP routes", async () => {
    const { page, http } = await bridgePage(bridgeAnswers());
    for (const c of ["meta", "get_settings", "connections", "chats", "agents"]) await waitCall(page, c);
    assert.deepEqual(http, []);
    await page.context().close();
  });

  it("streams a reply, stops it, and keeps the stopped stream's late events out of the next reply", async () => {
    const { page, http } = await bridgePage(bridgeAnswers());
    await type(page, "first");
    await waitCall(page, "send");
    const [send] = await calls(page, "send");
    assert.deepEqual(
      { ...send.args, onEvent: undefined },
      { chatId: "c-new", content: "first", images: [], files: [], pinned: null, streamId: 1, onEvent: undefined },
    );
    assert.deepEqual((await calls(page, "new_chat"))[0].args, { agentId: "default" });
    await page.getByLabel("Agent is working").waitFor();

    await emit(page, 1, { type: "delta", text: '**Bold** <img src=x onerror="window.pwned=1">' });
    await page.locator(".prose-chat strong", { hasText: "Bold" }).waitFor();
    await page.locator(".prose-chat.caret").waitFor();
    assert.equal(await page.locator(".prose-chat img").count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);

    await page.getByRole("button", { name: "Stop" }).click();
    await waitCall(page, "cancel_stream");
    assert.deepEqual((await calls(page, "cancel_stream"))[0].args, { streamId: 1 });
    await page.getByRole("button", { name: "Send" }).waitFor({ state: "attached" });

    await type(page, "second");
    await waitCall(page, "send", 2);
    assert.equal((await calls(page, "send"))[1].args.streamId, 2);
    // The first stream's queued events arrive late, then the second's.
    await emit(page, 1, { type: "delta", text: "STALE" });
    await emit(page, 1, { type: "done", input_tokens: 1, output_tokens: 1 });
    await page.getByRole("button", { name: "Stop" }).waitFor();
    await emit(page, 2, { type: "delta", text: "fresh answer" });
    await emit(page, 2, { type: "done", input_tokens: 1, output_tokens: 2 });
    await page.getByText("fresh answer").waitFor();
    await page.locator(".caret").waitFor({ state: "detached" });
    const replies = await page.locator('[data-role="assistant"]').allInnerTexts();
    assert.equal(replies.length, 2);
    assert.ok(!replies[1].includes("STALE"), replies[1]);
    assert.deepEqual(http, []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("rolls a refused setting back and shows the error", async () => {
    const answers = bridgeAnswers({ extra: { update_settings: { error: "the settings could not be stored: disk full" } } });
    const { page } = await bridgePage(answers, "#routing");
    const box = page.getByLabel("Prefer local models");
    await box.waitFor();
    assert.equal(await box.isChecked(), true);
    await box.click();
    await page.getByRole("alert").filter({ hasText: "disk full" }).waitFor();
    assert.equal(await box.isChecked(), true);
    const [update] = await calls(page, "update_settings");
    assert.equal(update.args.settings.prefer_local, false);

    // Accepted once the back end takes it; the error goes away.
    await page.evaluate(() => {
      window.__ipc.answers.update_settings = { value: null };
    });
    await box.click();
    await page.getByRole("alert").waitFor({ state: "detached" });
    assert.equal(await box.isChecked(), false);
    await page.context().close();
  });

  it("opens the newest chat of the default agent and shows its stored messages", async () => {
    const chats = [
      { id: "c-old", title: "Old", updated_at: 1, agent_id: "default", approval_mode: null },
      { id: "c-other", title: "Other agent", updated_at: 9, agent_id: "a2", approval_mode: null },
      { id: "c-new", title: "Newest", updated_at: 5, agent_id: "default", approval_mode: null },
    ];
    const messages = [
      { id: 1, role: "user", content: "hello", images: [], model: null, created_at: 1 },
      { id: 2, role: "assistant", content: "| a | b |\n|---|---|\n| 1 | 2 |", images: [], model: "p/m", route: null, created_at: 2 },
    ];
    const { page } = await bridgePage(bridgeAnswers({ chats, messages }));
    await waitCall(page, "messages");
    assert.deepEqual((await calls(page, "messages"))[0].args, { chatId: "c-new" });
    await page.locator(".prose-chat table").waitFor();
    await page.context().close();
  });
});
