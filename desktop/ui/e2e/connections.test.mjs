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

describe("cloud account", () => {
  const console_url = "https://console.orvix.test";
  const signedOut = {
    signed_in: false,
    email: null,
    workspaces: [],
    workspace_id: null,
    expires_at: null,
    login_pending: false,
    login_error: null,
    console_url,
  };
  const deployment = {
    id: "d/1",
    name: "Llama box",
    model: "llama-3.1-8b",
    served_model: null,
    status: "running",
    endpoint_url: "https://d1.orvix.test/v1",
    region: "eu-west",
    allowlist: ["10.0.0.0/8"],
    api_key_prefix: "ovx_ab",
    created_at: 1,
    connection_id: null,
  };

  it("signs in through the browser, links a deployment with a masked key and opens console pages by origin", async () => {
    const answers = bridgeAnswers({
      extra: {
        orvix_account: { value: signedOut },
        orvix_login: { value: `${console_url}/desktop-login?state=s1` },
        orvix_deployments: {
          value: [deployment, { ...deployment, id: "d2", name: "Warming", status: "provisioning", connection_id: null }],
        },
      },
    });
    const page = await newPage(h.browser);
    await page.addInitScript(fakeBridge, answers);
    await page.goto(h.backend.url("#connections"));
    const cloud = page.getByRole("region", { name: "Orvix" });
    await cloud.getByText("Sign in to use the models you deploy on Orvix.").waitFor();

    // The test plays the browser: the sign-in is pending until it says otherwise.
    await page.evaluate((a) => {
      window.__ipc.answers.orvix_account = { value: { ...a, login_pending: true } };
    }, signedOut);
    await cloud.getByRole("button", { name: "Sign in with Orvix" }).click();
    await cloud.getByText("Finish signing in in your browser.").waitFor();
    await cloud.getByRole("button", { name: "Cancel" }).waitFor();
    await cloud.getByRole("link", { name: "open the sign-in page" }).click();
    const opened = (await page.evaluate(() => window.__ipc.calls)).filter((c) => c.command === "orvix_open_console");
    assert.deepEqual(opened.map((c) => c.args), [{ path: "/desktop-login?state=s1" }]);

    const expires = Math.floor(Date.now() / 1000) + 3 * 3600;
    await page.evaluate(
      ([a, expires]) => {
        window.__ipc.answers.orvix_account = {
          value: {
            ...a,
            signed_in: true,
            email: "me@example.org",
            workspaces: [
              { id: "w1", name: "Team one", role: "owner" },
              { id: "w2", name: "Team two", role: "member" },
            ],
            workspace_id: "w1",
            expires_at: expires,
          },
        };
      },
      [signedOut, expires],
    );
    await cloud.getByText("Signed in as me@example.org").waitFor();
    await cloud.getByText("Your Orvix session ends soon.", { exact: false }).waitFor();
    const card = cloud.locator('[data-deployment="d/1"]');
    await card.getByText("Running").waitFor();
    const warming = cloud.locator('[data-deployment="d2"]');
    await warming.getByText("Starting").waitFor();
    const warmingButton = warming.getByRole("button", { name: "Use in Halvane" });
    assert.equal(await warmingButton.isDisabled(), true);
    assert.equal(await warmingButton.getAttribute("title"), "Available once the deployment is running");

    await card.getByRole("button", { name: "Use in Halvane" }).click();
    const key = card.getByLabel("Deployment API key");
    assert.equal(await key.getAttribute("type"), "password");
    assert.equal(await key.getAttribute("placeholder"), "Deployment API key (ovx_ab)");
    await card.getByText("only accepts requests from 10.0.0.0/8", { exact: false }).waitFor();
    await page.evaluate((d) => {
      window.__ipc.answers.orvix_deployments = { value: [{ ...d, connection_id: "orvix-d1" }] };
    }, deployment);
    await key.fill("ovx_ab_secret");
    await key.press("Enter");
    await card.getByText("Linked").waitFor();
    await card.getByRole("button", { name: "Open in the Orvix console" }).click();
    await cloud.getByRole("combobox", { name: "Workspace" }).selectOption("w2");
    const calls = await page.evaluate(() => window.__ipc.calls);
    assert.deepEqual(
      calls.filter((c) => c.command === "orvix_link_deployment").map((c) => c.args),
      [{ deploymentId: "d/1", apiKey: "ovx_ab_secret" }],
    );
    assert.deepEqual(
      calls.filter((c) => c.command === "orvix_open_console").map((c) => c.args.path),
      ["/desktop-login?state=s1", "/deployments/d%2F1"],
    );
    await screenshot(page, "connections-cloud");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("offers a new sign-in when the session has expired, and never treats a look-alike host as the console", async () => {
    const answers = bridgeAnswers({
      extra: {
        orvix_account: {
          value: { ...signedOut, login_pending: true },
        },
        orvix_login: { value: "https://console.orvix.test.evil/desktop-login" },
      },
    });
    const page = await newPage(h.browser);
    await page.addInitScript(fakeBridge, answers);
    await page.goto(h.backend.url("#connections"));
    const cloud = page.getByRole("region", { name: "Orvix" });
    await cloud.getByText("Finish signing in in your browser.").waitFor();
    await page.evaluate((a) => {
      window.__ipc.answers.orvix_account = {
        value: { ...a, signed_in: true, login_error: "Your Orvix session has expired. Sign in again." },
      };
    }, signedOut);
    await cloud.getByRole("button", { name: "Sign in again" }).waitFor();
    await cloud.getByRole("alert").getByText("session has expired", { exact: false }).waitFor();
    assert.equal(await cloud.getByRole("button", { name: "Sign out" }).count(), 0);

    await page.evaluate((a) => {
      window.__ipc.answers.orvix_account = { value: { ...a, login_pending: true } };
    }, signedOut);
    await cloud.getByRole("button", { name: "Sign in again" }).click();
    const link = cloud.getByRole("link", { name: "open the sign-in page" });
    await link.waitFor();
    // Clicked without leaving loopback: a listener after the page's own
    // records whether the page kept the link from opening, then stops it.
    const keptByPage = await link.evaluate((a) => {
      let prevented = null;
      const last = (e) => {
        prevented = e.defaultPrevented;
        e.preventDefault();
      };
      window.addEventListener("click", last);
      a.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
      window.removeEventListener("click", last);
      return prevented;
    });
    assert.equal(keptByPage, false);
    const opened = (await page.evaluate(() => window.__ipc.calls)).filter((c) => c.command === "orvix_open_console");
    assert.deepEqual(opened, []);
    await page.context().close();
  });
});
