// A minimal chat screen: the chat's messages (the stream store's while it
// holds the chat, else the stored ones) and a plain composer. The full chat
// screen of a later build replaces it.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { PanelRight, Send, Square } from "lucide-react";
import type { Agent, ApprovalMode } from "../api/types";
import { useApp } from "../state";
import { fromStored, setViewedChat, startChatStream, stopChatStream, useChatStream, type UiMessage } from "../streams";
import { MessageList } from "./MessageList";
import { AgentPanel } from "./AgentPanel";
import { ApprovalModePicker } from "./ApprovalModePicker";

export interface ChatScreenProps {
  agent: Agent;
  chatId: string | null;
  onOpenChat: (chatId: string | null) => void;
  onEditAgent: () => void;
}

export function ChatScreen({ agent, chatId, onOpenChat, onEditAgent }: ChatScreenProps) {
  const { api, refreshChats, chats, settings } = useApp();
  const [details, setDetails] = useState(true);
  // The mode chosen before the conversation exists, given to it once created.
  const [pendingMode, setPendingMode] = useState<ApprovalMode | null>(null);
  const chatMode = chatId ? (chats.find((c) => c.id === chatId)?.approval_mode ?? null) : pendingMode;
  const setMode = (mode: ApprovalMode | null) => {
    if (!chatId) {
      setPendingMode(mode);
      return;
    }
    api
      .setChatApproval(chatId, mode)
      .then(() => refreshChats())
      .catch((e) => setError(e instanceof Error ? e.message : String(e)));
  };
  const entry = useChatStream(chatId);
  const [stored, setStored] = useState<{ chatId: string; messages: UiMessage[] } | null>(null);
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    setViewedChat(chatId);
    return () => setViewedChat(null);
  }, [chatId]);

  useEffect(() => {
    if (!chatId) return;
    let current = true;
    api.messages(chatId).then(
      (list) => current && setStored({ chatId, messages: list.map(fromStored) }),
      (e) => current && setError(e instanceof Error ? e.message : String(e)),
    );
    return () => {
      current = false;
    };
  }, [api, chatId]);

  const messages = entry?.messages ?? (stored && stored.chatId === chatId ? stored.messages : []);
  const busy = entry?.busy ?? false;

  // Opens at the newest message and stays there while a reply grows, unless
  // the reader has scrolled up.
  const scroller = useRef<HTMLDivElement>(null);
  const pinned = useRef(true);
  useLayoutEffect(() => {
    pinned.current = true;
  }, [chatId]);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && pinned.current) el.scrollTop = el.scrollHeight;
  }, [messages]);

  async function send() {
    const content = text.trim();
    if (!content || busy) return;
    setError(null);
    let id = chatId;
    try {
      if (!id) {
        id = await api.newChat(agent.id);
        if (pendingMode !== null) await api.setChatApproval(id, pendingMode);
        setPendingMode(null);
        onOpenChat(id);
      }
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
      return;
    }
    setText("");
    const now = Date.now();
    const user: UiMessage = { key: `u${now}`, role: "user", content, images: [], createdAt: now };
    const reply: UiMessage = {
      key: `a${now}`,
      role: "assistant",
      content: "",
      images: [],
      createdAt: now,
      streaming: true,
      startedAt: now,
    };
    const chat = id;
    startChatStream(
      chat,
      [...messages, user, reply],
      (onEvent) => api.send(chat, { content, images: [], files: [], pinned: null }, onEvent),
      (e) => {
        if (e.type === "done" || e.type === "error") refreshChats().catch(() => {});
      },
    );
  }

  const lastReply = [...messages].reverse().find((m) => m.role === "assistant");
  return (
    <div className="flex h-full min-w-0">
    <div className="flex h-full min-w-0 flex-1 flex-col">
      <header className="flex items-center gap-2 border-b border-line px-4 py-3">
        <span className="font-semibold">{agent.name}</span>
        <span className="min-w-0 flex-1 truncate text-muted">{agent.role}</span>
        <ApprovalModePicker value={chatMode} fallback={settings?.approval_mode ?? "ask_changes"} onChange={setMode} />
        {!details && (
          <button aria-label="Show details" title="Show details" className="rounded-md p-1.5 text-muted hover:bg-hover" onClick={() => setDetails(true)}>
            <PanelRight size={17} />
          </button>
        )}
      </header>
      <div
        ref={scroller}
        className="min-h-0 flex-1 overflow-y-auto"
        onScroll={(e) => {
          const el = e.currentTarget;
          pinned.current = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
        }}
      >
        {messages.length === 0 ? (
          <p className="p-8 text-center text-muted">
            Chat preview: the full chat screen is not in this build yet. Messages you send here stream in below.
          </p>
        ) : (
          <MessageList key={chatId ?? ""} messages={messages} />
        )}
      </div>
      {error && (
        <p className="px-4 pb-1 text-bad" role="alert">
          {error}
        </p>
      )}
      <form
        className="flex items-end gap-2 border-t border-line p-3"
        onSubmit={(e) => {
          e.preventDefault();
          send();
        }}
      >
        <textarea
          className="input min-h-10 resize-none"
          rows={1}
          placeholder={`Message ${agent.name}`}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              send();
            }
          }}
        />
        {busy && chatId ? (
          <button
            type="button"
            className="rounded-lg bg-text p-2.5 text-bg"
            aria-label="Stop"
            onClick={() => stopChatStream(chatId)}
          >
            <Square size={16} />
          </button>
        ) : (
          <button type="submit" className="rounded-lg bg-text p-2.5 text-bg disabled:opacity-40" aria-label="Send" disabled={!text.trim()}>
            <Send size={16} />
          </button>
        )}
      </form>
    </div>
      {details && (
        <AgentPanel
          agent={agent}
          chatId={chatId}
          lastReply={lastReply}
          onOpenChat={onOpenChat}
          onEditAgent={onEditAgent}
          onClose={() => setDetails(false)}
        />
      )}
    </div>
  );
}
