// The connections view against the real back end: a connection added against
// the fake provider, switched off and on, removed; a rescan.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { bridgeAnswers, fakeBridge, fakeConnectionId, fakeModel, newPage, screenshot, withBackend } from "./harness.mjs";

const h = withBackend();

const card = (page, id) => page.locator(`[data-connection="${id}"]`);
const settingsSaved = (page) =>
  page.waitForResponse((r) => r.url().endsWith("/api/settings") && r.request().method() === "PUT");

async function addOpenAi(page, name) {
  await page.getByRole("button", { name: "Add connection" }).click();
  const dialog = page.getByRole("dialog", { name: "Add connection" });
  await dialog.getByRole("button", { name: "OpenAI-compatible" }).click();
  await dialog.getByLabel("Name").fill(name);
  await dialog.getByLabel("Base URL").fill(h.backend.fakeUrl);
  const key = dialog.getByLabel("API key (optional for local servers)");
  assert.equal(await key.getAttribute("type"), "password");
  await dialog.getByRole("button", { name: "Add", exact: true }).click();
  await dialog.waitFor({ state: "detached" });
}

describe("connections", () => {
  it("adds a connection, switches it and one model off and on, and removes it", async () => {
    const page = await newPage(h.browser);
    await page.goto(h.backend.url("#connections"));
    await card(page, fakeConnectionId).waitFor();

    await addOpenAi(page, "Second fake");
    const id = "open_ai_compat-second-fake";
    const added = card(page, id);
    await added.getByText("1/1 models on").waitFor();
    const stored = (await h.backend.call("GET", "/api/connections")).find((c) => c.config.id === id);
    assert.equal(stored.label, "Second fake");
    assert.equal(stored.config.base_url, h.backend.fakeUrl);

    // The same name again gets an id of its own instead of replacing the first.
    await addOpenAi(page, "Second fake");
    await card(page, `${id}-2`).waitFor();
    const ids = (await h.backend.call("GET", "/api/connections")).map((c) => c.config.id);
    assert.ok(ids.includes(id) && ids.includes(`${id}-2`), ids.join(","));

    await screenshot(page, "connections-added");

    // Off: kept out of routing, its models dimmed and their switches disabled.
    let saved = settingsSaved(page);
    await added.getByRole("switch", { name: "Route to Second fake" }).click();
    await saved;
    await added.getByText("Off: Auto won't route here").waitFor();
    assert.ok((await h.backend.call("GET", "/api/settings")).disabled_providers.includes(id));
    await added.getByRole("button", { name: "Expand" }).click();
    const modelSwitch = added.getByRole("switch", { name: `Route to ${fakeModel}` });
    assert.equal(await modelSwitch.isDisabled(), true);

    saved = settingsSaved(page);
    await added.getByRole("switch", { name: "Route to Second fake" }).click();
    await saved;
    await added.getByText("1/1 models on").waitFor();
    assert.ok(!(await h.backend.call("GET", "/api/settings")).disabled_providers.includes(id));

    // One model off, then on again.
    saved = settingsSaved(page);
    await modelSwitch.click();
    await saved;
    await added.getByText("0/1 models on").waitFor();
    assert.deepEqual((await h.backend.call("GET", "/api/settings")).disabled_models, [`${id}/${fakeModel}`]);
    saved = settingsSaved(page);
    await modelSwitch.click();
    await saved;
    await added.getByText("1/1 models on").waitFor();
    assert.deepEqual((await h.backend.call("GET", "/api/settings")).disabled_models, []);

    for (const gone of [id, `${id}-2`]) {
      await card(page, gone).getByRole("button", { name: "Remove connection" }).click();
      await card(page, gone).waitFor({ state: "detached" });
    }
    const left = (await h.backend.call("GET", "/api/connections")).map((c) => c.config.id);
    assert.ok(!left.includes(id) && !left.includes(`${id}-2`), left.join(","));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("sends an Anthropic key under a free id, never the hidden address, and keeps errors in the dialog", async () => {
    const stored = {
      config: { kind: "anthropic", id: "anthropic-anthropic", label: "Anthropic" },
      kind: "anthropic",
      label: "Anthropic",
      enabled: true,
      has_secret: true,
      status: { online: true, latency_ms: 12, error: null },
      models: [],
      note: null,
    };
    const answers = bridgeAnswers({
      extra: { connections: { value: [stored] }, add_provider: { error: "the key was refused" } },
    });
    const page = await newPage(h.browser);
    await page.addInitScript(fakeBridge, answers);
    await page.goto(h.backend.url("#connections"));
    await card(page, "anthropic-anthropic").getByText("0/0 models on · 12 ms").waitFor();
    await page.getByRole("button", { name: "Add connection" }).click();
    const dialog = page.getByRole("dialog", { name: "Add connection" });
    await dialog.getByRole("button", { name: "Anthropic API" }).click();
    assert.equal(await dialog.getByLabel("Name").inputValue(), "Anthropic");
    assert.equal(await dialog.getByLabel("Base URL").count(), 0);
    const add = dialog.getByRole("button", { name: "Add", exact: true });
    assert.equal(await add.isDisabled(), true);
    const key = dialog.getByLabel("API key");
    assert.equal(await key.getAttribute("type"), "password");
    await key.fill("  sk-ant-secret ");
    await dialog.getByLabel("Name").fill("");
    await add.click();
    await dialog.getByRole("alert").filter({ hasText: "the key was refused" }).waitFor();
    const sent = (await page.evaluate(() => window.__ipc.calls)).filter((c) => c.command === "add_provider");
    assert.deepEqual(sent.map((c) => c.args.cfg), [
      { kind: "anthropic", id: "anthropic-anthropic-2", label: "Anthropic", api_key: "sk-ant-secret" },
    ]);
    assert.equal(await add.isDisabled(), false);
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("rescans and shows the list again", async () => {
    const page = await newPage(h.browser);
    await page.goto(h.backend.url("#connections"));
    await card(page, fakeConnectionId).waitFor();
    const done = page.waitForResponse((r) => r.url().endsWith("/api/rescan"));
    const reloaded = page.waitForResponse((r) => r.url().endsWith("/api/connections") && r.request().method() === "GET");
    await page.getByRole("button", { name: "Rescan" }).click();
    assert.equal((await done).status(), 200);
    await reloaded;
    await page.locator(".animate-spin").waitFor({ state: "detached" });
    await card(page, fakeConnectionId).getByText(/models on|Off: Auto/).waitFor();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
