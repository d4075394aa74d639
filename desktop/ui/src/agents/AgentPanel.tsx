// The details panel at the right of a conversation: the agent, its tools and
// workspace, the last reply's route, the agent's conversations and routines.
import { useEffect, useRef, useState, type ReactNode } from "react";
import {
  Check,
  Copy,
  LoaderCircle,
  Plus,
  Settings,
  Sparkles,
  Trash2,
  X,
} from "lucide-react";
import type { Agent } from "../api/types";
import { formatListTime } from "../shared/listTime";
import { useApp } from "../app/state";
import { dropChatStream, useUnreadChats, useWorkingChats, type UiMessage } from "../chat/streams";
import { toolChip, workspacePath } from "./toolChips";
import { AgentAvatar } from "./AgentAvatar";
import { RoutinesPanel } from "../routines/RoutinesPanel";
import { RunTimeline } from "../chat/RunTimeline";
import { IconButton } from "../shared/IconButton";

export function ToolSummary({ agent, root }: { agent: Agent; root: string | undefined }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  if (agent.tools.length === 0) {
    return <p className="text-sm text-muted">Chat only. Give it files, a terminal or the web in its settings.</p>;
  }
  const path = workspacePath(agent, root);
  const copy = () => {
    if (path === null) return;
    navigator.clipboard?.writeText(path).catch(() => {});
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), 1200);
  };
  return (
    <div className="flex flex-col gap-2">
      <div className="flex flex-wrap gap-1.5" data-testid="tool-chips">
        {agent.tools.map((key, i) => {
          const { text, icon: Icon } = toolChip(key);
          return (
            <span key={`${key}-${i}`} className="inline-flex items-center gap-1 rounded-full bg-hover px-2 py-0.5 text-xs">
              <Icon size={12} aria-hidden="true" />
              {text}
            </span>
          );
        })}
      </div>
      {path !== null && (
        <button
          title="Copy workspace path"
          aria-label="Copy workspace path"
          data-path={path}
          className="flex items-center gap-2 rounded-lg border border-line px-2 py-1 text-left text-xs text-muted hover:bg-hover"
          onClick={copy}
        >
          <span className="min-w-0 flex-1 truncate font-mono">{path}</span>
          {copied ? <Check size={13} /> : <Copy size={13} />}
        </button>
      )}
    </div>
  );
}

export function PanelSection({ title, action, children }: { title: string; action?: ReactNode; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-2" aria-label={title}>
      <div className="flex items-center justify-between">
        <h3 className="text-[13px] font-medium text-muted">{title}</h3>
        {action}
      </div>
      {children}
    </section>
  );
}

export interface AgentPanelProps {
  agent: Agent;
  chatId: string | null;
  lastReply?: UiMessage;
  onOpenChat: (chatId: string | null) => void;
  onEditAgent: () => void;
  onClose: () => void;
}

export function AgentPanel({ agent, chatId, lastReply, onOpenChat, onEditAgent, onClose }: AgentPanelProps) {
  const { api, chats, refreshChats, connectionsLoading, models, meta } = useApp();
  const working = useWorkingChats();
  const unread = useUnreadChats();
  const own = chats.filter((c) => c.agent_id === agent.id);

  const remove = async (id: string) => {
    try {
      await api.deleteChat(id);
    } catch {
      return; // The conversation stays where it is.
    }
    dropChatStream(id);
    if (id === chatId) onOpenChat(null);
    await refreshChats().catch(() => {});
  };

  const route = lastReply?.route;
  return (
    <aside className="flex w-[330px] shrink-0 flex-col border-l border-line bg-bg" aria-label="Agent details">
      <div className="flex h-14 shrink-0 items-center justify-end gap-1 px-3">
        <IconButton label="Agent settings" onClick={onEditAgent}>
          <Settings size={17} />
        </IconButton>
        <IconButton label="Close details" onClick={onClose}>
          <X size={17} />
        </IconButton>
      </div>
      <div className="flex min-h-0 flex-1 flex-col gap-6 overflow-y-auto px-5 pb-6">
        <div className="flex flex-col items-center gap-1 text-center">
          <AgentAvatar agent={agent} size={64} />
          <div className="mt-2 text-base font-semibold">{agent.name}</div>
          {agent.role && <div className="text-sm text-muted">{agent.role}</div>}
          {agent.description && <div className="text-sm text-muted">{agent.description}</div>}
          <div className="mt-2 inline-flex items-center gap-1.5 rounded-full bg-hover px-3 py-1 text-xs" data-testid="model-pill">
            {agent.model ? (
              `Always uses ${agent.model.model}`
            ) : (
              <>
                <Sparkles size={13} className="text-accent" />
                {models.length === 0 && connectionsLoading ? "Auto-routing" : `Auto-routes across ${models.length} models`}
              </>
            )}
          </div>
        </div>
        <PanelSection
          title="Tools"
          action={
            <button className="text-xs text-accent hover:underline" onClick={onEditAgent}>
              Edit
            </button>
          }
        >
          <ToolSummary agent={agent} root={meta?.workspaces_root} />
        </PanelSection>
        <PanelSection title="Last run">
          {lastReply && route ? (
            <div className="text-xs">
              <RunTimeline msg={lastReply} />
            </div>
          ) : (
            <p className="text-sm text-muted">Each reply's routing decision, timing and fallbacks show up here.</p>
          )}
        </PanelSection>
        <PanelSection
          title="Conversations"
          action={
            <IconButton label="New conversation" onClick={() => onOpenChat(null)}>
              <Plus size={15} />
            </IconButton>
          }
        >
          {own.length === 0 ? (
            <p className="text-sm text-muted">No conversations yet.</p>
          ) : (
            <ul className="flex flex-col gap-0.5">
              {own.map((c) => (
                <li key={c.id} className="group relative" data-chat={c.id}>
                  <button
                    className={`flex w-full items-center gap-2 rounded-lg px-2 py-1.5 pr-8 text-left text-sm hover:bg-hover/60 ${c.id === chatId ? "bg-hover" : ""}`}
                    aria-current={c.id === chatId ? "true" : undefined}
                    onClick={() => onOpenChat(c.id)}
                  >
                    {working.has(c.id) ? (
                      <LoaderCircle size={13} className="shrink-0 animate-spin text-accent" aria-label="Working" />
                    ) : unread.has(c.id) ? (
                      <span className="size-1.5 shrink-0 rounded-full bg-accent" aria-label="New reply" />
                    ) : null}
                    <span className="min-w-0 flex-1 truncate">{c.title}</span>
                    <span className="shrink-0 text-xs text-faint">{formatListTime(c.updated_at)}</span>
                  </button>
                  <button
                    aria-label="Delete conversation"
                    title="Delete conversation"
                    className="absolute right-1 top-1/2 hidden -translate-y-1/2 rounded p-1 text-muted hover:text-bad group-focus-within:block group-hover:block"
                    onClick={() => remove(c.id)}
                  >
                    <Trash2 size={13} />
                  </button>
                </li>
              ))}
            </ul>
          )}
        </PanelSection>
        <RoutinesPanel agent={agent} onOpenChat={onOpenChat} />
      </div>
    </aside>
  );
}
