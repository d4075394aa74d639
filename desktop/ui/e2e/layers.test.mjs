// Dialogs, menus and pickers over the page, in Chromium against
// halvane-http: Escape closes the topmost of them, a modal keeps the focus
// inside, and the plugin editor comes into view with its first field focused.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { newPage, withBackend } from "./harness.mjs";

const h = withBackend();

async function open(hash = "", options) {
  const page = await newPage(h.browser, options);
  await page.goto(h.backend.url(hash));
  return page;
}

// Whether the focused element lies inside the element `locator` names.
const focusInside = (locator) => locator.evaluate((el) => el.contains(document.activeElement));

describe("layers", () => {
  it("closes the topmost layer on Escape: the model picker, then the agent editor; the editor keeps the focus", async () => {
    const page = await open();
    await page.getByTestId("chat-screen").waitFor();
    await page.getByRole("button", { name: "Agent settings" }).click();
    const editor = page.getByRole("dialog", { name: "Edit Assistant" });
    await editor.waitFor();
    assert.ok(await focusInside(editor));
    // Tab and Shift+Tab go round inside the dialog, never to the page behind.
    for (let i = 0; i < 60; i++) {
      await page.keyboard.press("Tab");
      assert.ok(await focusInside(editor), `Tab ${i + 1} stays in the dialog`);
    }
    await editor.getByPlaceholder("e.g. Atlas").focus();
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press("Shift+Tab");
      assert.ok(await focusInside(editor), `Shift+Tab ${i + 1} stays in the dialog`);
    }
    await editor.locator('button[aria-haspopup="listbox"]').click();
    const list = editor.getByRole("listbox");
    await list.waitFor();
    await page.keyboard.press("Escape");
    await list.waitFor({ state: "detached" });
    assert.equal(await editor.count(), 1, "the editor stays while the picker closes");
    await page.keyboard.press("Escape");
    await editor.waitFor({ state: "detached" });

    // The conversation's approval menu closes on Escape too.
    await page.getByTitle("Tool approvals for this conversation").click();
    const menu = page.getByRole("menu");
    await menu.waitFor();
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("closes the add-connection dialog and the agent panel opened over a narrow conversation on Escape", async () => {
    const page = await open("#connections");
    await page.getByRole("button", { name: "Add connection" }).click();
    const dialog = page.getByRole("dialog", { name: "Add connection" });
    await dialog.waitFor();
    await page.keyboard.press("Tab");
    assert.ok(await focusInside(dialog));
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.context().close();

    const narrow = await open("", { viewport: { width: 760, height: 600 } });
    const screen = narrow.getByTestId("chat-screen");
    await screen.getByRole("button", { name: "Show details", exact: true }).click();
    const details = narrow.getByRole("complementary", { name: "Agent details" });
    await details.waitFor();
    await narrow.keyboard.press("Escape");
    await details.waitFor({ state: "detached" });
    assert.deepEqual(narrow.errors, []);
    await narrow.context().close();
  });

  it("brings the plugin editor into view with its first field focused", async () => {
    for (let i = 1; i <= 8; i++) {
      await h.backend.call("POST", "/api/plugins", { id: "", name: `Plugin ${i}`, command: "true", args: [], env: {}, enabled: false });
    }
    const page = await open("#plugins", { viewport: { width: 1100, height: 600 } });
    const last = page.locator('[data-plugin="plugin_8"]');
    await last.scrollIntoViewIfNeeded();
    await last.getByRole("button", { name: "Edit" }).click();
    const editor = page.getByRole("region", { name: "Plugin editor" });
    await editor.getByText("Edit Plugin 8").waitFor();
    const box = await editor.boundingBox();
    assert.ok(box.y >= 0 && box.y < 600, `the editor's top is on screen (${box.y})`);
    assert.equal(await editor.getByPlaceholder("e.g. CRM").evaluate((el) => el === document.activeElement), true);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
