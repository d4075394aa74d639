// chatStreams: the page-wide store every streamed ChatEvent is folded into.
// It belongs to no view, so a reply keeps streaming while another chat or
// view is on screen. Entries, lists and messages are replaced, never changed
// in place, so views notice a change by identity.
import { useSyncExternalStore } from "react";
import type { ChatEvent, EventHandler, ModelRef, RouteDecision, StopFn, StoredMessage, ToolCall } from "../api/types";
import { splitAttachments } from "./messages";

export type UiStep =
  | { kind: "text"; text: string }
  | {
      kind: "tool";
      call: ToolCall;
      status: "running" | "approval" | "done";
      output?: string;
      is_error?: boolean;
      denied?: boolean;
    };

export interface UiMessage {
  key: string;
  role: string;
  content: string;
  images: string[];
  createdAt: number;
  route?: RouteDecision | null;
  steps?: UiStep[];
  streaming?: boolean;
  startedAt?: number;
  routedAt?: number;
  firstTokenAt?: number;
  doneAt?: number;
  thinking?: string;
  notices?: string[];
  memory?: { chunks: number; compressing: boolean };
  fallbacks?: { type: "fallback"; from: ModelRef; to: ModelRef; error: string }[];
  error?: string;
  inputTokens?: number | null;
  outputTokens?: number | null;
  // The stored message's id once the back end has stored a message of this
  // stream (a loaded message carries it in its key).
  storedId?: number;
}

export interface StreamEntry {
  chatId: string;
  messages: UiMessage[];
  busy: boolean;
  cancel: StopFn | null;
  // Which start made this entry: events of an earlier stream of the same
  // chat carry an older number and are dropped.
  generation: number;
}

export function fromStored(m: StoredMessage): UiMessage {
  const out: UiMessage = {
    key: `s${m.id}`,
    role: m.role,
    content: m.content,
    images: m.images ?? [],
    route: m.route,
    createdAt: m.created_at,
  };
  if (m.steps && m.steps.length > 0) {
    out.steps = m.steps.map((s) =>
      s.kind === "text"
        ? s
        : { kind: "tool", call: s.call, status: "done", output: s.output, is_error: s.is_error, denied: s.denied ?? false },
    );
  }
  return out;
}

// The change one event makes to the message being streamed, or the same
// message when the event changes nothing.
export function foldEvent(m: UiMessage, e: ChatEvent, now: number): UiMessage {
  const steps = m.steps ?? [];
  const setTools = (id: string, change: (s: Extract<UiStep, { kind: "tool" }>) => UiStep) => {
    if (!steps.some((s) => s.kind === "tool" && s.call.id === id)) return m;
    return { ...m, steps: steps.map((s) => (s.kind === "tool" && s.call.id === id ? change(s) : s)) };
  };
  switch (e.type) {
    case "routed":
      return { ...m, route: e.decision, routedAt: now };
    case "delta": {
      const last = steps[steps.length - 1];
      const next: UiStep[] =
        last && last.kind === "text"
          ? [...steps.slice(0, -1), { kind: "text", text: last.text + e.text }]
          : [...steps, { kind: "text", text: e.text }];
      return { ...m, steps: next, content: m.content + e.text, firstTokenAt: m.firstTokenAt ?? now };
    }
    case "thinking":
      return { ...m, thinking: (m.thinking ?? "") + e.text };
    case "tool_call":
      return { ...m, steps: [...steps, { kind: "tool", call: e.call, status: "running" }] };
    case "tool_approval":
      return setTools(e.call_id, (s) => ({ ...s, status: "approval" }));
    case "tool_result":
      return setTools(e.call_id, (s) => ({
        ...s,
        status: "done",
        output: e.output,
        is_error: e.is_error,
        denied: e.is_error === true && e.output.startsWith("Not run"),
      }));
    case "notice":
      return { ...m, notices: [...(m.notices ?? []), e.message] };
    case "memory":
      return { ...m, memory: { chunks: e.chunks, compressing: e.compressing } };
    case "fallback": {
      const fallbacks = [...(m.fallbacks ?? []), e];
      if (!m.route) return { ...m, fallbacks };
      return { ...m, fallbacks, route: { ...m.route, chosen: e.to, chosen_name: e.to.model } };
    }
    case "error":
      return { ...m, error: e.message, streaming: false, doneAt: now };
    case "done":
      return { ...m, streaming: false, doneAt: now, inputTokens: e.input_tokens, outputTokens: e.output_tokens };
    default:
      return m;
  }
}

// The chat's messages as shown, told what the back end stored: the list
// shown was the stored one when its stream started, followed by the messages
// of this session, so the two are matched in order while the roles agree.
// A matched message learns its stored id (memory chunks name it); a user
// message also takes the stored content, whose file markers name the files
// as the back end saved them. The stream's own reply keeps what it
// collected (timings, notices, fallbacks).
export function adoptStored(messages: UiMessage[], stored: StoredMessage[]): UiMessage[] {
  let changed = false;
  const out = [...messages];
  for (let i = 0; i < out.length && i < stored.length; i++) {
    const m = out[i];
    const s = stored[i];
    if (s.role !== m.role) break;
    if (m.key.startsWith("s")) {
      if (m.key !== `s${s.id}`) break;
      continue;
    }
    // The same message: the user's typed text (the file markers may differ),
    // a reply's whole text. Anything else (another run wrote into the chat
    // meanwhile) ends the match.
    const same =
      m.role === "user" ? splitAttachments(s.content).text === splitAttachments(m.content).text : s.content === m.content;
    if (!same) break;
    const content = m.role === "user" ? s.content : m.content;
    if (m.storedId === s.id && content === m.content) continue;
    out[i] = { ...m, storedId: s.id, content };
    changed = true;
  }
  return changed ? out : messages;
}

export type StartFn = (onEvent: EventHandler) => StopFn;

export function createChatStreams(now: () => number = Date.now) {
  let entries = new Map<string, StreamEntry>();
  let unread = new Set<string>();
  let viewed: string | null = null;
  let version = 0;
  let nextGeneration = 1;
  const subscribers = new Set<() => void>();

  // Derived sets, rebuilt at most once per change so snapshots keep identity.
  let derivedAt = -1;
  let working = new Set<string>();
  let asking = new Set<string>();

  function notify() {
    version++;
    for (const s of [...subscribers]) s();
  }

  function put(entry: StreamEntry) {
    entries = new Map(entries);
    entries.set(entry.chatId, entry);
  }

  function replaceLast(entry: StreamEntry, change: (m: UiMessage) => UiMessage): StreamEntry {
    const last = entry.messages[entry.messages.length - 1];
    const changed = change(last);
    if (changed === last) return entry;
    return { ...entry, messages: [...entry.messages.slice(0, -1), changed] };
  }

  function applyChatEvent(chatId: string, event: ChatEvent) {
    const t = now();
    let entry = entries.get(chatId);
    if (entry && entry.messages.length > 0) {
      entry = replaceLast(entry, (m) => foldEvent(m, event, t));
    }
    if (entry && (event.type === "done" || event.type === "error")) {
      entry = { ...entry, busy: false, cancel: null };
    }
    if (entry && entry !== entries.get(chatId)) put(entry);
    if ((event.type === "done" || event.type === "error") && chatId !== viewed && !unread.has(chatId)) {
      unread = new Set(unread);
      unread.add(chatId);
    }
    notify();
  }

  function startChatStream(chatId: string, messages: UiMessage[], start: StartFn, onEvent?: EventHandler) {
    const earlier = entries.get(chatId);
    if (earlier?.cancel) earlier.cancel();
    const generation = nextGeneration++;
    put({ chatId, messages, busy: true, cancel: null, generation });
    notify();
    const stop = start((event) => {
      // A stopped stream's late events must not land in the reply that
      // replaced it.
      if (entries.get(chatId)?.generation !== generation) return;
      applyChatEvent(chatId, event);
      onEvent?.(event);
    });
    const entry = entries.get(chatId);
    if (entry && entry.generation === generation && entry.busy) {
      put({ ...entry, cancel: stop });
      notify();
    }
  }

  function stopChatStream(chatId: string) {
    const entry = entries.get(chatId);
    if (!entry) return;
    entry.cancel?.();
    const t = now();
    put(replaceLast({ ...entry, busy: false, cancel: null }, (m) => ({ ...m, streaming: false, doneAt: t })));
    notify();
  }

  function markStepRunning(chatId: string, callId: string) {
    const entry = entries.get(chatId);
    if (!entry || entry.messages.length === 0) return;
    put(
      replaceLast(entry, (m) =>
        m.steps?.some((s) => s.kind === "tool" && s.call.id === callId)
          ? {
              ...m,
              steps: m.steps.map((s) => (s.kind === "tool" && s.call.id === callId ? { ...s, status: "running" } : s)),
            }
          : m,
      ),
    );
    notify();
  }

  function adoptStoredMessages(chatId: string, stored: StoredMessage[]) {
    const entry = entries.get(chatId);
    if (!entry) return;
    const messages = adoptStored(entry.messages, stored);
    if (messages === entry.messages) return;
    put({ ...entry, messages });
    notify();
  }

  function dropChatStream(chatId: string) {
    const entry = entries.get(chatId);
    if (!entry || entry.busy) return;
    entries = new Map(entries);
    entries.delete(chatId);
    notify();
  }

  function setViewedChat(chatId: string | null) {
    viewed = chatId;
    if (chatId !== null && unread.has(chatId)) {
      unread = new Set(unread);
      unread.delete(chatId);
      notify();
    }
  }

  function derive() {
    if (derivedAt === version) return;
    derivedAt = version;
    const w = new Set<string>();
    const a = new Set<string>();
    for (const e of entries.values()) {
      if (!e.busy) continue;
      w.add(e.chatId);
      const last = e.messages[e.messages.length - 1];
      if (last?.steps?.some((s) => s.kind === "tool" && s.status === "approval")) a.add(e.chatId);
    }
    if (!sameSet(w, working)) working = w;
    if (!sameSet(a, asking)) asking = a;
  }

  function subscribe(fn: () => void) {
    subscribers.add(fn);
    return () => {
      subscribers.delete(fn);
    };
  }

  return {
    applyChatEvent,
    startChatStream,
    stopChatStream,
    markStepRunning,
    adoptStoredMessages,
    dropChatStream,
    setViewedChat,
    subscribe,
    entry: (chatId: string | null) => (chatId === null ? undefined : entries.get(chatId)),
    working: () => (derive(), working),
    asking: () => (derive(), asking),
    unread: () => unread,
    version: () => version,
  };
}

function sameSet(a: Set<string>, b: Set<string>) {
  if (a.size !== b.size) return false;
  for (const x of a) if (!b.has(x)) return false;
  return true;
}

export type ChatStreams = ReturnType<typeof createChatStreams>;

export const chatStreams = createChatStreams();

export const {
  startChatStream,
  applyChatEvent,
  stopChatStream,
  markStepRunning,
  adoptStoredMessages,
  dropChatStream,
  setViewedChat,
} = chatStreams;

// A reply can bring hundreds of events a second; the chat's view renders at
// most once per frame, with the entry as it is by then.
function subscribeByFrame(fn: () => void) {
  let frame = 0;
  const unsubscribe = chatStreams.subscribe(() => {
    if (frame === 0) frame = requestAnimationFrame(() => {
      frame = 0;
      fn();
    });
  });
  return () => {
    if (frame !== 0) cancelAnimationFrame(frame);
    unsubscribe();
  };
}

export function useChatStream(chatId: string | null): StreamEntry | undefined {
  return useSyncExternalStore(subscribeByFrame, () => chatStreams.entry(chatId));
}

export function useWorkingChats(): Set<string> {
  return useSyncExternalStore(chatStreams.subscribe, chatStreams.working);
}

export function useAskingChats(): Set<string> {
  return useSyncExternalStore(chatStreams.subscribe, chatStreams.asking);
}

export function useUnreadChats(): Set<string> {
  return useSyncExternalStore(chatStreams.subscribe, chatStreams.unread);
}
