// The agent view: the open conversation of one agent (or a new one), its
// header, messages and memory chunks, the composer, and the agent panel.
// Replies are started, stopped and re-run through the chat stream store, so
// they keep streaming while another chat is on screen.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { PanelRight, SquarePen } from "lucide-react";
import type { Agent, ApprovalMode, Attachment, Chunk, ChatEvent, Decision, ModelRef } from "../api/types";
import { useApp } from "../app/state";
import {
  adoptStoredMessages,
  applyChatEvent,
  chatStreams,
  fromStored,
  markStepRunning,
  setViewedChat,
  startChatStream,
  stopChatStream,
  useChatStream,
  type UiMessage,
} from "./streams";
import { hasRoomBeside, panelPlace } from "./panelLayout";
import { answerCanSucceed } from "./toolSteps";
import { AgentAvatar } from "../agents/AgentAvatar";
import { errorText } from "../shared/errorText";
import { useEscape } from "../shared/layers";
import { AgentPanel } from "../agents/AgentPanel";
import { ApprovalModePicker } from "./ApprovalModePicker";
import { Composer } from "./Composer";
import { MessageList } from "./MessageList";

export interface ChatScreenProps {
  agent: Agent;
  chatId: string | null;
  onOpenChat: (chatId: string | null) => void;
  onEditAgent: () => void;
}

const detailsKey = "router.details";

function readDetails(): boolean {
  try {
    return localStorage.getItem(detailsKey) !== "0";
  } catch {
    return true;
  }
}

function writeDetails(shown: boolean) {
  try {
    localStorage.setItem(detailsKey, shown ? "1" : "0");
  } catch {
    // The preference lasts for this page only.
  }
}

// A reply is followed while the end of the list is closer than this.
const followWithin = 240;

// How far the end of the content lies below the visible area.
const endGap = (el: HTMLElement) => el.scrollHeight - el.scrollTop - el.clientHeight;

function newReply(now: number): UiMessage {
  return { key: `a${now}`, role: "assistant", content: "", images: [], streaming: true, startedAt: now, createdAt: now };
}

function download(blob: Blob, path: string) {
  const last = path.slice(path.lastIndexOf("/") + 1);
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = last || "file";
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// The element's width, measured before the first paint and on every resize.
function useWidth(ref: RefObject<HTMLElement | null>): number {
  const [width, setWidth] = useState(Number.POSITIVE_INFINITY);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    setWidth(el.clientWidth);
    const observer = new ResizeObserver(() => setWidth(el.clientWidth));
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref]);
  return width;
}

function HeaderButton({ label, onClick, children }: { label: string; onClick: () => void; children: ReactNode }) {
  return (
    <button aria-label={label} title={label} className="rounded-md p-1.5 text-muted hover:bg-hover" onClick={onClick}>
      {children}
    </button>
  );
}

export function ChatScreen({ agent, chatId, onOpenChat, onEditAgent }: ChatScreenProps) {
  const { api, chats, settings, refreshChats, refreshConnections } = useApp();
  const entry = useChatStream(chatId);
  // The loaded messages, with the chat's update time as the chat list gave
  // it when they were asked for.
  const [stored, setStored] = useState<{ chatId: string; changedAt: number | undefined; messages: UiMessage[] } | null>(
    null,
  );
  const changedAt = chatId ? chats.find((c) => c.id === chatId)?.updated_at : undefined;
  const changedAtRef = useRef(changedAt);
  changedAtRef.current = changedAt;
  const [pinned, setPinned] = useState<ModelRef | null>(null);
  const [chunks, setChunks] = useState<Chunk[]>([]);
  const [pendingMode, setPendingMode] = useState<ApprovalMode | null>(null);
  const [details, setDetails] = useState(readDetails);
  // Answers to approvals that the back end refused, by call id.
  const [approveErrors, setApproveErrors] = useState<Record<string, string>>({});
  // Set by the user's own send: the next update scrolls to the end.
  const followSend = useRef(false);
  // The chat on screen, for stream reactions that arrive later.
  const current = useRef(chatId);
  current.current = chatId;

  useEffect(() => writeDetails(details), [details]);

  useEffect(() => {
    setViewedChat(chatId);
    setPinned(null);
    setChunks([]);
    if (chatId) {
      setPendingMode(null);
      let live = true;
      const at = changedAtRef.current;
      api.messages(chatId).then(
        (list) => live && setStored({ chatId, changedAt: at, messages: list.map(fromStored) }),
        (e) => console.error("loading messages:", e),
      );
      api.chunks(chatId).then(
        (list) => live && setChunks(list),
        () => live && setChunks([]),
      );
      return () => {
        live = false;
        setViewedChat(null);
      };
    }
    return () => setViewedChat(null);
  }, [api, chatId]);

  // A chat without a stream of this page changes in the back end too (a
  // routine's run writes into it): when the chat list shows it changed since
  // its messages were loaded, they are loaded again.
  const hasEntry = entry !== undefined;
  useEffect(() => {
    if (!chatId || hasEntry || changedAt === undefined) return;
    if (stored?.chatId !== chatId || stored.changedAt === changedAt) return;
    let live = true;
    api.messages(chatId).then(
      (list) => live && setStored({ chatId, changedAt, messages: list.map(fromStored) }),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [api, chatId, hasEntry, changedAt, stored]);

  const loading = chatId !== null && !entry && stored?.chatId !== chatId;
  const messages = entry?.messages ?? (chatId && stored?.chatId === chatId ? stored.messages : []);
  const busy = entry?.busy ?? false;

  // The reactions to every event of a stream this screen started. Once the
  // back end has stored the user's message (it routes after that), at the
  // end, and when memory chunks are made, the shown messages are told what
  // was stored: the chunks name stored ids, and files are saved under names
  // of the back end's choosing.
  const reactions = useCallback(
    (chat: string) => (e: ChatEvent) => {
      if (e.type === "done" || e.type === "error") refreshChats().catch(() => {});
      if (e.type === "fallback" || e.type === "error") refreshConnections().catch(() => {});
      const madeChunks = e.type === "memory" && !e.compressing;
      if (e.type === "routed" || e.type === "done" || e.type === "error" || madeChunks) {
        api.messages(chat).then(
          (list) => adoptStoredMessages(chat, list),
          () => {},
        );
      }
      if (madeChunks && current.current === chat) {
        api.chunks(chat).then(
          (list) => current.current === chat && setChunks(list),
          () => {},
        );
      }
    },
    [api, refreshChats, refreshConnections],
  );

  const send = async (text: string, images: string[], files: Attachment[]) => {
    const pin = pinned;
    let chat = chatId;
    let shown = messages;
    if (!chat) {
      // A failure here reaches the composer, which keeps what was typed.
      chat = await api.newChat(agent.id);
      if (pendingMode !== null) await api.setChatApproval(chat, pendingMode);
      setPendingMode(null);
      shown = [];
      onOpenChat(chat);
    }
    const now = Date.now();
    const user: UiMessage = {
      key: `u${now}`,
      role: "user",
      content: text + files.map((f) => `\n\n[file: uploads/${f.name} · 0 bytes]`).join(""),
      images,
      createdAt: now,
    };
    const target = chat;
    followSend.current = true;
    startChatStream(
      target,
      [...shown, user, newReply(now)],
      (onEvent) => api.send(target, { content: text, images, files, pinned: pin }, onEvent),
      reactions(target),
    );
    refreshChats().catch(() => {});
  };

  const rerun = useCallback(
    (model: ModelRef) => {
      if (!chatId) return;
      const chat = chatId;
      startChatStream(
        chat,
        [...messages.slice(0, -1), newReply(Date.now())],
        (onEvent) => api.rerun(chat, model, onEvent),
        reactions(chat),
      );
    },
    [api, chatId, messages, reactions],
  );

  const approve = useCallback(
    (callId: string, decision: Decision) => {
      if (!chatId) return;
      const chat = chatId;
      setApproveErrors((errors) => {
        if (!(callId in errors)) return errors;
        const { [callId]: _, ...rest } = errors;
        return rest;
      });
      markStepRunning(chat, callId);
      api.approve(callId, decision).catch((e) => {
        console.error("approve:", e);
        const text = errorText(e);
        // Offer the buttons again only where an answer can still get through;
        // a call that no step waits for stays shown as no longer waiting.
        if (chatStreams.entry(chat)?.busy && answerCanSucceed(text))
          applyChatEvent(chat, { type: "tool_approval", call_id: callId });
        setApproveErrors((errors) => ({ ...errors, [callId]: text }));
      });
    },
    [api, chatId],
  );

  const openFile = useCallback(
    (path: string) => {
      const opened = api.openFile
        ? api.openFile(agent.id, path)
        : api.workspaceFile(agent.id, path).then((blob) => download(blob, path));
      opened.catch((e) => alert(errorText(e)));
    },
    [api, agent.id],
  );

  const setMode = (mode: ApprovalMode | null) => {
    if (!chatId) {
      setPendingMode(mode);
      return;
    }
    api
      .setChatApproval(chatId, mode)
      .then(() => refreshChats())
      .catch(() => {});
  };
  const chatMode = chatId ? (chats.find((c) => c.id === chatId)?.approval_mode ?? null) : pendingMode;

  // Follows a growing reply while the reader stays near the end; a newly
  // opened chat starts at its newest message, and the user's own send is
  // always followed. The distance to the end is the one the reader saw
  // before this update: one frame can bring several events (the reply, a
  // tool row and its approval), and measured after them a prompt waiting
  // for the user would stay below the fold.
  const scroller = useRef<HTMLDivElement>(null);
  const scrolledFor = useRef<string | null | undefined>(undefined);
  const gapBefore = useRef(0);
  const measuredFor = useRef<UiMessage[] | null>(null);
  if (measuredFor.current !== messages) {
    // Read while rendering, before this update reaches the page.
    measuredFor.current = messages;
    gapBefore.current = scroller.current ? endGap(scroller.current) : 0;
  }
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const fresh = scrolledFor.current !== chatId && messages.length > 0;
    if (fresh || followSend.current || gapBefore.current < followWithin) el.scrollTop = el.scrollHeight;
    followSend.current = false;
    if (messages.length > 0 || chatId === null) scrolledFor.current = chatId;
  }, [messages, chatId]);

  const lastReply = [...messages].reverse().find((m) => m.role === "assistant");
  // Where there is no room beside the conversation the panel folds by itself;
  // the stored preference is left as the user set it.
  const screen = useRef<HTMLDivElement>(null);
  const width = useWidth(screen);
  const roomy = hasRoomBeside(width);
  const [over, setOver] = useState(false);
  useEffect(() => {
    if (roomy) setOver(false);
  }, [roomy]);
  const place = panelPlace(width, details, over);
  const panelShown = place !== "hidden";
  useEscape(place === "over", () => setOver(false));
  const toggleDetails = () => (roomy ? setDetails((d) => !d) : setOver((o) => !o));
  const closeDetails = () => (roomy ? setDetails(false) : setOver(false));
  const panel = panelShown && (
    <AgentPanel
      agent={agent}
      chatId={chatId}
      lastReply={lastReply}
      onOpenChat={onOpenChat}
      onEditAgent={onEditAgent}
      onClose={closeDetails}
    />
  );

  return (
    <div ref={screen} className="relative flex h-full min-w-0" data-testid="chat-screen">
      <div className="flex h-full min-w-0 flex-1 flex-col">
        <header className="flex h-14 shrink-0 items-center gap-2.5 border-b border-line px-4">
          <AgentAvatar agent={agent} size={26} />
          <button className="min-w-0 truncate text-[16px] font-semibold hover:underline" onClick={onEditAgent}>
            {agent.name}
          </button>
          <span className="flex-1" />
          <ApprovalModePicker value={chatMode} fallback={settings?.approval_mode ?? "ask_changes"} onChange={setMode} />
          <HeaderButton label="New conversation" onClick={() => onOpenChat(null)}>
            <SquarePen size={17} />
          </HeaderButton>
          <HeaderButton label={panelShown ? "Hide details" : "Show details"} onClick={toggleDetails}>
            <PanelRight size={17} />
          </HeaderButton>
        </header>
        <div ref={scroller} className="min-h-0 flex-1 overflow-y-auto" data-testid="message-area">
          {messages.length > 0 ? (
            <MessageList
              key={chatId ?? ""}
              messages={messages}
              busy={busy}
              chunks={chunks}
              onApprove={approve}
              onOpenFile={openFile}
              onRerun={rerun}
              approveErrors={approveErrors}
            />
          ) : (
            !loading && (
              <div className="flex h-full flex-col items-center justify-center gap-2 p-8 text-center">
                <AgentAvatar agent={agent} size={72} />
                <h1 className="mt-2 text-lg font-semibold">{agent.name}</h1>
                <p className="max-w-md text-muted">{agent.description || agent.role}</p>
              </div>
            )
          )}
        </div>
        <div className="mx-auto w-full max-w-[720px] px-4 pt-2 pb-3">
          <Composer
            busy={busy}
            pinned={pinned ?? agent.model ?? null}
            onPin={setPinned}
            onSend={send}
            onStop={() => chatId && stopChatStream(chatId)}
            autoFocus
            placeholder={`Message ${agent.name}`}
          />
        </div>
      </div>
      {place === "beside" && panel}
      {place === "over" && (
        <div className="absolute inset-y-0 right-0 z-10 flex max-w-full shadow-2xl" data-testid="details-over">
          {panel}
        </div>
      )}
    </div>
  );
}
