// An agent's routines in its details panel against the real back end: one
// created, its next run shown, paused, run now into its own conversation,
// resumed and deleted.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { bridgeAnswers, fakeBridge, newPage, screenshot, withBackend } from "./harness.mjs";

const h = withBackend();

const hour = 3600000;

// The next-run text of `ms` as the page formats times for its locale.
const nextRunText = (page, ms) =>
  page.evaluate((at) => {
    const d = new Date(at);
    const time = d.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });
    if (d.toDateString() === new Date().toDateString()) return `today ${time}`;
    return `${d.toLocaleDateString(undefined, { weekday: "short" })} ${time}`;
  }, ms);

// Polls the back end until `probe` gives a value: for the end of a routine's
// background run, which nothing on the page announces.
async function until(probe) {
  for (;;) {
    const value = await probe();
    if (value) return value;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function storedRoutines() {
  return h.backend.call("GET", "/api/routines?agent=default");
}

describe("routines", () => {
  it("creates a routine, pauses it, runs it now and deletes it", async () => {
    const page = await newPage(h.browser);
    await page.goto(h.backend.url());
    const panel = page.getByRole("complementary", { name: "Agent details" }).getByRole("region", { name: "Routines", exact: true });
    await panel
      .getByText(
        "Give Assistant a recurring task, like a morning briefing or a weekly report. Each run is posted to its own conversation.",
      )
      .waitFor();

    // A refused save is shown in the editor, which keeps what was typed.
    await panel.getByRole("button", { name: "New routine", exact: true }).click();
    const editor = panel.getByRole("group", { name: "Routine editor" });
    const add = editor.getByRole("button", { name: "Add routine", exact: true });
    await editor.getByPlaceholder("Name, e.g. Morning briefing").fill("   ");
    await editor.getByPlaceholder("What should the agent do each time?", { exact: false }).fill("Summarise the news");
    assert.equal(await add.isDisabled(), true);
    await editor.getByPlaceholder("Name, e.g. Morning briefing").fill("Morning notes");
    await editor.getByLabel("Time", { exact: true }).fill("");
    await add.click();
    await editor.getByRole("alert").filter({ hasText: "invalid schedule; use a time like 08:00" }).waitFor();
    assert.deepEqual(await storedRoutines(), []);

    await editor.getByLabel("Repeat", { exact: true }).selectOption("interval");
    await editor.getByLabel("Hours", { exact: true }).fill("2");
    await add.click();
    await editor.waitFor({ state: "detached" });

    const [routine] = await storedRoutines();
    assert.equal(routine.name, "Morning notes");
    assert.equal(routine.prompt, "Summarise the news");
    assert.deepEqual(routine.schedule, { kind: "interval", minutes: 120 });
    assert.equal(routine.enabled, true);
    assert.equal(routine.next_run, routine.created_at + 2 * hour);
    const row = panel.locator(`[data-routine="${routine.id}"]`);
    const when = row.getByTestId("routine-when");
    await when.filter({ hasText: `Every 2 hours · next ${await nextRunText(page, routine.next_run)}` }).waitFor();
    await screenshot(page, "routines-listed");

    // Paused: no next run, in the back end or on the row.
    await row.hover();
    await row.getByRole("button", { name: "Pause", exact: true }).click();
    await when.filter({ hasText: "Paused" }).waitFor();
    let [stored] = await storedRoutines();
    assert.equal(stored.enabled, false);
    assert.equal(stored.next_run, null);

    // Run now works while paused: the routine's own conversation opens, and
    // the run ends with the agent's reply stored there.
    await row.hover();
    await row.getByRole("button", { name: "Run now", exact: true }).click();
    const details = page.getByRole("complementary", { name: "Agent details" });
    const conversations = details.getByRole("region", { name: "Conversations", exact: true });
    await conversations.locator('[aria-current="true"]', { hasText: "Morning notes" }).waitFor();
    // The open conversation shows the reply once the run has stored it.
    await page.getByTestId("messages").getByText("You said: Summarise the news").waitFor();
    [stored] = await until(async () => {
      const list = await storedRoutines();
      return list[0].last_status !== null && list;
    });
    assert.equal(stored.last_status, "ok");
    assert.ok(stored.chat_id, "the routine has its conversation");
    const chats = await h.backend.call("GET", "/api/chats");
    assert.equal(chats.find((c) => c.id === stored.chat_id)?.title, "Morning notes");
    assert.equal(stored.enabled, false);

    // Resumed: the next run counts from the moment of resuming.
    await row.hover();
    await row.getByRole("button", { name: "Resume", exact: true }).click();
    await when.filter({ hasText: "· next " }).waitFor();
    [stored] = await storedRoutines();
    assert.equal(stored.enabled, true);
    assert.ok(stored.last_run >= routine.created_at);
    assert.equal(stored.next_run, stored.last_run + 2 * hour);
    await when.filter({ hasText: `Every 2 hours · next ${await nextRunText(page, stored.next_run)}` }).waitFor();

    // The name opens the routine's conversation, with the run's reply.
    await details.getByRole("button", { name: "New conversation", exact: true }).click();
    await conversations.locator('[aria-current="true"]').waitFor({ state: "detached" });
    await row.getByRole("button", { name: "Morning notes" }).click();
    await page.getByTestId("messages").getByText("You said: Summarise the news").waitFor();

    // Delete asks first; dismissing keeps the routine.
    const dialogs = [];
    page.on("dialog", (d) => {
      dialogs.push(d.message());
      return dialogs.length === 1 ? d.dismiss() : d.accept();
    });
    await row.hover();
    await row.getByRole("button", { name: "Delete", exact: true }).click();
    assert.equal((await storedRoutines()).length, 1);
    await row.hover();
    await row.getByRole("button", { name: "Delete", exact: true }).click();
    await row.waitFor({ state: "detached" });
    assert.deepEqual(dialogs, ["Delete the routine “Morning notes”?", "Delete the routine “Morning notes”?"]);
    assert.deepEqual(await storedRoutines(), []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
  it("shows a routine's reply in its conversation once the run has stored it", async () => {
    // Played through the fake desktop bridge, so the run ends only when the
    // test says so.
    const t0 = new Date(2026, 0, 5, 9, 0).getTime();
    const routine = {
      id: "r1",
      agent_id: "default",
      name: "Briefing",
      prompt: "Brief me",
      schedule: { kind: "daily", time: "08:00", days: [] },
      enabled: true,
      chat_id: "c1",
      last_run: null,
      last_status: null,
      next_run: t0 + 86400000,
      created_at: t0,
    };
    const chat = (updated_at) => [{ id: "c1", title: "Briefing", updated_at, agent_id: "default", approval_mode: null }];
    const msg = (id, role, content) => ({ id, role, content, images: [], model: null, route: null, created_at: t0 + id });
    const page = await newPage(h.browser);
    await page.addInitScript(
      fakeBridge,
      bridgeAnswers({ chats: chat(t0), messages: [msg(1, "user", "Brief me")], extra: { routines: { value: [routine] }, run_routine: { value: "c1" } } }),
    );
    await page.goto(h.backend.url());
    const details = page.getByRole("complementary", { name: "Agent details" });
    const row = details.locator('[data-routine="r1"]');
    await row.hover();
    await row.getByRole("button", { name: "Run now", exact: true }).click();
    const messages = page.getByTestId("messages");
    await messages.getByText("Brief me").waitFor();
    // The run ends: its reply is stored and the routine reports it.
    await page.evaluate(
      ([r, c, m]) => {
        Object.assign(window.__ipc.answers, { routines: { value: [r] }, chats: { value: c }, messages: { value: m } });
      },
      [
        { ...routine, last_run: t0 + 10, last_status: "ok" },
        chat(t0 + 20),
        [msg(1, "user", "Brief me"), msg(2, "assistant", "Here is your briefing.")],
      ],
    );
    await messages.getByText("Here is your briefing.").waitFor();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
