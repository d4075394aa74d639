// The update checker's page-wide state: one update state shared by the
// banner and the version line, the pending update of the last check, the
// version the user put off with "Later", and the running version's text.
import type { DownloadEvent } from "../api/updater_client";
import { errorText } from "../shared/errorText";

export type UpdateState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "available"; version: string }
  | { kind: "current" }
  | { kind: "downloading"; version: string; done: number; total: number | null }
  | { kind: "restarting" }
  | { kind: "error"; message: string };

export interface PendingUpdate {
  version: string;
  downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void>;
}

// The framework's client modules, loaded when first needed.
export interface UpdateModules {
  updater(): Promise<{ check(): Promise<PendingUpdate | null> }>;
  process(): Promise<{ relaunch(): Promise<void> }>;
  app(): Promise<{ getVersion(): Promise<string> }>;
}

export const firstCheckMs = 10000;
export const checkEveryMs = 6 * 60 * 60 * 1000;

export function makeUpdates(inShell: boolean, modules: UpdateModules) {
  let state: UpdateState = { kind: "idle" };
  const subscribers = new Set<() => void>();
  let pending: PendingUpdate | null = null;
  let dismissed: string | null = null;
  let versionText = "";
  let versionLoading = false;

  const updateStore = {
    get: () => state,
    publish(next: UpdateState) {
      state = next;
      for (const s of [...subscribers]) s();
    },
    // Re-renders after something outside the state changed.
    touch() {
      updateStore.publish({ ...state });
    },
    subscribe(fn: () => void) {
      subscribers.add(fn);
      return () => {
        subscribers.delete(fn);
      };
    },
  };

  async function checkForUpdate(manual: boolean): Promise<void> {
    if (!inShell || state.kind === "checking" || state.kind === "downloading" || state.kind === "restarting") return;
    updateStore.publish({ kind: "checking" });
    let found: PendingUpdate | null;
    try {
      const updater = await modules.updater();
      found = await updater.check();
    } catch (e) {
      updateStore.publish(manual ? { kind: "error", message: errorText(e) } : { kind: "idle" });
      return;
    }
    if (found) {
      pending = found;
      if (manual) dismissed = null;
      updateStore.publish({ kind: "available", version: found.version });
    } else {
      updateStore.publish({ kind: "current" });
    }
  }

  async function installUpdate(): Promise<void> {
    const update = pending;
    if (!update) return;
    const version = update.version;
    let done = 0;
    let total: number | null = null;
    updateStore.publish({ kind: "downloading", version, done, total });
    try {
      await update.downloadAndInstall((e) => {
        if (e.event === "Started") total = e.data?.contentLength ?? null;
        else if (e.event === "Progress") done += e.data?.chunkLength ?? 0;
        updateStore.publish({ kind: "downloading", version, done, total });
      });
      updateStore.publish({ kind: "restarting" });
      const process = await modules.process();
      await process.relaunch();
    } catch (e) {
      updateStore.publish({ kind: "error", message: `Update failed: ${errorText(e)}` });
    }
  }

  // Fetched once per page; a failure leaves the text empty for the next try.
  async function loadVersion(): Promise<void> {
    if (!inShell || versionText !== "" || versionLoading) return;
    versionLoading = true;
    try {
      const app = await modules.app();
      const text = await app.getVersion();
      if (typeof text === "string") versionText = text;
      updateStore.touch();
    } catch {
      // Shown as nothing; the next mount asks again.
    } finally {
      versionLoading = false;
    }
  }

  return {
    inShell,
    updateStore,
    checkForUpdate,
    installUpdate,
    loadVersion,
    version: () => versionText,
    dismissed: () => dismissed,
    // "Later": hides the notice of this version until a manual check.
    dismiss(version: string | null) {
      dismissed = version;
      updateStore.touch();
    },
  };
}

export type Updates = ReturnType<typeof makeUpdates>;

// The width of the download bar, in per cent.
export function progressPercent(done: number, total: number | null): number {
  if (total === null || total === 0) return 30;
  return Math.min(100, (done / total) * 100);
}

export function versionButtonLabel(state: UpdateState): string {
  switch (state.kind) {
    case "checking":
      return "Checking…";
    case "current":
      return "Up to date";
    case "available":
      return `Update ${state.version} ready`;
    default:
      return "Check for updates";
  }
}
