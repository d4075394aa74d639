// The update banner and the version line inside a fake desktop bridge whose
// framework calls reach the real updater (halvane-update-peer), which checks
// a loopback update server serving builds signed with test keys.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { after, describe, it } from "node:test";
import { bridgeAnswers, fakeBridge, newPage, withBackend } from "./harness.mjs";

const h = withBackend();

// The peer as a child: call(cmd, args, onProgress) answers as the bridge
// would, publish(version, tampered) puts a build on its update server.
const peers = [];
after(() => Promise.all(peers.map((p) => p.stop())));

async function startPeer() {
  const program = process.env.HALVANE_UPDATE_PEER;
  if (!program) throw new Error("HALVANE_UPDATE_PEER is not set (run the end-to-end tests through ctest)");
  const child = spawn(program, [], { stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const waiting = new Map();
  let next = 1;
  let ready;
  const started = new Promise((resolve, reject) => {
    ready = resolve;
    child.on("error", reject);
  });
  createInterface({ input: child.stdout }).on("line", (text) => {
    if (text === '"ready"') return ready();
    const line = JSON.parse(text);
    const key = "published" in line ? "publish" : line.id;
    const w = waiting.get(key);
    if (!w) return;
    if ("progress" in line) return w.progress?.(line.progress);
    waiting.delete(key);
    if ("error" in line) w.reject(line.error);
    else w.resolve(line.ok ?? line.published ?? null);
  });
  const peer = {
    stop: () => {
      child.stdin.end();
      return exited;
    },
  };
  peers.push(peer);
  await started;
  const send = (key, line, progress) =>
    new Promise((resolve, reject) => {
      waiting.set(key, { resolve, reject, progress });
      child.stdin.write(JSON.stringify(line) + "\n");
    });
  return Object.assign(peer, {
    call: (cmd, args, progress) => {
      const id = next++;
      return send(id, { id, cmd, args }, progress);
    },
    publish: (version, tampered = false) => send("publish", { publish: { version, tampered } }),
    installed: () => send(0, { id: 0, cmd: "peer|installed", args: {} }),
  });
}

// Framework calls ("plugin:…") go to the peer; the rest stay scripted.
function forwardFrameworkCalls() {
  const bridge = window.__HALVANE_BRIDGE__;
  const scripted = bridge.invoke.bind(bridge);
  bridge.invoke = (command, args) => {
    if (!command.startsWith("plugin:")) return scripted(command, args);
    const sent = JSON.parse(JSON.stringify(args ?? {}));
    window.__ipc.calls.push({ command, args: sent });
    return window.__frameworkCall(command, sent);
  };
}

// A page of the UI in the fake bridge, its framework calls on `peer`, its
// clock under the test's hand. `events` collects what the download sent.
async function shellPage(peer) {
  const page = await newPage(h.browser);
  const events = [];
  // The page's clock stands still: its time moves only where a test moves it
  // (the first automatic check comes 10 s after start), never by how long a
  // loaded machine takes to get there.
  // The installed clock runs until paused; a pause a second ahead came too
  // late under load ("Cannot fast-forward to the past"), so it lies beyond
  // any wait of these tests. Before the page loads, no timer is due by then.
  const start = Date.now();
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 300_000);
  await page.exposeFunction("__frameworkCall", async (command, args) => {
    // Each event reaches the page before the call's answer does.
    let delivered = Promise.resolve();
    const channel = args.onEvent;
    const progress = (e) => {
      events.push(e);
      delivered = delivered.then(() => page.evaluate(([id, m]) => window.__ipc.emit(id, m), [channel, e]));
    };
    try {
      return await peer.call(command, args, progress);
    } finally {
      await delivered;
    }
  });
  await page.addInitScript(fakeBridge, bridgeAnswers());
  await page.addInitScript(forwardFrameworkCalls);
  await page.goto(h.backend.url());
  await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: "Assistant" }).waitFor();
  return { page, events };
}

const frameworkCalls = (page, command) =>
  page.evaluate((c) => window.__ipc.calls.filter((x) => x.command === c).length, command);

describe("the update checker", () => {
  it("offers the signed update 10 s after start, installs it with progress and restarts into it", async () => {
    const peer = await startPeer();
    await peer.publish("0.2.0");
    const { page, events } = await shellPage(peer);
    await page.getByText("Halvane 0.1.1", { exact: true }).waitFor();
    const line = page.getByRole("button", { name: "Check for updates" });
    await line.waitFor();
    assert.equal(await frameworkCalls(page, "plugin:updater|check"), 0);

    await page.clock.fastForward(10000);
    const banner = page.getByTestId("update-banner");
    await banner.getByText("Halvane 0.2.0 is available").waitFor();
    await page.getByRole("button", { name: "Update 0.2.0 ready" }).waitFor();

    // "Later" hides the notice; the line's label brings it back.
    await banner.getByRole("button", { name: "Later" }).click();
    await banner.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Update 0.2.0 ready" }).click();
    await banner.getByRole("button", { name: "Install and restart" }).click();

    await banner.getByText("Restarting into the new version…").waitFor();
    assert.equal(await frameworkCalls(page, "plugin:process|restart"), 1);
    assert.equal(await peer.installed(), "#!/bin/sh\necho build 0.2.0\n");
    assert.deepEqual(events[0], { event: "Started", data: { contentLength: "#!/bin/sh\necho build 0.2.0\n".length } });
    assert.deepEqual(events.at(-1), { event: "Finished" });
    assert.ok(events.slice(1, -1).every((e) => e.event === "Progress"));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("refuses a tampered build: the banner says why and nothing is installed", async () => {
    const peer = await startPeer();
    await peer.publish("0.2.0", true);
    const { page } = await shellPage(peer);
    await page.getByRole("button", { name: "Check for updates" }).click();
    const banner = page.getByTestId("update-banner");
    await banner.getByRole("button", { name: "Install and restart" }).click();
    await banner.getByText("Update failed: the update's signature does not match its content").waitFor();
    assert.equal(await frameworkCalls(page, "plugin:process|restart"), 0);
    assert.equal(await peer.installed(), "#!/bin/sh\necho installed build\n");
    await banner.getByRole("button", { name: "Dismiss" }).click();
    await banner.waitFor({ state: "detached" });
    await page.context().close();
  });

  it("keeps a failed automatic check quiet and shows a failed manual one", async () => {
    const peer = await startPeer();  // nothing published: the server answers 404
    const { page } = await shellPage(peer);
    await page.clock.fastForward(10000);
    await page.waitForFunction(() => window.__ipc.calls.some((c) => c.command === "plugin:updater|check"));
    await page.getByRole("button", { name: "Check for updates" }).waitFor();
    assert.equal(await page.getByTestId("update-banner").count(), 0);

    await page.getByRole("button", { name: "Check for updates" }).click();
    await page.getByTestId("update-banner").getByText("the update server answered 404 Not Found").waitFor();
    await page.context().close();
  });

  it("fills the bar by the reported size, or stands at 30 % without one", async () => {
    const page = await newPage(h.browser);
    await page.addInitScript(
      fakeBridge,
      bridgeAnswers({
        extra: {
          "plugin:app|version": { value: "0.1.1" },
          "plugin:updater|check": {
            value: { rid: 3, currentVersion: "0.1.1", version: "0.2.0", date: null, body: null, rawJson: {} },
          },
        },
      }),
    );
    // The download stays open until the test has played its events.
    await page.addInitScript(() => {
      const bridge = window.__HALVANE_BRIDGE__;
      const scripted = bridge.invoke.bind(bridge);
      bridge.invoke = (command, args) =>
        command === "plugin:updater|download_and_install"
          ? (scripted(command, args), new Promise(() => {}))
          : scripted(command, args);
    });
    await page.goto(h.backend.url());
    await page.getByRole("button", { name: "Check for updates" }).click();
    await page.getByTestId("update-banner").getByRole("button", { name: "Install and restart" }).click();
    await page.getByTestId("update-banner").getByText("Downloading 0.2.0…").waitFor();
    const emit = (e) =>
      page.evaluate((m) => {
        const call = window.__ipc.calls.find((c) => c.command === "plugin:updater|download_and_install");
        window.__ipc.emit(call.args.onEvent, m);
      }, e);
    const barAt = (width) =>
      page.waitForFunction((w) => document.querySelector("[data-progress]")?.style.width === w, width);
    await emit({ event: "Started", data: { contentLength: 1000 } });
    await emit({ event: "Progress", data: { chunkLength: 250 } });
    await emit({ event: "Progress", data: { chunkLength: 250 } });
    await barAt("50%");
    // A start without a size leaves the bar at 30 % whatever arrives.
    await emit({ event: "Started", data: { contentLength: null } });
    await emit({ event: "Progress", data: { chunkLength: 400 } });
    await barAt("30%");
    // While it downloads, the line's button cannot start a check.
    assert.equal(await page.getByRole("button", { name: "Check for updates" }).isDisabled(), true);
    await page.context().close();
  });

  it("stays out of sight outside the desktop window", async () => {
    const page = await newPage(h.browser);
    await page.clock.install();
    await page.goto(h.backend.url());
    await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: "Assistant" }).waitFor();
    await page.clock.fastForward(10000);
    assert.equal(await page.getByRole("button", { name: "Check for updates" }).count(), 0);
    assert.equal(await page.getByTestId("update-banner").count(), 0);
    await page.context().close();
  });
});
