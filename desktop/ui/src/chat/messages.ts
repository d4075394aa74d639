// The pure parts of the chat screen: how a message's content is cut into
// text and attached files, how a reply's steps are grouped, and the labels
// of times, durations and memory chunks.
import type { Chunk, RouteDecision } from "../api/types";
import { modelKey } from "../shared/constants";
import type { UiMessage, UiStep } from "./streams";
import type { ToolStep } from "./toolSteps";

// An inline file element the engine writes for a small text attachment, and
// the marker it writes for any other one; each with the line feeds before it.
const inlineFile = /\n*<file\b[^>]*?\bpath="([^"]*)"[^>]*>[\s\S]*?<\/file>/g;
const fileMarker = /\n*\[file: ([^\]·]+?) · \d+ bytes\]/g;

export function splitAttachments(content: string): { text: string; files: string[] } {
  const inline: string[] = [];
  const marked: string[] = [];
  const rest = content
    .replace(inlineFile, (_, path: string) => {
      inline.push(path);
      return "";
    })
    .replace(fileMarker, (_, name: string) => {
      marked.push(name);
      return "";
    });
  return { text: rest.trim(), files: [...inline, ...marked] };
}

export type Part = { kind: "text"; text: string } | { kind: "tools"; tools: ToolStep[] };

export function groupSteps(steps: UiStep[]): Part[] {
  const parts: Part[] = [];
  for (const s of steps) {
    if (s.kind === "text") {
      if (s.text.trim() !== "") parts.push({ kind: "text", text: s.text });
      continue;
    }
    const last = parts[parts.length - 1];
    if (last && last.kind === "tools") parts[parts.length - 1] = { kind: "tools", tools: [...last.tools, s] };
    else parts.push({ kind: "tools", tools: [s] });
  }
  return parts;
}

// The steps a message draws: its own, or its content as one text step.
export function messageSteps(m: Pick<UiMessage, "steps" | "content">): UiStep[] {
  if (m.steps) return m.steps;
  return m.content !== "" ? [{ kind: "text", text: m.content }] : [];
}

export function formatDuration(ms: number): string {
  if (ms < 1000) return `${ms} ms`;
  return `${(ms / 1000).toFixed(1)} s`;
}

const labelGap = 30 * 60 * 1000;

// Whether a time label stands above message i.
export function needsTimeLabel(messages: Pick<UiMessage, "createdAt">[], i: number): boolean {
  const at = messages[i].createdAt;
  if (!at) return false;
  if (i === 0) return true;
  const before = messages[i - 1].createdAt;
  return !before || at - before > labelGap;
}

export function timeLabel(ms: number, now: number = Date.now()): string {
  const d = new Date(ms);
  const today = new Date(now);
  const time = d.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });
  if (d.toDateString() === today.toDateString()) return time;
  return `${d.toLocaleDateString(undefined, { weekday: "short", month: "short", day: "numeric" })}, ${time}`;
}

export function chunkPillText(chunks: Pick<Chunk, "messages">[]): string {
  const total = chunks.reduce((n, c) => n + c.messages, 0);
  return `${total} earlier messages compressed into ${chunks.length} memory ${chunks.length === 1 ? "chunk" : "chunks"}`;
}

// The stored id of the message the chunk list follows: the newest chunk's
// last message.
export function chunkAnchorId(chunks: Pick<Chunk, "seq" | "last_msg">[]): number | null {
  if (chunks.length === 0) return null;
  return chunks.reduce((a, b) => (b.seq > a.seq ? b : a)).last_msg;
}

// Whether a shown message is that stored message: a loaded one by its key,
// one of this session once the back end told its id.
export function isStored(m: Pick<UiMessage, "key" | "storedId">, id: number | null): boolean {
  return id !== null && (m.key === `s${id}` || m.storedId === id);
}

// The re-run control belongs to the last message when it is a reply and
// nothing streams.
export function rerunIndex(messages: Pick<UiMessage, "role">[], busy: boolean): number {
  const last = messages.length - 1;
  return !busy && last >= 0 && messages[last].role === "assistant" ? last : -1;
}

// The working dots show while a reply streams and its last step is absent or
// a finished tool call.
export function showsTyping(m: Pick<UiMessage, "streaming" | "steps">): boolean {
  if (!m.streaming) return false;
  const last = m.steps?.[m.steps.length - 1];
  return !last || (last.kind === "tool" && last.status === "done");
}

// The models a route tries next, after the chosen one: " · then a, b". After
// a fallback the chosen model is one of the route's fallbacks; it is not
// named again as its own.
export function thenText(route: Pick<RouteDecision, "chosen" | "fallbacks">): string {
  const chosen = modelKey(route.chosen);
  const next = route.fallbacks.filter((f) => modelKey(f) !== chosen);
  return next.length > 0 ? ` · then ${next.map((f) => f.model).join(", ")}` : "";
}
