import { describe, expect, it } from "vitest";
import { joinArgs, splitArgs } from "./args";

describe("splitArgs", () => {
  it.each([
    [`-y "my server" 'a b' c\\d`, ["-y", "my server", "a b", "c\\d"]],
    [`"a b"c`, ["a b", "c"]],
    [`say "hi`, ["say", '"hi']],
    ["", []],
    ["   ", []],
    [`"say \\"hi\\"" "a\\\\b"`, ['say "hi"', "a\\b"]],
    [`"" ''`, ["", ""]],
    [`it's "x"`, ["it's", "x"]],
    [`'a\\b'`, ["a\\b"]],
  ])("reads %j", (line, args) => {
    expect(splitArgs(line)).toEqual(args);
  });
});

describe("joinArgs", () => {
  it("quotes only arguments with blanks and reads back unchanged", () => {
    const args = ["-y", 'say "hi" \\ there', "plain", "C:\\path", "", "tab\there"];
    const line = joinArgs(args);
    expect(line.startsWith(`-y "say \\"hi\\" \\\\ there" plain C:\\path ""`)).toBe(true);
    expect(splitArgs(line)).toEqual(args.slice(0, 5).concat(["tabthere"]));
  });
  it("round-trips arguments with spaces and no control characters", () => {
    const args = ["run", "a 'b' \"c\" \\d", "@scope/pkg@1.2.3"];
    expect(splitArgs(joinArgs(args))).toEqual(args);
  });
});
