// Screenshots of the main views in the light and the dark theme, written to
// HALVANE_UI_SHOTS for a person to look at when a view changes. The pages
// are checked for the palette they were asked for.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { bridgeAnswers, fakeBridge, newPage, screenshot, withBackend } from "./harness.mjs";

const h = withBackend();

const reply = [
  "## Plan",
  "Here is what I found, with `inline code` and a [link](https://example.org/).",
  "",
  "- first point",
  `- second point with a long unbroken word: ${"unbroken".repeat(40)}`,
  "",
  "> a quotation",
  "",
  "```js",
  "const answer = 42;",
  "```",
  "",
  "| model | score |",
  "|---|---|",
  "| local | 0.9 |",
].join("\n");

const chats = [{ id: "c1", title: "Release notes", updated_at: 2, agent_id: "default", approval_mode: null }];
const messages = [
  { id: 1, role: "user", content: "Summarise the release, please.", images: [], model: null, created_at: 1 },
  { id: 2, role: "assistant", content: reply, images: [], model: "fake/fake-model", route: null, created_at: 2 },
];

for (const scheme of ["light", "dark"]) {
  describe(`${scheme} theme`, () => {
    it("shows the agent view and every other view in its palette", async () => {
      const page = await newPage(h.browser, { colorScheme: scheme });
      await page.addInitScript(fakeBridge, bridgeAnswers({ chats, messages }));
      await page.goto(h.backend.url());
      await page.locator(".prose-chat table").waitFor();
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg, scheme === "dark" ? "rgb(17, 17, 19)" : "rgb(255, 255, 255)");
      // The long word wraps inside the reply instead of widening the page.
      const wide = await page.evaluate(() => {
        const list = document.querySelector('[data-testid="messages"]').parentElement;
        return list.scrollWidth > list.clientWidth;
      });
      assert.equal(wide, false);
      await screenshot(page, `agent-${scheme}`);
      // The plugins view is reached through "Tools".
      for (const [button, view] of [["Connections", "Connections"], ["Routing", "Routing"], ["Tools", "Plugins"]]) {
        await page.getByRole("button", { name: button }).click();
        await page.getByTestId(`${view.toLowerCase()}-view`).waitFor();
        await screenshot(page, `${view.toLowerCase()}-${scheme}`);
      }
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });
}
