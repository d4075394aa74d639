// The sidebar, the agent panel, the approval picker and the agent editor with
// its role catalogue, in Chromium against halvane-http (and, for the live
// marks, inside the fake desktop bridge).
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { bridgeAnswers, defaultAgent, fakeBridge, newPage, screenshot, withBackend } from "./harness.mjs";

const h = withBackend();

const sidebar = (page) => page.getByRole("complementary", { name: "Sidebar" });
// An agent's row: its accessible name starts with the agent's name.
const row = (page, name) =>
  sidebar(page).getByRole("button", { name: new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}\\b`) });
const dialog = (page) => page.getByRole("dialog");
const agentsNamed = async (name) => (await h.backend.call("GET", "/api/agents")).filter((a) => a.name === name);

async function open(hash = "") {
  const page = await newPage(h.browser);
  await page.goto(h.backend.url(hash));
  await row(page, "Assistant").waitFor();
  return page;
}

// Waits until the back end holds a state, re-reading it after each answer the
// page receives from the back end (never on the clock).
async function untilBackend(page, read, test) {
  for (;;) {
    const v = await read();
    if (test(v)) return v;
    await page.waitForResponse((r) => new URL(r.url()).pathname.startsWith("/api/"));
  }
}

describe("sidebar", () => {
  const agent = (id, name, role, created_at) => ({ ...defaultAgent, id, name, role, description: "", created_at });
  const agents = [defaultAgent, agent("a1", "Rita", "Code Reviewer", 5), agent("a2", "Bo", "Writer", 2), agent("a3", "Cy", "", 1)];
  const chat = (id, agent_id, updated_at, preview, preview_role = "assistant") => ({
    id, title: id, agent_id, updated_at, preview, preview_role, approval_mode: null,
  });
  const now = Date.now();
  const chats = [
    chat("c2", "a2", now - 1000, "Nothing to see", "user"),
    chat("c1", "a2", now - 5000, "old REVIEW notes"),
    chat("c3", "a3", now - 9000, "Can you Review my draft?"),
  ];

  it("searches names, roles and the latest previews, keeps the search while folded, and says when none match", async () => {
    const page = await newPage(h.browser);
    await page.addInitScript(fakeBridge, bridgeAnswers({ chats, extra: { agents: { value: agents } } }));
    await page.goto(h.backend.url());
    await row(page, "Rita").waitFor();
    // Latest activity first; an agent without chats by its creation time.
    const order = () => sidebar(page).locator("[data-agent]").evaluateAll((els) => els.map((e) => e.dataset.agent));
    assert.deepEqual(await order(), ["a2", "a3", "a1", "default"]);
    await row(page, "Bo").getByText("You: Nothing to see").waitFor();
    await row(page, "Rita").getByText("Code Reviewer").waitFor();
    await screenshot(page, "sidebar");

    await sidebar(page).getByPlaceholder("Search").fill(" rev ");
    await row(page, "Bo").waitFor({ state: "detached" });
    assert.deepEqual(await order(), ["a3", "a1"]);

    await page.getByRole("button", { name: "Hide sidebar" }).click();
    await page.getByRole("button", { name: "Show sidebar" }).waitFor();
    assert.deepEqual(await order(), ["a3", "a1"]);
    await screenshot(page, "sidebar-folded");
    await page.getByRole("button", { name: "Show sidebar" }).click();
    assert.equal(await sidebar(page).getByPlaceholder("Search").inputValue(), " rev ");

    await sidebar(page).getByPlaceholder("Search").fill("zzz");
    await sidebar(page).getByText("No agents match.").waitFor();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("marks a row working, then asking, then with a new reply once it ends off screen", async () => {
    const page = await newPage(h.browser);
    await page.addInitScript(fakeBridge, bridgeAnswers({ chats, extra: { agents: { value: agents } } }));
    await page.goto(h.backend.url());
    await row(page, "Bo").click();
    const box = page.getByPlaceholder("Message Bo");
    await box.fill("Draft it");
    await box.press("Enter");
    await page.waitForFunction(() => window.__ipc.calls.some((c) => c.command === "send"));
    await row(page, "Bo").getByLabel("Working").waitFor();
    const emit = (e) =>
      page.evaluate((ev) => {
        const call = window.__ipc.calls.find((c) => c.command === "send");
        window.__ipc.emit(call.args.onEvent, ev);
      }, e);
    await emit({ type: "tool_call", call: { id: "t1", name: "write_file", input: { path: "a.md" } } });
    await emit({ type: "tool_approval", call_id: "t1" });
    // Asking wins over working.
    await row(page, "Bo").getByText("Needs your approval").waitFor();
    await row(page, "Assistant").click();
    await emit({ type: "tool_result", call_id: "t1", output: "ok", is_error: false });
    await emit({ type: "done", input_tokens: 1, output_tokens: 1 });
    await row(page, "Bo").getByLabel("New reply").waitFor();
    assert.equal(await row(page, "Bo").getByText("Needs your approval").count(), 0);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("counts every model of the connections switched on and online beside Connections, models switched off too", async () => {
    const connection = (id, online, models) => ({
      config: { kind: "ollama", id, label: id }, kind: "ollama", label: id, enabled: true, has_secret: false,
      status: { online, latency_ms: 1, error: null }, note: null,
      models: models.map((model) => ({ provider_id: id, model, display_name: model, caps: {}, locality: "local", enabled: true })),
    });
    const settings = { ...bridgeAnswers().get_settings.value, disabled_providers: ["off"], disabled_models: ["on/b"] };
    const page = await newPage(h.browser);
    await page.addInitScript(
      fakeBridge,
      bridgeAnswers({
        extra: {
          get_settings: { value: settings },
          connections: { value: [connection("on", true, ["a", "b", "c"]), connection("off", true, ["x"]), connection("down", false, ["y"])] },
        },
      }),
    );
    await page.goto(h.backend.url());
    await sidebar(page).getByRole("button", { name: "Connections" }).getByText("3 models").waitFor();
    await page.context().close();
  });
});

describe("agent panel and approval picker", () => {
  it("deletes a conversation from its row", async () => {
    const { id } = await h.backend.call("POST", "/api/chats", { agent_id: "default" });
    const page = await open();
    const item = page.locator(`[data-chat="${id}"]`);
    // The keyboard path: focus on the row brings out its Delete button and Tab reaches it. A pointer hover
    // would not do here, since the sidebar can still shift under a resting pointer as the lists arrive.
    await item.getByRole("button").first().focus();
    await page.keyboard.press("Tab");
    const remove = item.getByRole("button", { name: "Delete conversation" });
    await remove.waitFor();
    assert.equal(await remove.evaluate((b) => b === document.activeElement), true);
    await page.keyboard.press("Enter");
    await item.waitFor({ state: "detached" });
    const left = await h.backend.call("GET", "/api/chats");
    assert.equal(left.some((c) => c.id === id), false);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("sets the conversation's approval mode in the back end, and back to the default", async () => {
    const agent = await h.backend.call("POST", "/api/agents", { ...defaultAgent, id: "", name: "Picker Test", created_at: 0 });
    const { id } = await h.backend.call("POST", "/api/chats", { agent_id: agent.id });
    const page = await open();
    await row(page, "Picker Test").click();
    await page.locator(`[data-chat="${id}"] [aria-current="true"]`).waitFor();
    const trigger = page.getByTitle("Tool approvals for this conversation");
    await trigger.getByText("Ask on changes").waitFor();
    await trigger.click();
    await page.getByRole("menuitemradio", { name: /^Default · Ask before changes/ }).waitFor();
    await screenshot(page, "approval-picker");
    await page.getByRole("menuitemradio", { name: /Auto-approve everything/ }).click();
    const mode = async () => (await h.backend.call("GET", "/api/chats")).find((c) => c.id === id)?.approval_mode ?? null;
    await untilBackend(page, mode, (m) => m === "auto");
    await trigger.getByText("Auto-approve").waitFor();

    await trigger.click();
    await page.getByRole("menuitemradio", { name: /^Default/ }).click();
    await untilBackend(page, mode, (m) => m === null);
    await trigger.getByText("Ask on changes").waitFor();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe("agent editor", () => {
  it("creates an agent from scratch, edits it and deletes it", async () => {
    const page = await open();
    await sidebar(page).getByRole("button", { name: "New agent" }).click();
    await page.getByRole("dialog", { name: "Hire an agent" }).waitFor();
    await screenshot(page, "editor-gallery");
    await dialog(page).getByText("Start from scratch").click();
    await page.getByRole("dialog", { name: "New agent" }).waitFor();
    const hire = dialog(page).getByRole("button", { name: "Hire agent" });
    await dialog(page).getByPlaceholder("e.g. Atlas").fill("   ");
    assert.equal(await hire.isDisabled(), true);
    await dialog(page).getByPlaceholder("e.g. Atlas").fill("Atlas");
    await dialog(page).getByLabel("Glyph letter or digit").fill("q");
    await dialog(page).getByRole("switch", { name: "Terminal" }).click();
    await dialog(page).getByRole("button", { name: "Colour #3ECF8E" }).click();
    await screenshot(page, "editor-form");
    await hire.click();
    await dialog(page).waitFor({ state: "detached" });
    const [atlas] = await agentsNamed("Atlas");
    assert.deepEqual(
      { tools: atlas.tools, avatar: atlas.avatar, color: atlas.color, model: atlas.model },
      { tools: ["files", "web", "office", "terminal"], avatar: "glyph:Q", color: "#3ECF8E", model: null },
    );
    assert.ok(atlas.id !== "" && atlas.created_at > 0);
    await row(page, "Atlas").and(page.locator('[aria-current="true"]')).waitFor();

    await page.getByRole("button", { name: "Agent settings" }).click();
    await page.getByRole("dialog", { name: "Edit Atlas" }).waitFor();
    await dialog(page).getByPlaceholder("What this agent is for").fill("Maps the territory");
    // The shared model picker, opening downwards, pins every task to one model.
    await dialog(page).locator('button[aria-haspopup="listbox"]').click();
    await dialog(page).getByRole("option", { name: /^fake-model/ }).click();
    await dialog(page).getByText("Every task uses this model.").waitFor();
    await dialog(page).getByRole("button", { name: "Save" }).click();
    await dialog(page).waitFor({ state: "detached" });
    const [edited] = await agentsNamed("Atlas");
    assert.equal(edited.description, "Maps the territory");
    assert.equal(edited.model?.model, "fake-model");
    await row(page, "Atlas").getByText("Maps the territory").waitFor();

    await page.getByRole("button", { name: "Agent settings" }).click();
    const asked = new Promise((resolve) =>
      page.once("dialog", (d) => {
        resolve(d.message());
        d.accept();
      }),
    );
    await dialog(page).getByRole("button", { name: "Delete" }).click();
    assert.equal(
      await asked,
      "Delete Atlas? Its sessions move to Assistant and its routines are removed. Its workspace files are kept.",
    );
    await dialog(page).waitFor({ state: "detached" });
    await row(page, "Atlas").waitFor({ state: "detached" });
    assert.deepEqual(await agentsNamed("Atlas"), []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("closes on a successful delete even when reloading the agents fails", async () => {
    await h.backend.call("POST", "/api/agents", { name: "Brief", tools: [] });
    const page = await open();
    await row(page, "Brief").click();
    await page.getByRole("button", { name: "Agent settings" }).click();
    await page.getByRole("dialog", { name: "Edit Brief" }).waitFor();
    await page.route("**/api/agents", (r) =>
      r.request().method() === "GET" ? r.fulfill({ status: 500, body: JSON.stringify({ error: "store busy" }) }) : r.fallback(),
    );
    page.once("dialog", (d) => d.accept());
    await dialog(page).getByRole("button", { name: "Delete" }).click();
    await dialog(page).waitFor({ state: "detached" });
    // onDeleted ran: back on the built-in agent.
    await row(page, "Assistant").and(page.locator('[aria-current="true"]')).waitFor();
    assert.deepEqual(await agentsNamed("Brief"), []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("has no Delete button for the built-in agent", async () => {
    const page = await open();
    await page.getByRole("button", { name: "Agent settings" }).click();
    await page.getByRole("dialog", { name: "Edit Assistant" }).waitFor();
    assert.equal(await dialog(page).getByRole("button", { name: "Delete" }).count(), 0);
    await dialog(page).getByRole("button", { name: "Close" }).click();
    await dialog(page).waitFor({ state: "detached" });
    await page.context().close();
  });

  it("hires one role, then the rest of its department", async () => {
    const page = await open();
    await sidebar(page).getByRole("button", { name: "New agent" }).click();
    const search = dialog(page).getByPlaceholder("Search roles, e.g. marketing, contracts, code review");
    await search.fill("coder");
    const engineering = dialog(page).getByRole("region", { name: "Engineering" });
    await engineering.locator('[data-role-card="Coder"]').click();
    await page.getByRole("dialog", { name: "New agent" }).waitFor();
    assert.equal(await dialog(page).getByPlaceholder("e.g. Atlas").inputValue(), "Coder");
    await dialog(page).getByRole("button", { name: "Hire agent" }).click();
    await dialog(page).waitFor({ state: "detached" });
    const [coder] = await agentsNamed("Coder");
    assert.deepEqual(
      { role: coder.role, tools: coder.tools, color: coder.color, department: coder.department },
      { role: "Software engineer", tools: ["files", "terminal", "web"], color: "#8B7BFF", department: "Engineering" },
    );
    assert.match(coder.instructions, /^You are a senior software engineer/);

    await sidebar(page).getByRole("button", { name: "New agent" }).click();
    await engineering.locator('[data-role-card="Coder"]').getByText("hired").waitFor();
    await engineering.getByRole("button", { name: "Hire all 3" }).click();
    await dialog(page).waitFor({ state: "detached" });
    for (const name of ["Code Reviewer", "DevOps Engineer", "QA Engineer"]) {
      const [a] = await agentsNamed(name);
      assert.equal(a?.department, "Engineering", name);
    }
    // The first one hired is shown.
    await row(page, "Code Reviewer").and(page.locator('[aria-current="true"]')).waitFor();
    assert.equal((await agentsNamed("Coder")).length, 1);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("keeps the dialog and the user's edits when a department hire ends under an open form", async () => {
    const page = await open();
    let release;
    const held = new Promise((r) => (release = r));
    let posts = 0;
    await page.route("**/api/agents", async (route) => {
      if (route.request().method() === "POST" && posts++ === 0) await held;
      await route.continue();
    });
    await sidebar(page).getByRole("button", { name: "New agent" }).click();
    const posted = page.waitForRequest((r) => r.url().endsWith("/api/agents") && r.method() === "POST");
    await dialog(page).getByRole("region", { name: "Leadership" }).getByRole("button", { name: "Hire all 2" }).click();
    await posted;
    await dialog(page).getByText("Start from scratch").click();
    await dialog(page).getByPlaceholder("e.g. Atlas").fill("Unsaved Draft");
    const reloaded = page.waitForResponse((r) => r.url().endsWith("/api/agents") && r.request().method() === "GET");
    release();
    await reloaded;
    await row(page, "Executive Assistant").waitFor();
    assert.equal(await dialog(page).getByPlaceholder("e.g. Atlas").inputValue(), "Unsaved Draft");
    for (const name of ["Chief of Staff", "Executive Assistant"]) assert.equal((await agentsNamed(name)).length, 1, name);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("stops a department hire at the first refused save and says why, keeping the ones hired", async () => {
    const page = await open();
    let posts = 0;
    await page.route("**/api/agents", async (route) => {
      if (route.request().method() === "POST" && ++posts === 2)
        await route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: "disk full" }) });
      else await route.continue();
    });
    await sidebar(page).getByRole("button", { name: "New agent" }).click();
    await dialog(page).getByRole("region", { name: "Research" }).getByRole("button", { name: "Hire all 3" }).click();
    await dialog(page).getByRole("alert").filter({ hasText: "disk full" }).waitFor();
    assert.equal(posts, 2);
    assert.equal((await agentsNamed("Researcher")).length, 1);
    assert.deepEqual(await agentsNamed("Market Analyst"), []);
    // The hire buttons are usable again.
    await dialog(page).getByRole("region", { name: "Research" }).getByRole("button", { name: "Hire all 3" }).waitFor();
    await page.context().close();
  });

  it("says when no role matches the search", async () => {
    const page = await open();
    await sidebar(page).getByRole("button", { name: "New agent" }).click();
    await dialog(page).getByPlaceholder("Search roles, e.g. marketing, contracts, code review").fill("Xylophone tuner");
    await dialog(page).getByText("No agents match “Xylophone tuner”.").waitFor();
    assert.equal(await dialog(page).getByText("Start from scratch").count(), 0);
    await page.context().close();
  });
});
