import { describe, expect, it } from "vitest";
import { avatarGlyph, avatarGlyphs, avatarPattern, pinnedBlock } from "./avatar";

const agent = (name: string, avatar = "") => ({ name, avatar });

describe("avatar", () => {
  it("picks the glyph from the avatar field, then the name, else a name pattern", () => {
    const cases: [string, string, string][] = [
      ["x", "glyph:q", "Q"],
      ["42 Bot", "", "4"],
      ["Émile", "", "M"],
      ["Bob", "glyph:", "B"],
      ["Bob", "glyph:!", "B"],
      ["!!!", "", "?"],
      ["", "", "?"],
      ["Ωμέγα", "", "?"],
    ];
    for (const [name, avatar, glyph] of cases) expect(avatarGlyph(agent(name, avatar)), name).toBe(glyph);
  });

  it("draws name patterns mirror-symmetric from the name's hash", () => {
    expect(avatarPattern(agent(""))).toEqual(["####", "#..#", "....", "....", "...."]);
    expect(pinnedBlock(avatarPattern(agent("")))).toEqual({ row: 1, col: 0 });
    for (const name of ["!!!", "Ωμέγα", "日本語"]) {
      for (const row of avatarPattern(agent(name))) expect(row, name).toBe([...row].reverse().join(""));
    }
  });

  it("pins the filled block nearest the centre, first in reading order on a tie", () => {
    const table: Record<string, [number, number]> = { A: [3, 2], C: [3, 1], G: [3, 3], J: [3, 4], Q: [4, 3], V: [4, 2], "7": [3, 3] };
    for (const [key, [row, col]] of Object.entries(table)) {
      expect(pinnedBlock(avatarGlyphs[key]), key).toEqual({ row: row - 1, col: col - 1 });
    }
    expect(pinnedBlock(["....", "....", "....", "....", "...."])).toBe(null);
  });
});
