import { describe, expect, it } from "vitest";
import type { ChatEvent } from "./types";
import { makeIpcApi } from "./ipc";

// A client that records each invoke and answers from a table of commands.
function fakeClient(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const channels: ((m: unknown) => void)[] = [];
  const client = {
    invoke: async <T,>(command: string, args: Record<string, unknown> = {}) => {
      calls.push({ command, args });
      const answer = answers[command];
      return (answer ? answer(args) : null) as T;
    },
    channel: (on: (m: unknown) => void) => {
      channels.push(on);
      return { channel: channels.length };
    },
  };
  return { client, calls, channels };
}

const msg = { content: "hi", images: [], files: [], pinned: null };

describe("ipcApi", () => {
  it("numbers streams 1, 2, … across chats and stops them by id", async () => {
    const f = fakeClient();
    const api = makeIpcApi(f.client);
    const events: ChatEvent[] = [];
    const stop1 = api.send("c1", msg, (e) => events.push(e));
    api.rerun("c2", { provider_id: "p", model: "m" }, () => {});
    stop1();
    await Promise.resolve();
    expect(f.calls.map((c) => [c.command, c.args.streamId])).toEqual([
      ["send", 1],
      ["rerun", 2],
      ["cancel_stream", 1],
    ]);
    expect(f.calls[0].args).toEqual({ chatId: "c1", ...msg, streamId: 1, onEvent: { channel: 1 } });
    expect(f.calls[2].args).toEqual({ streamId: 1 });
    // Stopping does not detach the handler.
    f.channels[0]({ type: "delta", text: "late" });
    expect(events).toEqual([{ type: "delta", text: "late" }]);
  });

  it("turns a rejected send into exactly one error event", async () => {
    const f = fakeClient({
      send: () => {
        throw new Error("unknown chat");
      },
    });
    const events: ChatEvent[] = [];
    let seen!: () => void;
    const got = new Promise<void>((r) => (seen = r));
    makeIpcApi(f.client).send("c", msg, (e) => {
      events.push(e);
      seen();
    });
    await got;
    expect(events).toEqual([{ type: "error", message: "unknown chat" }]);
  });

  it("sends the argument objects with their keys exactly", async () => {
    const f = fakeClient({ workspace_file: () => ({ name: "x", data: btoa("abc") }) });
    const api = makeIpcApi(f.client);
    await api.routines();
    await api.routines("a1");
    await api.newChat(null);
    await api.orvixOpenConsole("/deployments/new", "https://ignored");
    const blob = await api.workspaceFile("a1", "x.txt");
    expect(await blob.text()).toBe("abc");
    expect(blob.type).toBe("");
    expect(f.calls.map((c) => [c.command, c.args])).toEqual([
      ["routines", { agentId: null }],
      ["routines", { agentId: "a1" }],
      ["new_chat", { agentId: null }],
      ["orvix_open_console", { path: "/deployments/new" }],
      ["workspace_file", { agentId: "a1", path: "x.txt" }],
    ]);
  });
});
