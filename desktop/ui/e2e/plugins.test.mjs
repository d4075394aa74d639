// The tools page against the real back end: a plugin saved with a secret and
// tested against the scripted MCP server, edited, switched and removed; and
// the approval, memory and web search settings saved and read again.
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import { describe, it } from "node:test";
import { fakeConnectionId, fakeModel, newPage, screenshot, withBackend } from "./harness.mjs";

const h = withBackend();
const server = fileURLToPath(new URL("../../../testing/mcp/scripted_server.py", import.meta.url));
const behaviour = JSON.stringify({
  tools: ["search", "issues__list", "notes"].map((name) => ({ name, description: name, inputSchema: { type: "object" } })),
});
// The server starts only when the secret reached its environment.
const script = 'test "$CRM_TOKEN" = s3cret && exec python3 "$0" "$1"';
const argLine = `-c '${script}' ${server} '${behaviour}'`;

const settings = () => h.backend.call("GET", "/api/settings");
const settingsSaved = (page) =>
  page.waitForResponse((r) => r.url().endsWith("/api/settings") && r.request().method() === "PUT");
const card = (page, id) => page.locator(`[data-plugin="${id}"]`);

async function fillPlugin(page, name) {
  const editor = page.getByRole("region", { name: "Plugin editor" });
  await editor.getByLabel("Name").fill(name);
  await editor.getByLabel("Command").fill("sh");
  await editor.getByLabel("Arguments").fill(argLine);
  await editor.getByRole("button", { name: "+ Add variable" }).click();
  await editor.getByLabel("Variable name").fill("CRM_TOKEN");
  const value = editor.getByLabel("Variable value");
  assert.equal(await value.getAttribute("type"), "password");
  assert.equal(await value.getAttribute("placeholder"), "value");
  await value.fill("s3cret");
  return editor;
}

// The tools page once its settings have loaded: the sections above the
// plugins appear only then and move everything below them, so a click
// before that can land on whatever moved into the button's place.
async function openTools(hash) {
  const page = await newPage(h.browser);
  await page.goto(h.backend.url(hash));
  for (const name of ["Approvals", "Memory", "Web search"]) await page.getByRole("region", { name }).waitFor();
  return page;
}

describe("plugins", () => {
  it("saves a plugin with a secret, tests it, keeps the secret across an edit, and removes it", async () => {
    const page = await openTools("#plugins");
    await page.getByText("No plugins yet.", { exact: false }).waitFor();
    await page.getByRole("button", { name: "Add plugin" }).click();
    const editor = await fillPlugin(page, "My CRM");
    // The exact line that will run is on the page before anything starts.
    const shown = await editor.getByTestId("plugin-command-line").innerText();
    assert.ok(shown.startsWith(`sh -c "test \\"$CRM_TOKEN\\" = s3cret && exec python3 \\"$0\\" \\"$1\\"" ${server} `), shown);
    await screenshot(page, "plugins-editor");
    await editor.getByRole("button", { name: "Save & test" }).click();

    const crm = card(page, "my_crm");
    await crm.getByTestId("plugin-test").filter({ hasNotText: "Starting…" }).waitFor();
    assert.equal(await crm.getByTestId("plugin-test").innerText(), "Working · 3 tools: search, list, notes");
    const [stored] = await h.backend.call("GET", "/api/plugins");
    assert.deepEqual(stored, {
      id: "my_crm",
      name: "My CRM",
      command: "sh",
      args: ["-c", script, server, behaviour],
      env: { CRM_TOKEN: "" },
      enabled: true,
    });

    // Editing shows the variable without its value; saving keeps the secret.
    await crm.getByRole("button", { name: "Edit" }).click();
    const again = page.getByRole("region", { name: "Plugin editor" });
    await again.getByText("Edit My CRM").waitFor();
    const value = again.getByLabel("Variable value");
    assert.equal(await value.inputValue(), "");
    assert.equal(await value.getAttribute("placeholder"), "unchanged");
    assert.equal(await again.getByLabel("Arguments").inputValue(), `-c ${JSON.stringify(script)} ${server} ${behaviour}`);
    await again.getByRole("button", { name: "Save & test" }).click();
    await again.waitFor({ state: "detached" });
    await crm.getByTestId("plugin-test").getByText("Working").waitFor();

    // A second plugin of the same name is stored beside the first.
    await page.getByRole("button", { name: "Add plugin" }).click();
    await (await fillPlugin(page, "My CRM")).getByRole("button", { name: "Save & test" }).click();
    await card(page, "my_crm_2").getByTestId("plugin-test").getByText("Working").waitFor();
    assert.deepEqual((await h.backend.call("GET", "/api/plugins")).map((p) => p.id), ["my_crm", "my_crm_2"]);

    // Switched off, a test says so.
    const off = page.waitForResponse((r) => r.url().endsWith("/api/plugins") && r.request().method() === "GET");
    await crm.getByRole("switch", { name: "Enable My CRM" }).click();
    await off;
    await crm.locator('[role="switch"][aria-checked="false"]').waitFor();
    await crm.getByRole("button", { name: "Test" }).click();
    await crm.getByTestId("plugin-test").locator(".text-bad").waitFor();
    await screenshot(page, "plugins-list");

    // Removing asks first; declining keeps it.
    page.once("dialog", (d) => d.dismiss());
    await crm.getByRole("button", { name: "Remove My CRM" }).click();
    assert.equal((await h.backend.call("GET", "/api/plugins")).length, 2);
    for (const id of ["my_crm", "my_crm_2"]) {
      page.once("dialog", (d) => d.accept());
      await card(page, id).getByRole("button", { name: /^Remove / }).click();
      await card(page, id).waitFor({ state: "detached" });
    }
    assert.deepEqual(await h.backend.call("GET", "/api/plugins"), []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("fills a preset with an exact version and keeps a failed save in the editor", async () => {
    const page = await openTools("#tools");
    await page.getByRole("button", { name: "Add plugin" }).click();
    const editor = page.getByRole("region", { name: "Plugin editor" });
    await editor.getByRole("button", { name: "GitHub" }).click();
    assert.equal(await editor.getByLabel("Command").inputValue(), "docker");
    assert.match(await editor.getByLabel("Arguments").inputValue(), /^run -i --rm -e GITHUB_PERSONAL_ACCESS_TOKEN \S+:v\d+\.\d+\.\d+$/);
    assert.equal(await editor.getByLabel("Variable name").inputValue(), "GITHUB_PERSONAL_ACCESS_TOKEN");
    await editor.getByRole("button", { name: "Memory" }).click();
    assert.match(await editor.getByLabel("Arguments").inputValue(), /^-y @modelcontextprotocol\/server-memory@\d+\.\d+\.\d+$/);
    await editor.getByRole("button", { name: "Git", exact: true }).click();
    assert.match(await editor.getByLabel("Arguments").inputValue(), /^mcp-server-git@\d+\.\d+\.\d+$/);

    const save = editor.getByRole("button", { name: "Save & test" });
    await editor.getByLabel("Command").fill("   ");
    assert.equal(await save.isDisabled(), true);
    await page.context().close();
  });
});

describe("tool settings", () => {
  it("saves the approval mode and the memory settings and reads them back", async () => {
    const page = await newPage(h.browser);
    await page.goto(h.backend.url("#plugins"));
    const approvals = page.getByRole("region", { name: "Approvals" });
    let saved = settingsSaved(page);
    await approvals.getByRole("button", { name: /^Auto-approve everything/ }).click();
    await saved;
    assert.equal((await settings()).approval_mode, "auto");
    await approvals.getByRole("note").getByText("without asking").waitFor();

    const memory = page.getByRole("region", { name: "Memory" });
    saved = settingsSaved(page);
    await memory.getByRole("button", { name: "~8k tokens" }).click();
    await saved;
    assert.equal((await settings()).compress_after_tokens, 8000);

    const picker = memory.getByTestId("compression-model");
    await picker.getByRole("button", { name: /Auto/ }).click();
    saved = settingsSaved(page);
    await picker.getByRole("option", { name: new RegExp(fakeModel) }).first().click();
    await saved;
    assert.deepEqual((await settings()).compression_model, { provider_id: fakeConnectionId, model: fakeModel });
    assert.equal(await memory.getByText("routed like any summarising task").count(), 0);

    await page.reload();
    await approvals.getByRole("button", { name: /^Auto-approve everything/, pressed: true }).waitFor();
    await memory.getByRole("button", { name: "~8k tokens", pressed: true }).waitFor();
    await picker.getByRole("button", { name: /Auto/ }).waitFor({ state: "detached" });
    await picker.getByRole("button").first().click();
    saved = settingsSaved(page);
    await picker.getByRole("option", { name: /^Auto/ }).click();
    await saved;
    assert.equal((await settings()).compression_model, null);
    await memory.getByText("routed like any summarising task").waitFor();

    saved = settingsSaved(page);
    await approvals.getByRole("button", { name: /^Ask before changes/ }).click();
    await saved;
    assert.equal(await approvals.getByRole("note").count(), 0);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("saves a search key masked, and the SearXNG address once editing ends", async () => {
    const page = await newPage(h.browser);
    await page.goto(h.backend.url("#plugins"));
    const web = page.getByRole("region", { name: "Web search" });
    let saved = settingsSaved(page);
    await web.getByRole("button", { name: "Brave Search" }).click();
    await saved;
    assert.equal((await settings()).search_provider, "brave");
    const key = web.getByLabel("Search API key");
    assert.equal(await key.getAttribute("type"), "password");
    assert.equal(await key.getAttribute("placeholder"), "API key");
    await web.getByText("Until this is set up").waitFor();
    await key.fill("brave-secret");
    const stored = page.waitForResponse((r) => r.url().endsWith("/api/search-key"));
    await web.getByRole("button", { name: "Save key" }).click();
    await stored;
    await web.getByText("Saved.").waitFor();
    await web.getByText("key set").waitFor();
    assert.equal(await key.inputValue(), "");
    assert.equal(await key.getAttribute("placeholder"), "Key saved. Paste a new one to replace it");
    assert.equal(await web.getByText("Until this is set up").count(), 0);
    assert.ok((await h.backend.call("GET", "/api/meta")).search_keys.includes("brave"));
    const settingsText = JSON.stringify(await settings());
    assert.ok(!settingsText.includes("brave-secret"));

    saved = settingsSaved(page);
    await web.getByRole("button", { name: "SearXNG" }).click();
    await saved;
    await web.getByText("Until this is set up").waitFor();
    const address = web.getByLabel("SearXNG address");
    const puts = [];
    page.on("request", (r) => r.url().endsWith("/api/settings") && r.method() === "PUT" && puts.push(r.postData()));
    await address.pressSequentially("http://127.0.0.1:8888");
    await web.getByText("Until this is set up").waitFor({ state: "detached" });
    assert.deepEqual(puts, []);
    saved = settingsSaved(page);
    await address.press("Tab");
    await saved;
    assert.equal(puts.length, 1);
    assert.equal((await settings()).searxng_url, "http://127.0.0.1:8888");
    await screenshot(page, "tools-settings");

    await page.reload();
    assert.equal(await web.getByLabel("SearXNG address").inputValue(), "http://127.0.0.1:8888");
    saved = settingsSaved(page);
    await web.getByLabel("SearXNG address").fill("");
    await web.getByLabel("SearXNG address").blur();
    await saved;
    assert.equal((await settings()).searxng_url, null);

    await web.getByRole("button", { name: /^Brave Search/ }).click();
    const removed = page.waitForResponse((r) => r.url().endsWith("/api/search-key"));
    await web.getByRole("button", { name: "Remove" }).click();
    await removed;
    await web.getByText("Key removed.").waitFor();
    assert.ok(!(await h.backend.call("GET", "/api/meta")).search_keys.includes("brave"));
    saved = settingsSaved(page);
    await web.getByRole("button", { name: "Automatic" }).click();
    await saved;
    assert.equal(await web.getByLabel("Search API key").count(), 0);
    assert.equal(await web.getByLabel("SearXNG address").count(), 0);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
