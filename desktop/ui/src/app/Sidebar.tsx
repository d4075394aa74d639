// The left column: the agents like a messenger's contacts (latest activity
// first, live marks), search, a new-agent button, the other views, the theme.
// Folds into a column of avatars.
import { useMemo, useState, type ReactNode } from "react";
import {
  Monitor,
  Moon,
  PanelLeftClose,
  PanelLeftOpen,
  Plug,
  Plus,
  Route,
  Search,
  ShieldQuestionMark,
  Sun,
  Wrench,
} from "lucide-react";
import type { Agent, ChatSummary } from "../api/types";
import { formatListTime } from "../shared/listTime";
import type { View } from "./navigation";
import { modelCount, sidebarRows } from "./sidebarRows";
import { useApp } from "./state";
import { useTheme, type ThemePref } from "./theme";
import { useAskingChats, useUnreadChats, useWorkingChats } from "../chat/streams";
import { AgentAvatar } from "../agents/AgentAvatar";
import { IconButton } from "../shared/IconButton";
import { VersionLine } from "../updates/VersionLine";

export interface SidebarProps {
  open: boolean;
  onToggle: () => void;
  view: View;
  onView: (view: View) => void;
  agentId: string;
  onSelectAgent: (agentId: string) => void;
  onNewAgent: () => void;
  chatId?: string | null;
  onOpenChat?: (chatId: string | null) => void;
}

const themes: { key: ThemePref; label: string; icon: typeof Sun }[] = [
  { key: "light", label: "Light", icon: Sun },
  { key: "dark", label: "Dark", icon: Moon },
  { key: "system", label: "System", icon: Monitor },
];

export function ThemeSwitch() {
  const [pref, setPref] = useTheme();
  return (
    <div className="flex gap-1 rounded-lg bg-hover/60 p-1" role="radiogroup" aria-label="Theme">
      {themes.map(({ key, label, icon: Icon }) => (
        <button
          key={key}
          role="radio"
          aria-checked={pref === key}
          aria-label={label}
          title={label}
          className={`flex flex-1 justify-center rounded-md py-1 ${pref === key ? "bg-raised text-text shadow-sm" : "text-faint hover:text-muted"}`}
          onClick={() => setPref(key)}
        >
          <Icon size={14} />
        </button>
      ))}
    </div>
  );
}

export function NavItem({
  active,
  onClick,
  icon,
  children,
}: {
  active: boolean;
  onClick: () => void;
  icon: ReactNode;
  children: ReactNode;
}) {
  return (
    <button
      className={`flex w-full items-center gap-2.5 rounded-lg px-2.5 py-2 text-left ${active ? "bg-hover text-text" : "text-muted hover:bg-hover/60"}`}
      aria-current={active ? "page" : undefined}
      onClick={onClick}
    >
      {icon}
      {children}
    </button>
  );
}

export interface AgentRowProps {
  agent: Agent;
  last: ChatSummary | undefined;
  active: boolean;
  working: boolean;
  asking: boolean;
  unread: boolean;
  onClick: () => void;
}

function secondLine(agent: Agent, last: ChatSummary | undefined): string {
  if (last?.preview) return last.preview_role === "user" ? `You: ${last.preview}` : last.preview;
  return agent.description || agent.role || "Say hello";
}

export function AgentRow({ agent, last, active, working, asking, unread, onClick }: AgentRowProps) {
  return (
    <button
      className={`flex w-full items-center gap-3 rounded-xl px-2.5 py-2 text-left ${active ? "bg-hover" : "hover:bg-hover/50"}`}
      aria-current={active ? "true" : undefined}
      data-agent={agent.id}
      onClick={onClick}
    >
      <AgentAvatar agent={agent} size={44} />
      <span className="min-w-0 flex-1">
        <span className="flex items-baseline gap-2">
          <span className="min-w-0 flex-1 truncate text-[15px] font-semibold">{agent.name}</span>
          {last && <span className="shrink-0 text-xs text-faint">{formatListTime(last.updated_at)}</span>}
        </span>
        <span className="flex items-center gap-2 text-sm text-muted">
          {asking ? (
            <span className="flex min-w-0 flex-1 items-center truncate text-warn">
              <ShieldQuestionMark size={14} className="shrink-0" /> Needs your approval
            </span>
          ) : working ? (
            <span className="typing flex-1" aria-label="Working">
              <span />
              <span />
              <span />
            </span>
          ) : (
            <span className="min-w-0 flex-1 truncate">{secondLine(agent, last)}</span>
          )}
          {unread && <span className="size-2 shrink-0 rounded-full bg-accent" role="status" aria-label="New reply" />}
        </span>
      </span>
    </button>
  );
}

export function Sidebar(p: SidebarProps) {
  const { agents, chats, connections, connectionsLoading, providerOn } = useApp();
  const working = useWorkingChats();
  const asking = useAskingChats();
  const unread = useUnreadChats();
  const [search, setSearch] = useState("");
  const rows = useMemo(() => sidebarRows(agents, chats, search), [agents, chats, search]);
  const marks = (ids: string[]) => ({
    working: ids.some((id) => working.has(id)),
    asking: ids.some((id) => asking.has(id)),
    unread: ids.some((id) => unread.has(id)),
  });
  const active = (id: string) => p.view === "agent" && id === p.agentId;

  if (!p.open) {
    return (
      <aside className="flex w-[68px] shrink-0 flex-col items-center gap-2 border-r border-line bg-panel py-3" aria-label="Sidebar">
        <IconButton label="Show sidebar" onClick={p.onToggle}>
          <PanelLeftOpen size={18} />
        </IconButton>
        <div className="flex min-h-0 flex-1 flex-col items-center gap-1.5 overflow-y-auto">
          {rows.map(({ agent, chatIds }) => (
            <button
              key={agent.id}
              title={agent.name}
              aria-label={agent.name}
              data-agent={agent.id}
              className={`rounded-xl p-1 ${active(agent.id) ? "bg-hover" : "hover:bg-hover/50"}`}
              onClick={() => p.onSelectAgent(agent.id)}
            >
              <AgentAvatar agent={agent} size={36} pulse={marks(chatIds).working} />
            </button>
          ))}
        </div>
        <IconButton label="New agent" onClick={p.onNewAgent}>
          <Plus size={18} />
        </IconButton>
      </aside>
    );
  }

  const count = modelCount(connections, providerOn);
  return (
    <aside className="flex w-[300px] shrink-0 flex-col border-r border-line bg-panel" aria-label="Sidebar">
      <div className="flex items-center justify-between px-3 pt-3">
        <IconButton label="Hide sidebar" onClick={p.onToggle}>
          <PanelLeftClose size={18} />
        </IconButton>
        <IconButton label="New agent" onClick={p.onNewAgent}>
          <Plus size={20} />
        </IconButton>
      </div>
      <label className="mx-3 mt-2 flex items-center gap-2 rounded-full bg-hover/60 px-3 py-1.5 text-muted">
        <Search size={15} />
        <input
          className="min-w-0 flex-1 bg-transparent text-text outline-none placeholder:text-faint"
          placeholder="Search"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
      </label>
      <nav className="mt-2 min-h-0 flex-1 overflow-y-auto px-2" aria-label="Agents">
        {rows.length === 0 && <p className="px-3 py-6 text-center text-sm text-muted">No agents match.</p>}
        {rows.map(({ agent, last, chatIds }) => (
          <AgentRow
            key={agent.id}
            agent={agent}
            last={last}
            active={active(agent.id)}
            {...marks(chatIds)}
            onClick={() => p.onSelectAgent(agent.id)}
          />
        ))}
      </nav>
      <div className="flex flex-col gap-0.5 border-t border-line p-2">
        <NavItem active={p.view === "connections"} onClick={() => p.onView("connections")} icon={<Plug size={16} />}>
          <span className="flex-1">Connections</span>
          <span className="text-xs text-faint">
            {connectionsLoading && connections.length === 0 ? "scanning…" : `${count} models`}
          </span>
        </NavItem>
        <NavItem active={p.view === "routing"} onClick={() => p.onView("routing")} icon={<Route size={16} />}>
          Routing
        </NavItem>
        <NavItem active={p.view === "plugins"} onClick={() => p.onView("plugins")} icon={<Wrench size={16} />}>
          Tools
        </NavItem>
        <div className="px-1 pt-2">
          <ThemeSwitch />
        </div>
        <VersionLine />
      </div>
    </aside>
  );
}
