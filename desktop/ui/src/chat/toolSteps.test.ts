import { describe, expect, it } from "vitest";
import {
  alwaysAllowLabel,
  describeToolStep,
  fileChipParts,
  officeFilePath,
  producedFiles,
  sentenceText,
  siteOf,
  toolGroupLabel,
  type ToolStep,
} from "./toolSteps";

const step = (name: string, input: unknown, more: Partial<ToolStep> = {}): ToolStep => ({
  kind: "tool",
  call: { id: `c-${name}`, name, input },
  status: "done",
  ...more,
});
const said = (s: ToolStep) => sentenceText(describeToolStep(s));

describe("tool step wording", () => {
  it("words each known tool by status, and plugin tools by their parts", () => {
    const cases: [ToolStep, string][] = [
      [step("read_file", { path: "a.md" }, { status: "running" }), "Reading a.md"],
      [step("read_file", { path: "a.md" }, { status: "approval" }), "read a.md"],
      [step("list_files", {}), "Listed workspace"],
      [step("write_file", { path: 7 }), "Wrote "],
      [step("search_files", { pattern: "TODO" }), "Searched files for TODO"],
      [step("web_search", { query: "rust" }, { status: "running" }), "Searching the web for “rust”"],
      [step("web_fetch", { url: "https://www.example.org/x" }), "Read example.org"],
      [step("create_routine", { name: "Daily" }, { status: "approval" }), "schedule “Daily”"],
      [step("list_routines", {}), "Checked routines"],
      [step("create_presentation", { path: "deck", slides: [{}, {}, {}] }), "Built 3-slide deck deck.pptx"],
      [step("create_presentation", { path: "deck.PPTX", slides: [] }), "Built deck deck.PPTX"],
      [step("open_chunk", { chunk: 3 }), "Reopened memory chunk 3"],
      [step("open_chunk", {}), "Reopened memory chunk "],
      [step("github__create_issue", {}), "github · create issue"],
      [step("a__b_c__d", {}), "a · b c"],
      [step("my_tool", {}, { status: "running" }), "my tool"],
    ];
    for (const [s, text] of cases) expect(said(s), s.call.name).toBe(text);
    const command = "x".repeat(500);
    expect(said(step("run_command", { command }, { status: "approval" }))).toBe("run " + "x".repeat(120));
    expect(describeToolStep(step("github__create_issue", {})).pieces[0]).toEqual({ text: "github", muted: true });
    expect(alwaysAllowLabel("github__create_issue")).toBe("Always allow github  create issue");
  });

  it("labels tools for the timeline", () => {
    const cases: [string, string][] = [
      ["edit_file", "files"],
      ["run_command", "terminal"],
      ["web_search", "web search"],
      ["create_document", "Word"],
      ["open_chunk", "memory"],
      ["github__create_issue", "github"],
      ["plain", "plain"],
    ];
    for (const [name, label] of cases) expect(toolGroupLabel(name), name).toBe(label);
  });

  it("finds the site of a URL, or keeps a text that is not one", () => {
    expect(siteOf("https://www.rust-lang.org/learn")).toBe("rust-lang.org");
    expect(siteOf("http://docs.www.example.com")).toBe("docs.www.example.com");
    expect(siteOf("not a url")).toBe("not a url");
  });
});

describe("office paths and produced files", () => {
  it("takes the path the tool reported, else the input's with the extension", () => {
    const doc = (output?: string, path: unknown = "notes/plan") =>
      officeFilePath({ call: { id: "1", name: "create_document", input: { path } }, output }, "docx");
    expect(doc()).toBe("notes/plan.docx");
    expect(doc("Created notes/plan.docx: 2 paragraphs")).toBe("notes/plan.docx");
    expect(doc("Overwrote out/a b.docx: done", "x")).toBe("out/a b.docx");
    expect(doc(undefined, "report.txt")).toBe("report.docx");
    expect(doc(undefined, "dir.v2/report")).toBe("dir.v2/report.docx");
    expect(doc(undefined, "")).toBe("");
    expect(
      said(step("create_document", { path: "notes/plan" }, { status: "running" })),
    ).toBe("Writing document notes/plan.docx");
  });

  it("lists what finished calls wrote, once each, without failed or declined ones", () => {
    const steps = [
      step("write_file", { path: "a.md" }),
      step("read_file", { path: "b.md" }),
      step("edit_file", { path: "a.md" }),
      step("write_file", { path: "c.md" }, { is_error: true, denied: true, output: "Not run: declined" }),
      step("write_file", { path: "d.md" }, { status: "running" }),
      step("create_spreadsheet", { path: "t" }, { output: "Created sheets/t.xlsx: 1 sheet" }),
      step("write_file", { path: "" }),
    ];
    expect(producedFiles(steps)).toEqual(["a.md", "sheets/t.xlsx"]);
  });

  it("names a file chip and its badge", () => {
    const cases: [string, string, string, string | undefined][] = [
      ["uploads/a.pdf", "a.pdf", "PDF", "#B30B00"],
      ["README", "README", "FILE", undefined],
      ["x/archive.tar.gz", "archive.tar.gz", "GZ", undefined],
      ["data.jsonl", "data.jsonl", "JSON", undefined],
      ["odd.", "odd.", "", undefined],
      ["dir/", "dir/", "FILE", undefined],
      ["plan.docx", "plan.docx", "DOCX", "#2B579A"],
    ];
    for (const [path, name, badge, colour] of cases) expect(fileChipParts(path), path).toEqual({ name, badge, colour });
  });
});
