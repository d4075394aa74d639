// A plain sidebar: agents, the chats of the shown agent, the views and the
// theme. The full sidebar of a later build replaces it.
import { Blocks, Cable, Monitor, Moon, PanelLeft, Plus, Route, Sun } from "lucide-react";
import type { View } from "../navigation";
import { useApp } from "../state";
import { useTheme, type ThemePref } from "../theme";
import { useAskingChats, useUnreadChats, useWorkingChats } from "../streams";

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

const views: { key: View; label: string; icon: typeof Cable }[] = [
  { key: "connections", label: "Connections", icon: Cable },
  { key: "routing", label: "Routing", icon: Route },
  { key: "plugins", label: "Plugins", icon: Blocks },
];

const themes: { key: ThemePref; label: string; icon: typeof Sun }[] = [
  { key: "light", label: "Light", icon: Sun },
  { key: "dark", label: "Dark", icon: Moon },
  { key: "system", label: "System", icon: Monitor },
];

function ThemeSwitch() {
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
          className={`flex flex-1 justify-center rounded-md py-1 ${pref === key ? "bg-raised text-text ring-1 ring-line" : "text-muted"}`}
          onClick={() => setPref(key)}
        >
          <Icon size={14} />
        </button>
      ))}
    </div>
  );
}

export function Sidebar(p: SidebarProps) {
  const { agents, chats } = useApp();
  const working = useWorkingChats();
  const asking = useAskingChats();
  const unread = useUnreadChats();
  if (!p.open) {
    return (
      <aside className="flex flex-col border-r border-line bg-panel p-2">
        <button aria-label="Show sidebar" className="rounded-md p-1.5 text-muted hover:bg-hover" onClick={p.onToggle}>
          <PanelLeft size={16} />
        </button>
      </aside>
    );
  }
  const agentChats = chats.filter((c) => c.agent_id === p.agentId);
  return (
    <aside className="flex w-64 shrink-0 flex-col gap-3 overflow-y-auto border-r border-line bg-panel p-3" aria-label="Sidebar">
      <div className="flex items-center justify-between">
        <span className="font-semibold">Halvane</span>
        <button aria-label="Hide sidebar" className="rounded-md p-1.5 text-muted hover:bg-hover" onClick={p.onToggle}>
          <PanelLeft size={16} />
        </button>
      </div>
      <nav className="flex flex-col gap-0.5" aria-label="Agents">
        {agents.map((a) => (
          <button
            key={a.id}
            className={`rounded-md px-2 py-1.5 text-left hover:bg-hover ${p.view === "agent" && a.id === p.agentId ? "bg-hover font-medium" : ""}`}
            aria-current={p.view === "agent" && a.id === p.agentId ? "page" : undefined}
            onClick={() => p.onSelectAgent(a.id)}
          >
            {a.name}
          </button>
        ))}
        <button className="flex items-center gap-1.5 rounded-md px-2 py-1.5 text-muted hover:bg-hover" onClick={p.onNewAgent}>
          <Plus size={14} /> New agent
        </button>
      </nav>
      {p.view === "agent" && agentChats.length > 0 && (
        <nav className="flex flex-col gap-0.5 border-t border-line pt-3" aria-label="Chats">
          {agentChats.map((c) => (
            <button
              key={c.id}
              className={`truncate rounded-md px-2 py-1 text-left hover:bg-hover ${c.id === p.chatId ? "bg-hover" : ""}`}
              onClick={() => p.onOpenChat?.(c.id)}
              data-chat={c.id}
            >
              {c.title}
              {asking.has(c.id) ? " · needs approval" : working.has(c.id) ? " · working" : unread.has(c.id) ? " · new" : ""}
            </button>
          ))}
        </nav>
      )}
      <nav className="mt-auto flex flex-col gap-0.5 border-t border-line pt-3" aria-label="Views">
        {views.map(({ key, label, icon: Icon }) => (
          <button
            key={key}
            className={`flex items-center gap-2 rounded-md px-2 py-1.5 hover:bg-hover ${p.view === key ? "bg-hover font-medium" : "text-muted"}`}
            aria-current={p.view === key ? "page" : undefined}
            onClick={() => p.onView(key)}
          >
            <Icon size={15} /> {label}
          </button>
        ))}
      </nav>
      <ThemeSwitch />
    </aside>
  );
}
