import { describe, expect, it, vi } from "vitest";
import type { ChatEvent, EventHandler, RouteDecision } from "../api/types";
import { adoptStored, createChatStreams, fromStored, type UiMessage } from "./streams";
import type { StoredMessage } from "../api/types";

const reply = (): UiMessage => ({ key: "a1", role: "assistant", content: "", images: [], createdAt: 1, streaming: true });

// A store with one chat streaming, and the handler its start function got.
function streaming(chat = "c1") {
  let t = 1000;
  const store = createChatStreams(() => t++);
  const handlers: EventHandler[] = [];
  const stops: ReturnType<typeof vi.fn>[] = [];
  const start = () =>
    store.startChatStream(chat, [reply()], (h) => {
      handlers.push(h);
      const stop = vi.fn();
      stops.push(stop);
      return stop;
    });
  start();
  const last = () => store.entry(chat)!.messages.at(-1)!;
  const emit = (...events: ChatEvent[]) => events.forEach((e) => handlers.at(-1)!(e));
  return { store, handlers, stops, start, last, emit };
}

const tool = (id: string, name = "write_file"): ChatEvent => ({ type: "tool_call", call: { id, name, input: {} } });
const route: RouteDecision = {
  chosen: { provider_id: "p", model: "m1" },
  chosen_name: "M1",
  fallbacks: [],
  classification: null,
  reason: "r",
  pinned: false,
};

describe("applyChatEvent", () => {
  it("joins deltas into text steps split by tool steps", () => {
    const s = streaming();
    s.emit({ type: "delta", text: "a" }, { type: "delta", text: "b" });
    expect(s.last().steps).toEqual([{ kind: "text", text: "ab" }]);
    s.emit(tool("t1"), { type: "delta", text: "c" });
    expect(s.last().steps!.map((x) => x.kind)).toEqual(["text", "tool", "text"]);
    expect(s.last().content).toBe("abc");
    expect(s.last().firstTokenAt).toBe(1000); // the first delta's time, kept
  });

  it("replaces the entry, list and message instead of changing them", () => {
    const s = streaming();
    const before = s.store.entry("c1")!;
    const msg = before.messages[0];
    s.emit({ type: "delta", text: "x" });
    const after = s.store.entry("c1")!;
    expect(after).not.toBe(before);
    expect(after.messages).not.toBe(before.messages);
    expect(msg.content).toBe("");
  });

  it("moves a fallback onto the route only once routed", () => {
    const s = streaming();
    const fb: ChatEvent = { type: "fallback", from: route.chosen, to: { provider_id: "q", model: "m2" }, error: "down" };
    s.emit(fb);
    expect(s.last().route).toBeUndefined();
    expect(s.last().fallbacks).toEqual([fb]);
    s.emit({ type: "routed", decision: route }, fb);
    expect(s.last().route!.chosen).toEqual({ provider_id: "q", model: "m2" });
    expect(s.last().route!.chosen_name).toBe("m2");
    expect(route.chosen.model).toBe("m1");
  });

  it.each([
    [true, "Not run: the user declined to run this.", true],
    [true, "boom", false],
    [false, "Not run yet", false],
  ])("tool_result is_error=%s output=%j gives denied=%s", (is_error, output, denied) => {
    const s = streaming();
    s.emit(tool("t1"), { type: "tool_result", call_id: "t1", output, is_error });
    expect(s.last().steps![0]).toMatchObject({ status: "done", output, is_error, denied });
  });

  it("tracks approvals in the asking set until answered", () => {
    const s = streaming();
    s.emit(tool("t1"), { type: "tool_approval", call_id: "zz" });
    expect(s.store.asking().size).toBe(0);
    s.emit({ type: "tool_approval", call_id: "t1" });
    expect([...s.store.asking()]).toEqual(["c1"]);
    s.store.markStepRunning("c1", "t1");
    expect(s.store.asking().size).toBe(0);
    expect(s.last().steps![0]).toMatchObject({ status: "running" });
  });

  it("folds notices, memory, thinking, done and ignores unknown types", () => {
    const s = streaming();
    s.emit(
      { type: "thinking", text: "hm" },
      { type: "thinking", text: "m" },
      { type: "notice", message: "n1" },
      { type: "memory", chunks: 2, compressing: true },
    );
    const before = s.last();
    s.emit({ type: "bogus" } as unknown as ChatEvent);
    expect(s.last()).toBe(before);
    s.emit({ type: "done", input_tokens: 3, output_tokens: 4 });
    expect(s.last()).toMatchObject({
      thinking: "hmm",
      notices: ["n1"],
      memory: { chunks: 2, compressing: true },
      streaming: false,
      inputTokens: 3,
      outputTokens: 4,
    });
    expect(s.store.entry("c1")).toMatchObject({ busy: false, cancel: null });
  });

  it("marks a chat unread only when it ends off screen", () => {
    const s = streaming("c1");
    s.store.setViewedChat("c1");
    s.emit({ type: "done", input_tokens: null, output_tokens: null });
    expect(s.store.unread().size).toBe(0);

    s.start();
    s.store.setViewedChat("other");
    s.emit({ type: "error", message: "bad" });
    expect([...s.store.unread()]).toEqual(["c1"]);
    expect(s.last().error).toBe("bad");
    s.store.setViewedChat("c1");
    expect(s.store.unread().size).toBe(0);
  });
});

describe("streams", () => {
  it("stop ends the reply at once; late events of that stream still extend it", () => {
    const s = streaming();
    s.store.setViewedChat("x");
    s.store.stopChatStream("c1");
    expect(s.stops[0]).toHaveBeenCalledOnce();
    expect(s.store.entry("c1")).toMatchObject({ busy: false, cancel: null });
    expect(s.last()).toMatchObject({ streaming: false });
    expect(s.last().doneAt).toBeDefined();
    expect(s.store.unread().size).toBe(0);
    s.emit({ type: "delta", text: "late" });
    expect(s.last().content).toBe("late");
  });

  it("drops the events of a replaced stream instead of folding them into the new reply", () => {
    const s = streaming();
    const old = s.handlers[0];
    s.store.stopChatStream("c1");
    s.start();
    expect(s.stops[0]).toHaveBeenCalledOnce();
    old({ type: "delta", text: "stale" });
    old({ type: "done", input_tokens: 1, output_tokens: 1 });
    expect(s.last().content).toBe("");
    expect(s.store.entry("c1")!.busy).toBe(true);
    s.emit({ type: "delta", text: "fresh" });
    expect(s.last().content).toBe("fresh");
  });

  it("stops an earlier stream of the chat when a new one starts", () => {
    const s = streaming();
    s.start();
    expect(s.stops[0]).toHaveBeenCalledOnce();
    expect(s.store.entry("c1")!.cancel).toBe(s.stops[1]);
  });

  it("keeps a busy entry on drop and removes an idle one", () => {
    const s = streaming();
    s.store.dropChatStream("c1");
    expect(s.store.entry("c1")).toBeDefined();
    s.emit({ type: "done", input_tokens: null, output_tokens: null });
    s.store.dropChatStream("c1");
    expect(s.store.entry("c1")).toBeUndefined();
  });

  it("keeps the working set's identity until it changes", () => {
    const s = streaming();
    const w = s.store.working();
    s.emit({ type: "delta", text: "x" });
    expect(s.store.working()).toBe(w);
    s.emit({ type: "done", input_tokens: null, output_tokens: null });
    expect(s.store.working().size).toBe(0);
  });

  it("a stream whose start fails at once ends as an error", () => {
    const store = createChatStreams();
    store.startChatStream("c", [reply()], (h) => {
      h({ type: "error", message: "no" });
      return () => {};
    });
    expect(store.entry("c")).toMatchObject({ busy: false, cancel: null });
    expect(store.entry("c")!.messages[0].error).toBe("no");
  });
});

describe("fromStored", () => {
  it("marks stored tool steps done and leaves an empty step list out", () => {
    const m = fromStored({
      id: 7,
      role: "assistant",
      content: "hi",
      images: [],
      model: "p/m",
      route: null,
      created_at: 5,
      steps: [
        { kind: "text", text: "hi" },
        { kind: "tool", call: { id: "t", name: "read_file", input: {} }, output: "o", is_error: false },
      ],
    });
    expect(m.key).toBe("s7");
    expect(m.steps![1]).toMatchObject({ status: "done", denied: false });
    expect("model" in m).toBe(false);
    expect(fromStored({ id: 1, role: "user", content: "", images: [], model: null, created_at: 1, steps: [] }).steps).toBeUndefined();
  });
});

describe("adoptStored", () => {
  const st = (id: number, role: StoredMessage["role"], content: string): StoredMessage => ({ id, role, content, images: [], model: null, created_at: id });
  const ui = (key: string, role: string, content: string, more: Partial<UiMessage> = {}): UiMessage => ({
    key,
    role,
    content,
    images: [],
    createdAt: 1,
    ...more,
  });

  it("gives this session's messages their stored ids, and user messages their stored content", () => {
    const shown = [
      ui("s1", "user", "hi"),
      ui("s2", "assistant", "hello"),
      ui("u5", "user", "again\n\n[file: uploads/a.txt · 0 bytes]"),
      ui("a5", "assistant", "done", { outputTokens: 7, doneAt: 9 }),
    ];
    const stored = [st(1, "user", "hi"), st(2, "assistant", "hello"), st(3, "user", "again\n\n[file: uploads/a (1).txt · 12 bytes]"), st(4, "assistant", "done")];
    const out = adoptStored(shown, stored);
    expect(out.map((m) => [m.key, m.storedId, m.content])).toEqual([
      ["s1", undefined, "hi"],
      ["s2", undefined, "hello"],
      ["u5", 3, "again\n\n[file: uploads/a (1).txt · 12 bytes]"],
      ["a5", 4, "done"],
    ]);
    // The reply keeps what its stream collected; loaded messages stay the same objects.
    expect(out[3].outputTokens).toBe(7);
    expect(out[0]).toBe(shown[0]);
    // Told again, nothing changes, and the list keeps its identity.
    expect(adoptStored(out, stored)).toBe(out);
  });

  it("stops at the first message that does not match, and leaves a reply not stored yet alone", () => {
    const shown = [ui("s1", "user", "hi"), ui("u2", "user", "x"), ui("a2", "assistant", "")];
    // The stored list does not begin with the loaded message: nothing is matched.
    expect(adoptStored(shown, [st(7, "user", "hi"), st(8, "user", "x")])).toBe(shown);
    // Roles part: the match ends there.
    expect(adoptStored(shown, [st(1, "user", "hi"), st(2, "assistant", "x")])).toBe(shown);
    // Another run wrote into the chat after the loaded messages: its prompt is
    // not the user's message.
    expect(adoptStored(shown, [st(1, "user", "hi"), st(5, "user", "Brief me"), st(6, "user", "x")])).toBe(shown);
    // Only the user message is stored so far.
    const out = adoptStored(shown, [st(1, "user", "hi"), st(2, "user", "x")]);
    expect(out.map((m) => m.storedId)).toEqual([undefined, 2, undefined]);
  });
});
