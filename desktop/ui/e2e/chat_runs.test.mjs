// Replies as they run, against the real back end and the fake OpenAI model:
// stop mid-stream, re-run on another model, a chat finishing off screen, and
// the memory pill after compaction.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { withBackend } from "./harness.mjs";
import { call, openChat } from "./chat_helpers.mjs";

const h = withBackend({ models: ["fake-model", "fake-model-2"] });

describe("chat runs", () => {
  it("stops a reply mid-stream and re-runs the last reply on another model", async () => {
    const { page, screen, box, replies, send } = await openChat(h, );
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
    const { page, screen, ask } = await openChat(h, );
    // Editing asks first (the default mode asks before changes).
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
    const { page, send } = await openChat(h, );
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
