import { describe, expect, it, vi } from "vitest";
import type { ChatEvent } from "./types";
import { makeHttpApi } from "./http";

interface Seen {
  url: string;
  method: string;
  headers: Record<string, string>;
  body?: string;
}

// A fetch that records each request and answers with the next scripted
// response.
function fakeFetch(...answers: (() => Response)[]) {
  const seen: Seen[] = [];
  const fetch = vi.fn(async (url: string, init: RequestInit = {}) => {
    if (init.signal?.aborted) throw new DOMException("aborted", "AbortError");
    seen.push({
      url,
      method: init.method ?? "GET",
      headers: (init.headers ?? {}) as Record<string, string>,
      body: init.body as string | undefined,
    });
    const next = answers.shift();
    if (!next) throw new Error("unexpected request " + url);
    return next();
  });
  return { fetch: fetch as unknown as typeof globalThis.fetch, seen };
}

const json = (status: number, body: unknown) => () =>
  new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });
const text = (status: number, body: string | null) => () => new Response(body, { status });

// A streamed body made of the given pieces.
function streamBody(pieces: string[], options: { hold?: boolean } = {}) {
  return () =>
    new Response(
      new ReadableStream({
        start(c) {
          for (const p of pieces) c.enqueue(new TextEncoder().encode(p));
          if (!options.hold) c.close();
        },
      }),
      { status: 200 },
    );
}

function api(...answers: (() => Response)[]) {
  const f = fakeFetch(...answers);
  const opened: string[] = [];
  return { api: makeHttpApi({ fetch: f.fetch, token: "tok", open: (u) => opened.push(u) }), seen: f.seen, opened };
}

// Collects a stream's events until `count` arrived.
function collect(count: number) {
  const events: ChatEvent[] = [];
  let resolve!: () => void;
  const done = new Promise<void>((r) => (resolve = r));
  const on = (e: ChatEvent) => {
    events.push(e);
    if (events.length >= count) resolve();
  };
  return { events, on, done };
}

describe("requestJson", () => {
  it.each([
    ["a JSON error field", json(500, { error: "disk full" }), "disk full"],
    ["an empty failing body", text(500, ""), "HTTP 500"],
    ["a failing body that is not JSON", text(502, "<html>Bad gateway</html>"), "HTTP 502"],
    ["a success body that is not JSON", text(200, "<html>"), "HTTP 200: the answer is not JSON"],
  ])("fails with %s", async (_, answer, message) => {
    await expect(api(answer).api.chats()).rejects.toThrow(new Error(message));
  });

  it("answers null for a 204 and sends the token, and a JSON body only when there is one", async () => {
    const t = api(text(204, null), json(200, { id: "c9" }));
    expect(await t.api.rescan()).toBeNull();
    expect(await t.api.newChat("default")).toBe("c9");
    expect(t.seen[0]).toMatchObject({ method: "POST", url: "/api/rescan", headers: { authorization: "Bearer tok" } });
    expect(t.seen[0].body).toBeUndefined();
    expect(t.seen[0].headers["content-type"]).toBeUndefined();
    expect(t.seen[1]).toMatchObject({ body: '{"agent_id":"default"}', headers: { "content-type": "application/json" } });
  });

  it("encodes every id put into a route", async () => {
    const odd = "a/b?c#d e";
    const e = encodeURIComponent(odd);
    const calls: [string, (a: ReturnType<typeof makeHttpApi>) => Promise<unknown>][] = [
      [`/api/chats/${e}`, (a) => a.renameChat(odd, "t")],
      [`/api/chats/${e}`, (a) => a.deleteChat(odd)],
      [`/api/chats/${e}/messages`, (a) => a.messages(odd)],
      [`/api/chats/${e}/chunks`, (a) => a.chunks(odd)],
      [`/api/chats/${e}/approval`, (a) => a.setChatApproval(odd, null)],
      [`/api/routines/${e}`, (a) => a.deleteRoutine(odd)],
      [`/api/routines?agent=${e}`, (a) => a.routines(odd)],
      [`/api/approvals/${e}`, (a) => a.approve(odd, "allow")],
      [`/api/providers/${e}`, (a) => a.removeProvider(odd)],
      [`/api/plugins/${e}/test`, (a) => a.testPlugin(odd)],
      [`/api/orvix/deployments/${e}/link`, (a) => a.orvixLinkDeployment(odd, "k")],
    ];
    for (const [url, call] of calls) {
      const t = api(text(204, null));
      await call(t.api);
      expect(t.seen[0].url).toBe(url);
    }
    const r = api(json(200, { chat_id: "c" }));
    expect(await r.api.runRoutine(odd)).toBe("c");
    expect(r.seen[0].url).toBe(`/api/routines/${e}/run`);
  });

  it("lists routines without a query when no agent is given", async () => {
    const t = api(json(200, []));
    await t.api.routines();
    expect(t.seen[0].url).toBe("/api/routines");
  });

  it("opens the sign-in page and the console itself", async () => {
    const t = api(json(200, { url: "https://console.example/login" }));
    expect(await t.api.orvixLogin()).toBe("https://console.example/login");
    await t.api.orvixOpenConsole("/deployments/new", "https://console.example");
    expect(t.opened).toEqual(["https://console.example/login", "https://console.example/deployments/new"]);
    expect(t.seen.length).toBe(1);
  });

  it("reads a workspace file as a blob and a failure's error field", async () => {
    const t = api(() => new Response("bytes", { status: 200 }), json(400, { error: "outside" }), text(404, "nope"));
    expect(await (await t.api.workspaceFile("a 1", "d/x.txt")).text()).toBe("bytes");
    expect(t.seen[0].url).toBe("/api/agents/a%201/file?path=d%2Fx.txt");
    await expect(t.api.workspaceFile("a", "p")).rejects.toThrow("outside");
    await expect(t.api.workspaceFile("a", "p")).rejects.toThrow("HTTP 404");
  });
});

describe("postEventStream", () => {
  it("yields each data line, skips other lines and drops an unended last line", async () => {
    const c = collect(2);
    const body = 'data: {"type":"delta","text":"a"}\n\ndata:{"type":"delta","text":"b"}\r\n: keepalive\nevent: x\ndata: {"type":"done"';
    const t = api(streamBody([body.slice(0, 10), body.slice(10, 37), body.slice(37)]));
    t.api.send("c 1", { content: "hi", images: [], files: [], pinned: null }, c.on);
    await c.done;
    expect(c.events).toEqual([
      { type: "delta", text: "a" },
      { type: "delta", text: "b" },
    ]);
    expect(t.seen[0]).toMatchObject({ url: "/api/chats/c%201/send", method: "POST" });
    expect(JSON.parse(t.seen[0].body!)).toEqual({ content: "hi", images: [], files: [], pinned: null });
  });

  it("keeps a character split between chunks whole", async () => {
    const c = collect(1);
    const bytes = new TextEncoder().encode('data: {"type":"delta","text":"é"}\n');
    const split = bytes.indexOf(0xc3) + 1;
    const t = api(
      () =>
        new Response(
          new ReadableStream({
            start(ctl) {
              ctl.enqueue(bytes.slice(0, split));
              ctl.enqueue(bytes.slice(split));
              ctl.close();
            },
          }),
        ),
    );
    t.api.rerun("c", { provider_id: "p", model: "m" }, c.on);
    await c.done;
    expect(c.events).toEqual([{ type: "delta", text: "é" }]);
    expect(JSON.parse(t.seen[0].body!)).toEqual({ model: { provider_id: "p", model: "m" } });
  });

  it.each([
    ["a failing status", json(500, { error: "the chat turn is not available in this build" }), "the chat turn is not available in this build"],
    ["a failing status without JSON", text(503, "busy"), "HTTP 503"],
    ["a data line that is not JSON", streamBody(["data: {oops\n"]), undefined],
  ])("turns %s into one error event", async (_, answer, message) => {
    const c = collect(1);
    api(answer).api.send("c", { content: "", images: [], files: [], pinned: null }, c.on);
    await c.done;
    expect(c.events).toHaveLength(1);
    expect(c.events[0].type).toBe("error");
    if (message) expect(c.events[0]).toEqual({ type: "error", message });
  });

  it("reports nothing when stopped", async () => {
    const events: ChatEvent[] = [];
    let readStarted!: () => void;
    const started = new Promise<void>((r) => (readStarted = r));
    const fetch = (async (_: string, init: RequestInit) =>
      new Response(
        new ReadableStream({
          start(ctl) {
            init.signal!.addEventListener("abort", () => ctl.error(new DOMException("aborted", "AbortError")));
            ctl.enqueue(new TextEncoder().encode('data: {"type":"delta","text":"a"}\n'));
            readStarted();
          },
        }),
      )) as unknown as typeof globalThis.fetch;
    let first!: () => void;
    const gotFirst = new Promise<void>((r) => (first = r));
    const a = makeHttpApi({ fetch, token: "", open: () => {} });
    const stop = a.send("c", { content: "", images: [], files: [], pinned: null }, (e) => {
      events.push(e);
      first();
    });
    await started;
    await gotFirst;
    stop();
    // The aborted read rejects and its handler runs as microtasks, all of
    // which are done before the next task.
    await new Promise((r) => setTimeout(r, 0));
    expect(events).toEqual([{ type: "delta", text: "a" }]);
  });
});
