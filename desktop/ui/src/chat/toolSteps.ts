// The wording of a reply's tool calls: the sentence of each row, the short
// label the run timeline uses, and the files a group of calls wrote.
import type { UiStep } from "./streams";

export type ToolStep = Extract<UiStep, { kind: "tool" }>;

// Lucide icon names; the row maps them to components.
export type ToolIcon =
  | "file-text"
  | "folder-tree"
  | "file-pen"
  | "search"
  | "square-terminal"
  | "globe"
  | "calendar-clock"
  | "file-spreadsheet"
  | "file-type"
  | "presentation"
  | "archive"
  | "plug";

// A sentence is a list of pieces: plain text, code (a monospace chip) or
// muted text.
export type Piece = { text: string; code?: boolean; muted?: boolean };

export interface ToolDescription {
  icon: ToolIcon;
  pieces: Piece[];
}

const groupLabels: Record<string, string> = {
  read_file: "files",
  list_files: "files",
  write_file: "files",
  edit_file: "files",
  search_files: "files",
  run_command: "terminal",
  web_search: "web search",
  web_fetch: "web",
  create_routine: "routines",
  list_routines: "routines",
  create_spreadsheet: "Excel",
  create_document: "Word",
  create_presentation: "PowerPoint",
  open_chunk: "memory",
};

export function toolGroupLabel(name: string): string {
  const known = groupLabels[name];
  if (known !== undefined) return known;
  const cut = name.indexOf("__");
  return cut < 0 ? name : name.slice(0, cut);
}

// An argument of the call's input, or empty text when it is not a text.
export function textArg(input: unknown, key: string): string {
  if (input === null || typeof input !== "object") return "";
  const v = (input as Record<string, unknown>)[key];
  return typeof v === "string" ? v : "";
}

export function siteOf(url: string): string {
  try {
    const host = new URL(url).hostname;
    return host.startsWith("www.") ? host.slice(4) : host;
  } catch {
    return url;
  }
}

export function officeFilePath(step: Pick<ToolStep, "call" | "output">, extension: string): string {
  let path = "";
  const said = /^(?:Created|Overwrote) (.+?): /s.exec(step.output ?? "");
  if (said) path = said[1];
  else path = textArg(step.call.input, "path");
  if (path === "") return "";
  if (path.toLowerCase().endsWith("." + extension.toLowerCase())) return path;
  return path.replace(/\.[^./]*$/, "") + "." + extension;
}

type Verbs = [string, string, string];

interface Known {
  icon: ToolIcon;
  verbs: Verbs;
  rest: (step: ToolStep) => Piece[];
}

const code = (text: string): Piece => ({ text, code: true });
const plain = (text: string): Piece => ({ text });
const pathArg = (s: ToolStep) => [plain(" "), code(textArg(s.call.input, "path"))];

const known: Record<string, Known> = {
  read_file: { icon: "file-text", verbs: ["Reading", "read", "Read"], rest: pathArg },
  list_files: {
    icon: "folder-tree",
    verbs: ["Listing", "list", "Listed"],
    rest: (s) => [plain(" "), code(textArg(s.call.input, "path") || "workspace")],
  },
  write_file: { icon: "file-pen", verbs: ["Writing", "write", "Wrote"], rest: pathArg },
  edit_file: { icon: "file-pen", verbs: ["Editing", "edit", "Edited"], rest: pathArg },
  search_files: {
    icon: "search",
    verbs: ["Searching", "search", "Searched"],
    rest: (s) => [plain(" files for "), code(textArg(s.call.input, "pattern"))],
  },
  run_command: {
    icon: "square-terminal",
    verbs: ["Running", "run", "Ran"],
    rest: (s) => [plain(" "), code([...textArg(s.call.input, "command")].slice(0, 120).join(""))],
  },
  web_search: {
    icon: "search",
    verbs: ["Searching", "search", "Searched"],
    rest: (s) => [plain(` the web for “${textArg(s.call.input, "query")}”`)],
  },
  web_fetch: {
    icon: "globe",
    verbs: ["Reading", "read", "Read"],
    rest: (s) => [plain(" " + siteOf(textArg(s.call.input, "url")))],
  },
  create_routine: {
    icon: "calendar-clock",
    verbs: ["Scheduling", "schedule", "Scheduled"],
    rest: (s) => [plain(` “${textArg(s.call.input, "name")}”`)],
  },
  list_routines: { icon: "calendar-clock", verbs: ["Checking", "check", "Checked"], rest: () => [plain(" routines")] },
  create_spreadsheet: {
    icon: "file-spreadsheet",
    verbs: ["Building", "build", "Built"],
    rest: (s) => [plain(" spreadsheet "), code(officeFilePath(s, "xlsx"))],
  },
  create_document: {
    icon: "file-type",
    verbs: ["Writing", "write", "Wrote"],
    rest: (s) => [plain(" document "), code(officeFilePath(s, "docx"))],
  },
  create_presentation: {
    icon: "presentation",
    verbs: ["Building", "build", "Built"],
    rest: (s) => {
      const slides = (s.call.input as Record<string, unknown> | null)?.slides;
      const n = Array.isArray(slides) ? slides.length : 0;
      return [plain(" " + (n > 0 ? `${n}-slide ` : "") + "deck "), code(officeFilePath(s, "pptx"))];
    },
  },
  open_chunk: {
    icon: "archive",
    verbs: ["Reopening", "reopen", "Reopened"],
    rest: (s) => {
      const c = (s.call.input as Record<string, unknown> | null)?.chunk;
      return [plain(" memory chunk " + (typeof c === "number" ? String(c) : typeof c === "string" ? c : ""))];
    },
  },
};

const spaced = (text: string) => text.replaceAll("_", " ");

export function describeToolStep(step: ToolStep): ToolDescription {
  const k = known[step.call.name];
  if (k) {
    const verb = k.verbs[step.status === "running" ? 0 : step.status === "approval" ? 1 : 2];
    return { icon: k.icon, pieces: [plain(verb), ...k.rest(step)] };
  }
  const name = step.call.name;
  const cut = name.indexOf("__");
  if (cut < 0) return { icon: "plug", pieces: [plain(spaced(name))] };
  const after = name.slice(cut + 2);
  const further = after.indexOf("__");
  return {
    icon: "plug",
    pieces: [{ text: name.slice(0, cut), muted: true }, plain(" · " + spaced(further < 0 ? after : after.slice(0, further)))],
  };
}

// The sentence as plain text, for tooltips and tests.
export function sentenceText(d: ToolDescription): string {
  return d.pieces.map((p) => p.text).join("");
}

const officeTools: Record<string, string> = {
  create_spreadsheet: "xlsx",
  create_document: "docx",
  create_presentation: "pptx",
};

export function producedFiles(steps: ToolStep[]): string[] {
  const out: string[] = [];
  for (const s of steps) {
    if (s.status !== "done" || s.is_error) continue;
    let path = "";
    if (s.call.name === "write_file" || s.call.name === "edit_file") path = textArg(s.call.input, "path");
    else if (officeTools[s.call.name]) path = officeFilePath(s, officeTools[s.call.name]);
    if (path !== "" && !out.includes(path)) out.push(path);
  }
  return out;
}

export const fileBadgeColours: Record<string, string> = {
  DOCX: "#2B579A",
  XLSX: "#217346",
  PPTX: "#C43E1C",
  CSV: "#217346",
  PDF: "#B30B00",
};

// The name and badge text of a file chip.
export function fileChipParts(path: string): { name: string; badge: string; colour?: string } {
  const segment = path.slice(path.lastIndexOf("/") + 1);
  const name = segment === "" ? path : segment;
  const dot = name.lastIndexOf(".");
  const badge = dot < 0 ? "FILE" : name.slice(dot + 1).toUpperCase().slice(0, 4);
  return { name, badge, colour: fileBadgeColours[badge] };
}

// "Always allow" and the tool's name, one space for each "_".
export function alwaysAllowLabel(name: string): string {
  return "Always allow " + spaced(name);
}

// What the back end answers for a call that no step waits for any more (its
// turn ended, or another answer got there first): answering again cannot
// succeed. Any other failure, a transport's, may pass on a second try.
export const noLongerPending = "this approval is no longer pending";

export function answerCanSucceed(error: string): boolean {
  return error !== noLongerPending;
}
