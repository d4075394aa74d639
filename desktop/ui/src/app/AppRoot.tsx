// The page's root: waits for the api, provides the application state, picks
// the view from the fragment and lays out the window.
import { useCallback, useEffect, useRef, useState } from "react";
import { X } from "lucide-react";
import type { Agent, Api, ChatSummary } from "../api/types";
import { defaultAgentId } from "../shared/constants";
import { viewFromFragment, writeView, type View } from "./navigation";
import { AppContext, useApp, useAppState } from "./state";
import { ChatScreen } from "../chat/ChatScreen";
import { AgentEditor } from "../agents/AgentEditor";
import { ConnectionsView } from "../connections/ConnectionsView";
import { PluginsView } from "../plugins/PluginsView";
import { RoutingView } from "../routing/RoutingView";
import { UpdateBanner } from "../updates/UpdateBanner";
import { Sidebar } from "./Sidebar";

const chatPollMs = 30000;

type Editor = { open: false } | { open: true; agent: Agent | null };

// The agent's most recently updated chat (the first of them on a tie).
function newestChat(chats: ChatSummary[], agentId: string): string | null {
  let best: ChatSummary | null = null;
  for (const c of chats) if (c.agent_id === agentId && (!best || c.updated_at > best.updated_at)) best = c;
  return best?.id ?? null;
}

export function AppRoot({ apiReady }: { apiReady: Promise<Api> }) {
  const [api, setApi] = useState<Api | null>(null);
  useEffect(() => {
    apiReady.then(setApi, (e) => console.error("the desktop bridge could not be loaded:", e));
  }, [apiReady]);
  if (!api) return <div className="h-full bg-bg" />;
  return <Root api={api} />;
}

function Root({ api }: { api: Api }) {
  const state = useAppState(api);
  return (
    <AppContext.Provider value={state}>
      <Layout />
    </AppContext.Provider>
  );
}

function Layout() {
  const { agents, chats, refreshChats, settingsError, clearSettingsError } = useApp();
  const [view, setViewState] = useState<View>(() => viewFromFragment(window.location.hash));
  const [agentId, setAgentId] = useState(defaultAgentId);
  const [chatId, setChatId] = useState<string | null>(null);
  const [sidebarOpen, setSidebarOpen] = useState(true);
  const [editor, setEditor] = useState<Editor>({ open: false });
  const firstChosen = useRef(false);

  const changeView = useCallback((v: View) => {
    setViewState(v);
    writeView(v);
  }, []);

  useEffect(() => {
    if (firstChosen.current || chats.length === 0) return;
    firstChosen.current = true;
    setChatId((current) => current ?? newestChat(chats, agentId));
  }, [chats, agentId]);

  useEffect(() => {
    const timer = setInterval(() => refreshChats().catch(() => {}), chatPollMs);
    return () => clearInterval(timer);
  }, [refreshChats]);

  const shown = agents.find((a) => a.id === agentId) ?? agents[0];

  const selectAgent = (id: string) => {
    setAgentId(id);
    setChatId(newestChat(chats, id));
    changeView("agent");
  };

  return (
    <>
      <div className="flex h-full overflow-hidden bg-bg text-text">
        <Sidebar
          open={sidebarOpen}
          onToggle={() => setSidebarOpen((o) => !o)}
          view={view}
          onView={changeView}
          agentId={shown?.id ?? defaultAgentId}
          onSelectAgent={selectAgent}
          onNewAgent={() => setEditor({ open: true, agent: null })}
          chatId={chatId}
          onOpenChat={setChatId}
        />
        <main className="min-w-0 flex-1" data-view={view}>
          {settingsError && (
            <div className="flex items-center gap-2 border-b border-bad/40 bg-bad/10 px-4 py-2 text-bad" role="alert">
              <span className="flex-1">The setting was not saved: {settingsError}</span>
              <button aria-label="Dismiss" onClick={clearSettingsError}>
                <X size={14} />
              </button>
            </div>
          )}
          {view === "agent" && shown && (
            <ChatScreen
              agent={shown}
              chatId={chatId}
              onOpenChat={setChatId}
              onEditAgent={() => setEditor({ open: true, agent: shown })}
            />
          )}
          {view === "connections" && <ConnectionsView />}
          {view === "routing" && <RoutingView />}
          {view === "plugins" && <PluginsView />}
        </main>
      </div>
      <UpdateBanner />
      {editor.open && (
        <AgentEditor
          agent={editor.agent}
          onClose={() => setEditor({ open: false })}
          onSaved={(saved) => {
            const wasNew = editor.agent === null;
            setEditor({ open: false });
            setAgentId(saved.id);
            if (wasNew) setChatId(null);
            changeView("agent");
          }}
          onDeleted={() => {
            setEditor({ open: false });
            setAgentId(defaultAgentId);
            setChatId(null);
            refreshChats().catch(() => {});
          }}
        />
      )}
    </>
  );
}
