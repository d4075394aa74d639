import { describe, expect, it } from "vitest";
import type { DownloadEvent } from "../api/updater_client";
import { makeUpdates, progressPercent, versionButtonLabel, type PendingUpdate, type UpdateState } from "./updates";

// A checker on scripted modules; `seen` records every published state.
function checker({ inShell = true } = {}) {
  const script = {
    check: async (): Promise<PendingUpdate | null> => null,
    relaunch: async () => {},
    version: async () => "0.1.1",
    loads: 0,
  };
  const u = makeUpdates(inShell, {
    updater: async () => {
      script.loads++;
      return { check: () => script.check() };
    },
    process: async () => ({ relaunch: () => script.relaunch() }),
    app: async () => ({ getVersion: () => script.version() }),
  });
  const seen: UpdateState[] = [];
  u.updateStore.subscribe(() => seen.push(u.updateStore.get()));
  return { u, script, seen };
}

const update = (version: string, events: DownloadEvent[] = [], failure?: string): PendingUpdate => ({
  version,
  async downloadAndInstall(onEvent) {
    for (const e of events) onEvent(e);
    if (failure) throw failure;
  },
});

describe("checkForUpdate", () => {
  it("announces an update, or that there is none", async () => {
    const { u, script, seen } = checker();
    script.check = async () => update("0.2.0");
    await u.checkForUpdate(false);
    expect(seen).toEqual([{ kind: "checking" }, { kind: "available", version: "0.2.0" }]);
    script.check = async () => null;
    await u.checkForUpdate(false);
    expect(u.updateStore.get()).toEqual({ kind: "current" });
  });

  it("shows a failure only when the user asked", async () => {
    const { u, script } = checker();
    script.check = async () => {
      throw "the update server answered 503 Service Unavailable";
    };
    await u.checkForUpdate(false);
    expect(u.updateStore.get()).toEqual({ kind: "idle" });
    await u.checkForUpdate(true);
    expect(u.updateStore.get()).toEqual({ kind: "error", message: "the update server answered 503 Service Unavailable" });
  });

  it("does nothing outside the shell or over a running check, download or restart", async () => {
    const outside = checker({ inShell: false });
    await outside.u.checkForUpdate(true);
    await outside.u.loadVersion();
    expect(outside.seen).toEqual([]);
    expect(outside.script.loads).toBe(0);

    const { u, script } = checker();
    for (const kind of ["checking", "restarting"] as const) {
      u.updateStore.publish({ kind });
      await u.checkForUpdate(true);
      expect(u.updateStore.get()).toEqual({ kind });
    }
    u.updateStore.publish({ kind: "downloading", version: "0.2.0", done: 0, total: null });
    await u.checkForUpdate(true);
    expect(u.updateStore.get().kind).toBe("downloading");
    expect(script.loads).toBe(0);
  });

  it("keeps a put-off version hidden through automatic checks, not through a manual one", async () => {
    const { u, script } = checker();
    script.check = async () => update("0.2.0");
    await u.checkForUpdate(false);
    u.dismiss("0.2.0");
    await u.checkForUpdate(false);
    expect(u.dismissed()).toBe("0.2.0");
    await u.checkForUpdate(true);
    expect(u.dismissed()).toBe(null);
  });
});

describe("installUpdate", () => {
  it("counts the progress, then restarts", async () => {
    const { u, script, seen } = checker();
    let relaunched = 0;
    script.relaunch = async () => {
      relaunched++;
    };
    script.check = async () =>
      update("0.2.0", [
        { event: "Started", data: { contentLength: 1000 } },
        { event: "Progress", data: { chunkLength: 250 } },
        { event: "Progress", data: { chunkLength: 250 } },
        { event: "Finished" },
      ]);
    await u.checkForUpdate(false);
    seen.length = 0;
    await u.installUpdate();
    expect(seen).toEqual([
      { kind: "downloading", version: "0.2.0", done: 0, total: null },
      { kind: "downloading", version: "0.2.0", done: 0, total: 1000 },
      { kind: "downloading", version: "0.2.0", done: 250, total: 1000 },
      { kind: "downloading", version: "0.2.0", done: 500, total: 1000 },
      { kind: "downloading", version: "0.2.0", done: 500, total: 1000 },
      { kind: "restarting" },
    ]);
    expect(relaunched).toBe(1);
  });

  it("says why it failed and keeps the update for another try", async () => {
    const { u, script } = checker();
    script.check = async () =>
      update("0.2.0", [{ event: "Started", data: {} }], "the update's signature does not match its content");
    await u.checkForUpdate(false);
    await u.installUpdate();
    expect(u.updateStore.get()).toEqual({
      kind: "error",
      message: "Update failed: the update's signature does not match its content",
    });
    // The same update again, this time with a restart that is refused.
    script.check = async () => update("0.2.0");
    await u.checkForUpdate(true);
    script.relaunch = async () => {
      throw new Error("not restarting while a chat is replying; try again once it has finished");
    };
    await u.installUpdate();
    expect(u.updateStore.get()).toEqual({
      kind: "error",
      message: "Update failed: not restarting while a chat is replying; try again once it has finished",
    });
  });

  it("does nothing without a pending update", async () => {
    const { u, seen } = checker();
    await u.installUpdate();
    expect(seen).toEqual([]);
  });
});

describe("the version text", () => {
  it("is fetched once, and a failed fetch is tried again", async () => {
    const { u, script } = checker();
    let asked = 0;
    script.version = async () => {
      asked++;
      if (asked === 1) throw "no answer";
      return "0.1.1";
    };
    await u.loadVersion();
    expect(u.version()).toBe("");
    await u.loadVersion();
    await u.loadVersion();
    expect(u.version()).toBe("0.1.1");
    expect(asked).toBe(2);
  });
});

describe("what the banner and the line show", () => {
  it("sizes the bar and labels the button", () => {
    expect([progressPercent(0, null), progressPercent(500, 1000), progressPercent(1500, 1000), progressPercent(5, 0)]).toEqual([
      30, 50, 100, 30,
    ]);
    const labels = (
      [
        { kind: "idle" },
        { kind: "checking" },
        { kind: "current" },
        { kind: "available", version: "0.2.0" },
        { kind: "restarting" },
        { kind: "error", message: "x" },
      ] as UpdateState[]
    ).map(versionButtonLabel);
    expect(labels).toEqual(["Check for updates", "Checking…", "Up to date", "Update 0.2.0 ready", "Check for updates", "Check for updates"]);
  });
});
