import { describe, expect, it } from "vitest";
import { latestWins } from "./ordered";

describe("latestWins", () => {
  it("keeps the answer of the last request even when an older one arrives later", async () => {
    const run = latestWins();
    const kept: string[] = [];
    let answerOld!: (v: string) => void;
    const old = run(() => new Promise<string>((r) => (answerOld = r)), (v) => kept.push(v));
    await run(async () => "new", (v) => kept.push(v));
    answerOld("old");
    await old;
    expect(kept).toEqual(["new"]);
  });

  it("keeps an older answer that arrives first, then the newer one", async () => {
    const run = latestWins();
    const kept: string[] = [];
    let answerNew!: (v: string) => void;
    const old = run(async () => "old", (v) => kept.push(v));
    const fresh = run(() => new Promise<string>((r) => (answerNew = r)), (v) => kept.push(v));
    await old;
    answerNew("new");
    await fresh;
    expect(kept).toEqual(["old", "new"]);
  });
});
