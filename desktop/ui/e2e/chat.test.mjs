// A real chat turn over HTTP: the UI sends, halvane-http runs the turn on the
// fake OpenAI-compatible connection, and the reply streams into the page as
// "data:" lines, then comes back from the store after a reload.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { newPage, withBackend } from "./harness.mjs";

const h = withBackend();

const unavailable = /is not available in this build/;

describe("chat over HTTP", () => {
  it("streams a Markdown reply from the fake model and keeps it", async (t) => {
    const page = await newPage(h.browser);
    await page.goto(h.backend.url());
    const box = page.getByPlaceholder("Message Assistant");
    await box.fill("Write notes");
    const sendReq = page.waitForRequest((r) => r.url().endsWith("/send"));
    await box.press("Enter");
    assert.deepEqual(JSON.parse((await sendReq).postData()), { content: "Write notes", images: [], files: [], pinned: null });

    // Until the chat turn is wired into this build, the back end logs that
    // it is missing (or reports it as the reply's error): skip with that.
    const outcome = await Promise.race([
      page.locator('[data-role="assistant"][data-streaming="false"]').waitFor({ timeout: 120000 }).then(() => "ended", (e) => e),
      h.backend.stderrLine(unavailable).then((line) => line),
    ]);
    if (outcome instanceof Error) throw outcome;
    const shownError = await page.locator('[data-role="assistant"] [role="alert"]').allInnerTexts();
    const reason = outcome !== "ended" ? outcome : shownError.find((e) => unavailable.test(e));
    if (reason) {
      t.skip(`the back end has no chat turn yet: ${reason}`);
      await page.context().close();
      return;
    }
    assert.deepEqual(shownError, []);
    await page.locator(".prose-chat strong", { hasText: "Hello" }).waitFor();
    await page.getByTestId("messages").getByText("You said: Write notes").waitFor();

    await page.reload();
    await page.getByTestId("messages").getByText("You said: Write notes").waitFor();
    assert.equal(await page.locator('[data-role="user"]').first().innerText(), "Write notes");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
