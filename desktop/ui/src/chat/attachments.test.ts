import { describe, expect, it } from "vitest";
import { outgoingText, fileLimit, imageMediaType, sortChosen } from "./attachments";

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
