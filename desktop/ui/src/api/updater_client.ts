// The desktop framework's updater, app and process operations, as the
// update checker calls them. Loaded only inside the window.
import { Channel, invoke } from "./client";

export interface DownloadEvent {
  event: "Started" | "Progress" | "Finished";
  data?: { contentLength?: number | null; chunkLength?: number };
}

export interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

// What a check found; the back end keeps it under `rid` for the download.
export class Update {
  readonly rid: number;
  readonly currentVersion: string;
  readonly version: string;
  readonly date: string | null;
  readonly body: string | null;
  readonly rawJson: unknown;

  constructor(meta: UpdateMetadata) {
    this.rid = meta.rid;
    this.currentVersion = meta.currentVersion;
    this.version = meta.version;
    this.date = meta.date;
    this.body = meta.body;
    this.rawJson = meta.rawJson;
  }

  // Resolves once the update is installed; progress arrives on `onEvent`.
  async downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    const channel = new Channel<DownloadEvent>();
    if (onEvent) channel.onmessage = onEvent;
    await invoke("plugin:updater|download_and_install", { onEvent: channel, rid: this.rid });
  }
}

export async function check(): Promise<Update | null> {
  const meta = await invoke<UpdateMetadata | null>("plugin:updater|check", {});
  return meta ? new Update(meta) : null;
}

export function getVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

export async function relaunch(): Promise<void> {
  await invoke("plugin:process|restart");
}
