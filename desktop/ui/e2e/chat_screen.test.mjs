// The chat screen against the real back end and the fake OpenAI model:
// streamed Markdown, harmless raw HTML and links, the run timeline, and tool
// calls allowed, denied and always allowed.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { withBackend } from "./harness.mjs";
import { openChat, write } from "./chat_helpers.mjs";

const h = withBackend();

describe("chat screen", () => {
  it("streams Markdown, keeps raw HTML and unsafe links harmless, opens web links outside", async () => {
    const { page, messages, send } = await openChat(h, );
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
    // The details panel's "Last run" is that reply's timeline.
    const lastRun = page.getByRole("region", { name: "Last run" });
    await lastRun.locator('[data-entry="Classified & routed"]').waitFor();
    assert.match(await lastRun.getByTestId("run-timeline").innerText(), /fake-model/);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("asks before a tool writes: allowed, denied, always allowed", async () => {
    const { page, send, ask } = await openChat(h, { acceptDownloads: true });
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
    // Written in the back end's own home, never in the user's.
    assert.equal(readFileSync(join(h.backend.home, "Agents", "assistant", "notes.md"), "utf8"), "text of notes.md");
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
});
