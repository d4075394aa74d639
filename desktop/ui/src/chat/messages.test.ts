import { describe, expect, it } from "vitest";
import {
  chunkAnchorId,
  isStored,
  thenText,
  chunkPillText,
  formatDuration,
  groupSteps,
  needsTimeLabel,
  rerunIndex,
  showsTyping,
  splitAttachments,
  timeLabel,
} from "./messages";
import type { UiStep } from "./streams";

const tool = (id: string, status: "running" | "approval" | "done" = "done"): UiStep => ({
  kind: "tool",
  call: { id, name: "read_file", input: {} },
  status,
});

describe("splitAttachments", () => {
  it("takes inline files first, then marked files, and trims the text", () => {
    expect(splitAttachments("Look at this\n\n[file: uploads/a.pdf · 0 bytes]")).toEqual({
      text: "Look at this",
      files: ["uploads/a.pdf"],
    });
    expect(
      splitAttachments('hi\n\n[file: uploads/b.bin · 12 bytes]\n\n<file path="uploads/n.txt">line\n</file> tail'),
    ).toEqual({ text: "hi tail", files: ["uploads/n.txt", "uploads/b.bin"] });
    expect(splitAttachments("[file: uploads/x · 1 bytes]\n\n[file: uploads/y · 2 bytes]")).toEqual({
      text: "",
      files: ["uploads/x", "uploads/y"],
    });
    // A marker without its size, or with a "·" in its name, is text.
    expect(splitAttachments("[file: a.pdf]").files).toEqual([]);
    expect(splitAttachments("[file: a · b · 3 bytes]").files).toEqual([]);
  });
});

describe("groupSteps", () => {
  it("groups consecutive tool steps, also across a blank text step", () => {
    const parts = groupSteps([{ kind: "text", text: "first " }, tool("1"), { kind: "text", text: "  " }, tool("2")]);
    expect(parts.map((p) => p.kind)).toEqual(["text", "tools"]);
    expect(parts[0]).toEqual({ kind: "text", text: "first " });
    expect(parts[1].kind === "tools" && parts[1].tools.map((t) => t.call.id)).toEqual(["1", "2"]);
    expect(groupSteps([tool("1"), { kind: "text", text: "x" }, tool("2")]).map((p) => p.kind)).toEqual([
      "tools",
      "text",
      "tools",
    ]);
  });

  it("shows the working dots before anything arrives and after a finished call", () => {
    expect(showsTyping({ streaming: true })).toBe(true);
    expect(showsTyping({ streaming: true, steps: [tool("1", "running")] })).toBe(false);
    expect(showsTyping({ streaming: true, steps: [tool("1", "done")] })).toBe(true);
    expect(showsTyping({ streaming: true, steps: [tool("1"), { kind: "text", text: "a" }] })).toBe(false);
    expect(showsTyping({ streaming: false })).toBe(false);
  });
});

describe("labels", () => {
  it("formats durations", () => {
    expect([0, 999, 1000, 1234, 61049].map(formatDuration)).toEqual(["0 ms", "999 ms", "1.0 s", "1.2 s", "61.0 s"]);
  });

  it("puts a time label on the first message and after gaps of more than 30 minutes", () => {
    const half = 30 * 60 * 1000;
    const list = [{ createdAt: 1000 }, { createdAt: 1000 + half }, { createdAt: 1001 + 2 * half }, { createdAt: 0 }, { createdAt: 5 }];
    expect(list.map((_, i) => needsTimeLabel(list, i))).toEqual([true, false, true, false, true]);
  });

  it("writes today's time alone and other days with their date", () => {
    const now = new Date(2026, 4, 14, 15, 30).getTime();
    const today = new Date(2026, 4, 14, 9, 5).getTime();
    const earlier = new Date(2026, 4, 2, 9, 5).getTime();
    const time = (ms: number) => new Date(ms).toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });
    expect(timeLabel(today, now)).toBe(time(today));
    expect(timeLabel(earlier, now)).toBe(
      `${new Date(earlier).toLocaleDateString(undefined, { weekday: "short", month: "short", day: "numeric" })}, ${time(earlier)}`,
    );
  });

  it("counts the chunks' messages and anchors the list after the newest chunk", () => {
    expect(chunkPillText([{ messages: 4 }])).toBe("4 earlier messages compressed into 1 memory chunk");
    expect(chunkPillText([{ messages: 4 }, { messages: 6 }])).toBe("10 earlier messages compressed into 2 memory chunks");
    const anchor = chunkAnchorId([{ seq: 2, last_msg: 9 }, { seq: 1, last_msg: 4 }]);
    expect(anchor).toBe(9);
    expect(chunkAnchorId([])).toBe(null);
    // A loaded message by its key, a message of this session by the id the
    // back end stored it under.
    expect(isStored({ key: "s9" }, anchor)).toBe(true);
    expect(isStored({ key: "a17", storedId: 9 }, anchor)).toBe(true);
    expect(isStored({ key: "a17" }, anchor)).toBe(false);
    expect(isStored({ key: "s4", storedId: 9 }, 4)).toBe(true);
    expect(isStored({ key: "s9" }, null)).toBe(false);
  });

  it("offers re-run on the last reply only while nothing streams", () => {
    const list = [{ role: "user" }, { role: "assistant" }];
    expect(rerunIndex(list, false)).toBe(1);
    expect(rerunIndex(list, true)).toBe(-1);
    expect(rerunIndex([{ role: "assistant" }, { role: "user" }], false)).toBe(-1);
    expect(rerunIndex([], false)).toBe(-1);
  });
});

describe("thenText", () => {
  const ref = (provider_id: string, model: string) => ({ provider_id, model });
  it("names the models tried next, never the chosen one", () => {
    const cases: [ReturnType<typeof ref>, ReturnType<typeof ref>[], string][] = [
      [ref("p", "a"), [], ""],
      [ref("p", "a"), [ref("p", "b"), ref("q", "c")], " · then b, c"],
      // After a fallback to b, b is chosen and still listed among the fallbacks.
      [ref("p", "b"), [ref("p", "b"), ref("q", "c")], " · then c"],
      [ref("p", "b"), [ref("p", "b")], ""],
      // The same model id on another connection is another model.
      [ref("p", "b"), [ref("q", "b")], " · then b"],
    ];
    for (const [chosen, fallbacks, text] of cases) expect(thenText({ chosen, fallbacks })).toBe(text);
  });
});
