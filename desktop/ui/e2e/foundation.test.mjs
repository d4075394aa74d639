// The UI over HTTP against the real back end: loading with the bearer token,
// the theme, and the view chosen by the fragment.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { fakeConnectionId, fakeModel, newPage, withBackend } from "./harness.mjs";

const h = withBackend();

const bodyBackground = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
const light = "rgb(255, 255, 255)";
const dark = "rgb(17, 17, 19)";

describe("loading over HTTP", () => {
  it("has the fake model connected and online", async () => {
    const fake = (await h.backend.call("GET", "/api/connections")).find((c) => c.config.id === fakeConnectionId);
    assert.equal(fake?.status.online, true, JSON.stringify(fake?.status));
    assert.deepEqual(
      fake.models.map((m) => m.model),
      [fakeModel],
    );
  });

  it("shows the default agent from the back end and keeps the token out of the address", async () => {
    const page = await newPage(h.browser);
    const api = [];
    page.on("request", (r) => {
      if (r.url().includes("/api/")) api.push(r);
    });
    await page.goto(h.backend.url());
    await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: "Assistant" }).waitFor();
    assert.equal(new URL(page.url()).search, "");
    assert.ok(api.length >= 5);
    for (const r of api) assert.equal(r.headers()["authorization"], `Bearer ${h.backend.token}`);
    // The token outlives a reload of the tab.
    await page.reload();
    await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: "Assistant" }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe("settings over HTTP", () => {
  it("saves the whole record to the back end, which keeps it", async () => {
    const page = await newPage(h.browser);
    await page.goto(h.backend.url("#routing"));
    const box = page.getByLabel("Prefer local models");
    await box.waitFor();
    const before = await h.backend.call("GET", "/api/settings");
    const was = await box.isChecked();
    const saved = page.waitForResponse((r) => r.url().endsWith("/api/settings") && r.request().method() === "PUT");
    await box.click();
    assert.equal((await saved).status(), 204);
    const stored = await h.backend.call("GET", "/api/settings");
    // Every other key went back as it was read.
    assert.deepEqual(stored, { ...before, prefer_local: !was });
    await page.reload();
    await box.waitFor();
    assert.equal(await box.isChecked(), !was);
    await page.context().close();
  });
});

describe("theme", () => {
  it("follows the system without a stored choice, and an odd stored value counts as none", async () => {
    const page = await newPage(h.browser, { colorScheme: "dark" });
    await page.addInitScript(() => {
      if (!sessionStorage.getItem("seeded")) {
        localStorage.setItem("router.theme", "purple");
        sessionStorage.setItem("seeded", "1");
      }
    });
    await page.goto(h.backend.url());
    await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: "Assistant" }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), null);
    assert.equal(await bodyBackground(page), dark);
    await page.emulateMedia({ colorScheme: "light" });
    assert.equal(await bodyBackground(page), light);
    await page.context().close();
  });

  it("applies and stores a choice, before the first render on the next load", async () => {
    const page = await newPage(h.browser, { colorScheme: "dark" });
    await page.goto(h.backend.url());
    const theme = page.getByRole("radiogroup", { name: "Theme" });
    await theme.getByRole("radio", { name: "Light" }).click();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
    assert.equal(await page.evaluate(() => localStorage.getItem("router.theme")), "light");
    assert.equal(await bodyBackground(page), light);

    await page.emulateMedia({ colorScheme: "light" });
    await theme.getByRole("radio", { name: "Dark" }).click();
    assert.equal(await bodyBackground(page), dark);
    // A bg-hover/60 surface is a mix of the same token in either palette.
    const mix = await page.evaluate(() => getComputedStyle(document.querySelector('[role="radiogroup"]')).backgroundColor);
    assert.match(mix, /^(oklab|color|rgba)\(/);

    // Applied before React renders anything.
    await page.addInitScript(() => {
      document.addEventListener("DOMContentLoaded", () => {
        window.__themeAtLoad = document.documentElement.getAttribute("data-theme");
      });
    });
    await page.reload();
    await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: "Assistant" }).waitFor();
    assert.equal(await page.evaluate(() => window.__themeAtLoad), "dark");

    await theme.getByRole("radio", { name: "System" }).click();
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), null);
    assert.equal(await page.evaluate(() => localStorage.getItem("router.theme")), "system");
    await page.context().close();
  });
});

describe("navigation", () => {
  const shown = (page) => page.locator("main").getAttribute("data-view");

  it("opens the view named by the fragment and writes the fragment on change", async () => {
    const page = await newPage(h.browser);
    await page.goto(h.backend.url("#tools"));
    await page.locator('main[data-view="plugins"]').waitFor();
    assert.equal(new URL(page.url()).hash, "#tools");
    const length = await page.evaluate(() => history.length);

    await page.getByRole("button", { name: "Routing" }).click();
    await page.locator('main[data-view="routing"]').waitFor();
    assert.equal(new URL(page.url()).hash, "#routing");
    await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: "Assistant" }).click();
    await page.locator('main[data-view="agent"]').waitFor();
    assert.equal(new URL(page.url()).hash, "");
    // Changes replace the history entry instead of adding one.
    assert.equal(await page.evaluate(() => history.length), length);

    await page.goto(h.backend.url("#nonsense"));
    assert.equal(await shown(page), "agent");
    await page.context().close();
  });

  it("does not follow fragment changes made from outside", async () => {
    const page = await newPage(h.browser);
    await page.goto(h.backend.url("#connections"));
    await page.locator('main[data-view="connections"]').waitFor();
    // The page has seen the change (its hashchange went by, and two frames).
    const changeHash = (hash) =>
      page.evaluate(
        (to) =>
          new Promise((resolve) => {
            addEventListener("hashchange", () => requestAnimationFrame(() => requestAnimationFrame(resolve)), { once: true });
            location.hash = to;
          }),
        hash,
      );
    await changeHash("routing");
    assert.equal(await shown(page), "connections");
    await page.getByRole("button", { name: "Routing" }).click();
    await page.locator('main[data-view="routing"]').waitFor();
    await changeHash("plugins");
    assert.equal(await shown(page), "routing");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
