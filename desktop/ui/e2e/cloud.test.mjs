// The Orvix account section against the real back end and the fake cloud:
// the test plays the browser, opening the sign-in page the section links to
// and answering it, as a user would in the system browser.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { newPage, screenshot, withBackend } from "./harness.mjs";

const h = withBackend({ cloud: true });

const section = (page) => page.getByRole("region", { name: "Orvix", exact: true });
const account = () => h.backend.call("GET", "/api/orvix/account");

// Starts a sign-in from the section and opens its sign-in page in a tab of
// its own, as the system browser would.
async function startSignIn(page) {
  const cloud = section(page);
  await cloud.getByRole("button", { name: "Sign in with Orvix", exact: true }).click();
  await cloud.getByText("Finish signing in in your browser.", { exact: false }).waitFor();
  const href = await cloud.getByRole("link", { name: "open the sign-in page", exact: true }).getAttribute("href");
  const url = new URL(href);
  assert.equal(url.origin + url.pathname, `${h.cloud.url}/desktop-login`);
  assert.match(url.searchParams.get("port"), /^[0-9]+$/);
  assert.match(url.searchParams.get("state"), /^[A-Za-z0-9_-]{43}$/);
  assert.equal(url.searchParams.get("client"), "Halvane");
  assert.equal((await account()).login_pending, true);
  // The back end handed that address to the system opener.
  await h.backend.stderrLine(new RegExp(`^xdg-open: ${href.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`));
  const tab = await page.context().newPage();
  await tab.goto(href);
  await tab.getByText("Halvane wants to use the Orvix account ada@example.org.").waitFor();
  return tab;
}

describe("cloud account", () => {
  it("signs in through the browser, lists and links a deployment, and signs out", async () => {
    const page = await newPage(h.browser);
    await page.goto(h.backend.url("#connections"));
    const cloud = section(page);
    await cloud.getByText("Sign in to use the models you deploy on Orvix.").waitFor();

    const tab = await startSignIn(page);
    await cloud.getByRole("button", { name: "Cancel", exact: true }).waitFor();
    await tab.getByRole("button", { name: "Allow", exact: true }).click();
    await tab.getByRole("heading", { name: "Halvane is signed in" }).waitFor();
    await tab.getByText("You can close this tab and return to Halvane.").waitFor();
    await tab.close();

    await cloud.getByText("Signed in as ada@example.org", { exact: true }).waitFor();
    const signedIn = await account();
    assert.equal(signedIn.signed_in, true);
    assert.equal(signedIn.email, "ada@example.org");
    assert.deepEqual(
      signedIn.workspaces.map((w) => [w.id, w.name]),
      [
        ["team-1", "Research"],
        ["team-2", "Studio"],
      ],
    );
    assert.equal(signedIn.workspace_id, "team-1");
    assert.equal(signedIn.expires_at, 4102444800);
    assert.equal(signedIn.login_pending, false);
    assert.equal(signedIn.login_error, null);
    assert.equal(await cloud.getByText("Your Orvix session ends soon.", { exact: false }).count(), 0);

    // The workspace's deployments, as the cloud lists them.
    const running = cloud.locator('[data-deployment="dep-1"]');
    const starting = cloud.locator('[data-deployment="dep-2"]');
    await running.getByText("Running", { exact: true }).waitFor();
    await running.getByText(`meta-llama/Llama-3.3-70B-Instruct · eu-west · ${h.cloud.url}/d/dep-1/v1`, { exact: true }).waitFor();
    await starting.getByText("Starting", { exact: true }).waitFor();
    const startingUse = starting.getByRole("button", { name: "Use in Halvane", exact: true });
    assert.equal(await startingUse.isDisabled(), true);
    assert.equal(await startingUse.getAttribute("title"), "Available once the deployment is running");
    await screenshot(page, "cloud-signed-in");
    // Outside the desktop shell the console opens in a window of the page.
    const consolePage = page.waitForEvent("popup");
    await running.getByRole("button", { name: "Open in the Orvix console", exact: true }).click();
    const opened = await consolePage;
    assert.equal(opened.url(), `${h.cloud.url}/deployments/dep-1`);
    await opened.close();

    // The other workspace has none; back to the first.
    const workspace = cloud.getByRole("combobox", { name: "Workspace", exact: true });
    await workspace.selectOption("team-2");
    await cloud.getByText("No deployments in this workspace yet.", { exact: false }).waitFor();
    assert.equal((await account()).workspace_id, "team-2");
    await workspace.selectOption("team-1");
    await running.waitFor();

    // Linking checks the key against the deployment itself.
    await running.getByRole("button", { name: "Use in Halvane", exact: true }).click();
    const key = running.getByPlaceholder("Deployment API key (sk-dep1)", { exact: true });
    assert.equal(await key.getAttribute("type"), "password");
    await key.fill("sk-wrong");
    await key.press("Enter");
    await running
      .getByRole("alert")
      .filter({
        hasText: "The deployment rejected that API key. Use the key shown when it was created, or rotate it in the console.",
      })
      .waitFor();
    assert.equal((await h.backend.call("GET", "/api/connections")).some((c) => c.config.id === "orvix-dep-1"), false);
    await key.fill("  sk-dep1-secret ");
    await running.getByRole("button", { name: "Link", exact: true }).click();
    await running.getByText("Linked", { exact: true }).waitFor();
    await page.locator('[data-connection="orvix-dep-1"]').waitFor();
    const linked = (await h.backend.call("GET", "/api/connections")).find((c) => c.config.id === "orvix-dep-1");
    assert.equal(linked.label, "Orvix · Llama 70B");
    assert.equal(linked.config.deployment_id, "dep-1");
    assert.equal(linked.config.base_url, `${h.cloud.url}/d/dep-1/v1`);
    assert.equal(await page.getByText("sk-dep1-secret").count(), 0);

    // Signing out forgets the account; the linked connection stays.
    await cloud.getByRole("button", { name: "Sign out", exact: true }).click();
    await cloud.getByRole("button", { name: "Sign in with Orvix", exact: true }).waitFor();
    await cloud.getByText("Sign in to use the models you deploy on Orvix.").waitFor();
    assert.equal(await running.count(), 0);
    const out = await account();
    assert.equal(out.signed_in, false);
    assert.equal(out.email, null);
    assert.deepEqual(out.workspaces, []);
    assert.ok((await h.backend.call("GET", "/api/connections")).some((c) => c.config.id === "orvix-dep-1"));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("shows a sign-in cancelled in the browser, and one cancelled in the app", async () => {
    const page = await newPage(h.browser);
    await page.goto(h.backend.url("#connections"));
    const cloud = section(page);

    const tab = await startSignIn(page);
    await tab.getByRole("button", { name: "Cancel", exact: true }).click();
    await tab.getByRole("heading", { name: "Sign-in cancelled" }).waitFor();
    await tab.close();
    await cloud.getByRole("alert").filter({ hasText: "Sign-in was cancelled in the browser." }).waitFor();
    await cloud.getByRole("button", { name: "Sign in with Orvix", exact: true }).waitFor();
    const after = await account();
    assert.equal(after.signed_in, false);
    assert.equal(after.login_pending, false);
    assert.equal(after.login_error, "Sign-in was cancelled in the browser.");

    // A new sign-in clears the old error; cancelling it in the app closes its
    // listener, so its page can no longer sign in.
    const second = await startSignIn(page);
    assert.equal((await account()).login_error, null);
    await cloud.getByRole("button", { name: "Cancel", exact: true }).click();
    await cloud.getByRole("button", { name: "Sign in with Orvix", exact: true }).waitFor();
    assert.equal((await account()).login_pending, false);
    const refused = second.waitForEvent("requestfailed");
    await second.getByRole("button", { name: "Allow", exact: true }).click();
    assert.match((await refused).failure().errorText, /ERR_CONNECTION_REFUSED/);
    assert.equal((await account()).signed_in, false);
    await second.close();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
