import { describe, expect, it } from "vitest";
import { markdownPieces, splitBlocks } from "./blocks";

describe("splitBlocks", () => {
  it.each([
    ["one paragraph", "a b c", ["a b c"]],
    ["paragraphs", "a\n\nb\n\n\nc", ["a", "b", "c"]],
    ["a fence with blank lines inside", "x\n\n```\n1\n\n2\n```\n\ny", ["x", "```\n1\n\n2\n```", "y"]],
    ["an unclosed fence while streaming", "x\n\n```js\na\n\nb", ["x", "```js\na\n\nb"]],
    ["indented continuation of a list item", "- a\n\n  more of a\n\n- b", ["- a\n\n  more of a", "- b"]],
    ["footnotes", "see[^1]\n\n[^1]: note", ["see[^1]\n\n[^1]: note"]],
    ["link definitions", "[x][r]\n\n[r]: https://e.org", ["[x][r]\n\n[r]: https://e.org"]],
    ["empty text", "", [""]],
  ])("%s", (_, text, blocks) => {
    expect(splitBlocks(text)).toEqual(blocks);
  });
});

describe("markdownPieces", () => {
  it("keeps a short text whole", () => {
    expect(markdownPieces("a\n\nb\n\n```\nc\n```")).toEqual(["a\n\nb\n\n```\nc\n```"]);
  });

  it("never changes a finished piece as the text grows", () => {
    let text = "";
    let before: string[] = [];
    for (let i = 0; i < 400; i++) {
      text += `word ${i} `.repeat(3) + (i % 7 === 6 ? "\n\n" : "");
      const now = markdownPieces(text, 200);
      expect(now.slice(0, before.length - 1)).toEqual(before.slice(0, -1));
      before = now;
    }
    expect(before.length).toBeGreaterThan(5);
    expect(before.join("\n\n").replace(/\s+/g, " ")).toBe(text.replace(/\s+/g, " "));
  });
});
