// The routing view against the real back end: the route preview for a typed
// prompt, the classifier line, and per-category preferences saved and read back.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import { bridgeAnswers, fakeBridge, fakeConnectionId, fakeModel, newPage, screenshot, withBackend } from "./harness.mjs";

const h = withBackend();
const second = "fake-b";

const settingsSaved = (page) =>
  page.waitForResponse((r) => r.url().endsWith("/api/settings") && r.request().method() === "PUT");
const storedPrefs = async () => (await h.backend.call("GET", "/api/settings")).category_preferences ?? {};

async function addToRow(page, category, connectionId) {
  const row = page.locator(`[data-category="${category}"]`);
  await row.getByRole("button", { name: "Add" }).click();
  const list = row.getByRole("listbox");
  // Pick-only: Auto is never offered.
  assert.equal(await list.getByRole("option", { name: /^Auto/ }).count(), 0);
  const saved = settingsSaved(page);
  await list.locator(`[data-group="${connectionId}"]`).getByRole("option").first().click();
  await saved;
}

describe("routing", () => {
  before(async () => {
    // A second connection to the same fake service, so a list can be reordered.
    await h.backend.call("POST", "/api/providers", {
      kind: "open_ai_compat",
      id: second,
      label: "Fake B",
      base_url: h.backend.fakeUrl,
      api_key: null,
    });
  });

  it("routes a typed prompt and shows where it goes", async () => {
    const page = await newPage(h.browser);
    await page.goto(h.backend.url("#routing"));
    await page.getByTestId("classifier-status").getByText("Router model not installed").waitFor();
    const field = page.getByPlaceholder(/^e\.g\. /);
    const route = page.getByTestId("routing-view").getByRole("button", { name: "Route", exact: true });
    // A blank prompt sends nothing.
    await field.fill("   ");
    await route.click();
    const sent = [];
    page.on("request", (r) => r.url().endsWith("/api/route-preview") && sent.push(JSON.parse(r.postData())));
    await field.fill("  write a haiku about rivers ");
    const answered = page.waitForResponse((r) => r.url().endsWith("/api/route-preview"));
    await field.press("Enter");
    assert.equal((await answered).status(), 200);
    await page.getByTestId("route-chosen").waitFor();
    const chosen = await page.getByTestId("route-chosen").innerText();
    const decision = await h.backend.call("POST", "/api/route-preview", { text: "write a haiku about rivers" });
    assert.equal(chosen, decision.chosen_name);
    assert.deepEqual(sent, [{ text: "  write a haiku about rivers " }]);
    // Without a classifier the decision has no right-hand column.
    assert.equal(await page.getByTestId("route-classification").count(), decision.classification ? 1 : 0);
    await screenshot(page, "routing-preview");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("saves per-category preferences, reorders and removes them, and reads them back", async () => {
    const page = await newPage(h.browser);
    await page.goto(h.backend.url("#routing"));
    const row = page.locator('[data-category="code"]');
    await row.getByText("Automatic").waitFor();

    await addToRow(page, "code", fakeConnectionId);
    await addToRow(page, "code", second);
    const a = `${fakeConnectionId}/${fakeModel}`;
    const b = `${second}/${fakeModel}`;
    assert.deepEqual((await storedPrefs()).code, [a, b]);

    // Adding a model already listed changes nothing and sends nothing.
    await row.getByRole("button", { name: "Add" }).click();
    const puts = [];
    page.on("request", (r) => r.url().endsWith("/api/settings") && r.method() === "PUT" && puts.push(r));
    await row.getByRole("listbox").getByRole("option").first().click();
    await row.getByRole("listbox").waitFor({ state: "detached" });
    assert.deepEqual((await storedPrefs()).code, [a, b]);

    const pills = row.locator("[data-key]");
    assert.equal(await pills.first().getByRole("button", { name: "Move up" }).count(), 0);
    assert.equal(await pills.last().getByRole("button", { name: "Move down" }).count(), 0);
    let saved = settingsSaved(page);
    await pills.first().getByRole("button", { name: "Move down" }).click();
    await saved;
    assert.deepEqual((await storedPrefs()).code, [b, a]);
    assert.deepEqual(puts.length, 1);

    await page.reload();
    await row.locator(`[data-key="${b}"]`).waitFor();
    assert.deepEqual(await row.locator("[data-key]").evaluateAll((els) => els.map((e) => e.dataset.key)), [b, a]);
    // The other categories were left alone.
    assert.equal(await page.locator('[data-category="general"]').getByText("Automatic").count(), 1);
    await screenshot(page, "routing-preferences");

    for (const key of [b, a]) {
      saved = settingsSaved(page);
      await row.locator(`[data-key="${key}"]`).getByRole("button", { name: "Remove" }).click();
      await saved;
    }
    await row.getByText("Automatic").waitFor();
    assert.deepEqual((await storedPrefs()).code, []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("shows a classified decision with its share and the failure text of a refused preview", async () => {
    const decision = {
      chosen: { provider_id: "fake", model: "fake-model" },
      chosen_name: "Fake Model",
      fallbacks: [{ provider_id: "fake-b", model: "other" }],
      classification: { category: "code", complexity: 2.5, confidence: 0.874, backend: "vorla", latency_ms: 7 },
      reason: "",
      pinned: false,
    };
    const answers = bridgeAnswers({
      extra: {
        preview_route: { value: decision },
        meta: {
          value: { classifiers: ["vorla"], openai_presets: [], workspaces_root: "/w", search_keys: [], search_chain: [] },
        },
      },
    });
    const page = await newPage(h.browser);
    await page.addInitScript(fakeBridge, answers);
    await page.goto(h.backend.url("#routing"));
    await page.getByTestId("classifier-status").getByText("router-vorla-v1").waitFor();
    await page.getByPlaceholder(/^e\.g\. /).fill("parse durations");
    await page.getByTestId("routing-view").getByRole("button", { name: "Route", exact: true }).click();
    const cls = page.getByTestId("route-classification");
    await cls.getByText("Code (87%)").waitFor();
    await cls.getByText("Router model · 7 ms").waitFor();
    await cls.getByText("hard").waitFor();
    assert.equal(await cls.locator("[data-share]").getAttribute("data-share"), "62.5");
    await page.getByText("then other").waitFor();

    await page.evaluate(() => {
      window.__ipc.answers.preview_route = { error: "No enabled model can handle this request. Check Connections." };
    });
    await page.getByTestId("routing-view").getByRole("button", { name: "Route", exact: true }).click();
    await page.getByRole("alert").filter({ hasText: "No enabled model" }).waitFor();
    // The previous decision stays shown.
    assert.equal(await page.getByTestId("route-chosen").innerText(), "Fake Model");
    await page.context().close();
  });
});
