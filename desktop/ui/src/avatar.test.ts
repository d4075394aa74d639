import { describe, expect, it } from "vitest";
import { avatarGlyph, avatarGlyphs, avatarPattern, pinnedBlock } from "./avatar";
import { outgoingText, fileLimit, imageMediaType, sortChosen } from "./attachments";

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

describe("composer rules", () => {
  it("sends typed text trimmed, and a file or an image alone with a stand-in text", () => {
    expect(outgoingText("  hi\n", 0)).toBe("hi");
    expect(outgoingText(" \n ", 0)).toBe(null);
    expect(outgoingText("", 1)).toBe("See the attached file.");
    expect(outgoingText(" ", 2)).toBe("See the attached file.");
  });

  it("refuses files over 25 MB, naming them in order, and keeps only pictures as images", () => {
    const f = (name: string, size: number, type = "") => ({ name, size, type });
    const sorted = sortChosen([
      f("big.bin", 30e6),
      f("small.txt", 1000, "text/plain"),
      f("edge.bin", fileLimit),
      f("over.bin", fileLimit + 1),
      f("shot.PNG", 10, "image/png"),
      f("logo.svg", 10, "image/svg+xml"),
    ]);
    expect(sorted.error).toBe("big.bin, over.bin: files are limited to 25 MB");
    expect(sorted.images.map((x) => x.name)).toEqual(["shot.PNG"]);
    expect(sorted.files.map((x) => x.name)).toEqual(["small.txt", "edge.bin", "logo.svg"]);
    expect(sortChosen([f("a", 1)]).error).toBe(null);
  });

  it("tells an image's media type from its first bytes", () => {
    const b64 = (bytes: number[] | string) =>
      btoa(typeof bytes === "string" ? bytes : String.fromCharCode(...bytes));
    expect(imageMediaType(b64([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))).toBe("image/png");
    expect(imageMediaType(b64([0xff, 0xd8, 0xff, 0xe0]))).toBe("image/jpeg");
    expect(imageMediaType(b64("GIF89a..."))).toBe("image/gif");
    expect(imageMediaType(b64("RIFF\x10\0\0\0WEBPVP8 "))).toBe("image/webp");
    expect(imageMediaType(b64("RIFF\x10\0\0\0WAVEfmt "))).toBe("image/png");
  });
});
