// The chat screen against the real back end and the fake OpenAI model:
// streamed Markdown, harmless raw HTML and links, tool calls allowed, denied
// and always allowed, the run timeline, stop, re-run on another model, a chat
// finishing off screen, and the memory pill after compaction.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { newPage, withBackend } from "./harness.mjs";

const h = withBackend({ models: ["fake-model", "fake-model-2"] });

// A page on a new conversation (the page opens the newest chat first).
async function openChat(options) {
  const page = await newPage(h.browser, options);
  const earlier = (await h.backend.call("GET", "/api/chats")).length > 0;
  await page.goto(h.backend.url());
  const screen = page.getByTestId("chat-screen");
  const box = screen.getByPlaceholder("Message Assistant");
  const messages = screen.getByTestId("messages");
  if (earlier) {
    await messages.waitFor();
    await screen.locator("header").getByRole("button", { name: "New conversation", exact: true }).click();
  }
  await screen.getByRole("heading", { name: "Assistant" }).waitFor();
  const replies = messages.locator('[data-role="assistant"]');
  // Sends `text` and waits until its reply has ended.
  const send = async (text) => {
    const before = await replies.count();
    await box.fill(text);
    await box.press("Enter");
    await replies.nth(before).waitFor();
    await messages.locator('[data-role="assistant"][data-streaming="true"]').waitFor({ state: "detached" });
    return replies.nth(before);
  };
  // Sends `text` and waits until its reply asks for an approval.
  const ask = async (text) => {
    const before = await replies.count();
    await box.fill(text);
    await box.press("Enter");
    const reply = replies.nth(before);
    await reply.locator('[data-status="approval"]').waitFor();
    return reply;
  };
  return { page, screen, box, messages, replies, send, ask };
}

const call = (tool, input, id) => `tool ${tool} ${JSON.stringify(input)}${id ? ` id=${id}` : ""}`;
const write = (path) => call("write_file", { path, content: `text of ${path}` });

describe("chat screen", () => {
  it("streams Markdown, keeps raw HTML and unsafe links harmless, opens web links outside", async () => {
    const { page, messages, send } = await openChat();
    // A stand-in answers the web link, so nothing leaves the machine.
    await page.context().route("http://127.0.0.1:9/**", (r) => r.fulfill({ body: "outside" }));
    const reply = await send(
      'Look <img src=x onerror="window.pwned=1"> <script>window.pwned=2</script> [bad](javascript:window.pwned=3) [site](http://127.0.0.1:9/page)',
    );
    await reply.locator(".prose-chat strong", { hasText: "Hello" }).waitFor();
    assert.equal(await messages.locator(".prose-chat img, .prose-chat script").count(), 0);
    assert.match(await reply.innerText(), /<img src=x onerror="window.pwned=1">/);
    const bad = reply.locator(".prose-chat a", { hasText: "bad" });
    assert.ok(!((await bad.getAttribute("href")) ?? "").toLowerCase().startsWith("javascript"));
    await bad.click();
    const opened = page.context().waitForEvent("page");
    await reply.locator(".prose-chat a", { hasText: "site" }).click();
    const outside = await opened;
    await outside.waitForURL("http://127.0.0.1:9/page");
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.ok(page.url().startsWith(h.backend.base));
    // The first message carries a time label; the route line opens the timeline.
    assert.equal(await messages.getByTestId("time-label").count(), 1);
    await reply.getByRole("button", { name: /^via fake-model/ }).click();
    for (const entry of ["Classified & routed", "Answered"]) await reply.locator(`[data-entry="${entry}"]`).waitFor();
    assert.match(await reply.getByTestId("run-timeline").innerText(), /first words after/);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("asks before a tool writes: allowed, denied, always allowed", async () => {
    const { page, send, ask } = await openChat({ acceptDownloads: true });
    let reply = await ask(write("notes.md"));
    assert.match(await reply.getByTestId("tool-sentence").innerText(), /^Wants to write notes\.md$/);
    const approval = page.waitForRequest((r) => r.url().includes("/api/approvals/"));
    await reply.getByRole("button", { name: "Allow", exact: true }).click();
    assert.deepEqual(JSON.parse((await approval).postData()), { decision: "allow" });
    await reply.getByText("Tool said:").waitFor();
    await reply.locator('[data-status="done"]').waitFor();
    assert.equal(await reply.getByTestId("tool-sentence").innerText(), "Wrote notes.md");
    // The file it wrote comes as a chip that downloads it.
    const chip = reply.getByTitle("Download notes.md");
    const download = page.waitForEvent("download");
    await chip.click();
    assert.equal((await download).suggestedFilename(), "notes.md");
    await reply.getByRole("button", { name: /^via / }).click();
    await reply.locator('[data-entry="Used 1 tool"]').getByText("files").waitFor();

    reply = await ask(write("no.md"));
    await reply.getByRole("button", { name: "Deny", exact: true }).click();
    await reply.getByText("Declined", { exact: true }).waitFor();
    await reply.getByText("Tool said:").waitFor();
    assert.equal(await reply.locator("[data-file-chip]").count(), 0);

    reply = await ask(write("a1.md"));
    await reply.getByRole("button", { name: "Always allow write file", exact: true }).click();
    await reply.getByText("Tool said:").waitFor();
    // The next call of that tool runs without asking.
    reply = await send(write("a2.md"));
    assert.equal(await reply.locator('[data-status="approval"]').count(), 0);
    await reply.getByTitle("Download a2.md").waitFor();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("stops a reply mid-stream and re-runs the last reply on another model", async () => {
    const { page, screen, box, replies, send } = await openChat();
    await box.fill("hold");
    await box.press("Enter");
    await replies.last().getByText("Holding on").waitFor();
    await screen.getByRole("button", { name: "Stop", exact: true }).click();
    await screen.getByRole("button", { name: "Send", exact: true }).waitFor();
    await screen.locator('[data-role="assistant"][data-streaming="true"]').waitFor({ state: "detached" });
    assert.equal(await replies.last().getByRole("alert").count(), 0);
    assert.match(await replies.last().innerText(), /Holding on/);

    const reply = await send("Write notes");
    await reply.getByRole("button", { name: /^via fake-model(?!-2)/ }).waitFor();
    await reply.hover();
    await reply.getByRole("button", { name: "Re-run" }).click();
    const rerun = page.waitForRequest((r) => r.url().endsWith("/rerun"));
    await reply.getByRole("option", { name: /^fake-model-2/ }).click();
    assert.deepEqual(JSON.parse((await rerun).postData()), { model: { provider_id: "fake", model: "fake-model-2" } });
    const again = replies.last();
    // A re-run names its model: the route is pinned.
    await again.getByRole("button", { name: /^Pinned via fake-model-2/ }).waitFor();
    await again.getByText("You said: Write notes").waitFor();
    // The re-run replaced the reply: one answer to the message.
    assert.equal(await replies.filter({ hasText: "You said: Write notes" }).count(), 1);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("marks a chat that finishes while another one is on screen", async () => {
    const { page, screen, ask } = await openChat();
    // Writing is always allowed by now; editing still asks.
    await ask(call("edit_file", { path: "later.md", old: "a", new: "b" }, "offscreen"));
    await page.getByText("Needs your approval").waitFor();
    await screen.locator("header").getByRole("button", { name: "New conversation", exact: true }).click();
    await screen.getByRole("heading", { name: "Assistant" }).waitFor();
    await h.backend.call("POST", "/api/approvals/offscreen", { decision: "allow" });
    await page.getByRole("status", { name: "New reply" }).first().waitFor();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  // Last: it lowers the compaction threshold for the rest of this back end.
  it("shows the memory pill once earlier messages were compacted", async () => {
    const settings = await h.backend.call("GET", "/api/settings");
    await h.backend.call("PUT", "/api/settings", { ...settings, compress_after_tokens: 10 });
    const { page, send } = await openChat();
    for (const text of ["first question", "second question", "third question"]) await send(text);
    await page.reload();
    const screen = page.getByTestId("chat-screen");
    await screen.getByTestId("messages").getByText("third question", { exact: true }).waitFor();
    const box = screen.getByPlaceholder("Message Assistant");
    await box.fill("fourth question");
    await box.press("Enter");
    const pill = screen.getByRole("button", { name: /earlier messages compressed into \d+ memory chunks?$/ });
    await pill.waitFor();
    await pill.click();
    await screen.getByText("Nothing is deleted.", { exact: false }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
