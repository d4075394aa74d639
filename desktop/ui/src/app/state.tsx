// The application state every view reads through useApp.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import type { Agent, Api, ChatSummary, Connection, Meta, ModelRef, ModelView, Settings } from "../api/types";
import { modelOn as modelOnIn, providerOn as providerOnIn, routableModels } from "../connections/enable";
import { errorText } from "../shared/errorText";
import { latestWins } from "../shared/ordered";

export interface AppState {
  api: Api;
  meta: Meta | null;
  connections: Connection[];
  connectionsLoading: boolean;
  refreshConnections: () => Promise<void>;
  settings: Settings | null;
  saveSettings: (settings: Settings) => Promise<void>;
  // The text of the last save the back end refused, until the next save.
  settingsError: string | null;
  clearSettingsError: () => void;
  chats: ChatSummary[];
  refreshChats: () => Promise<void>;
  agents: Agent[];
  refreshAgents: () => Promise<void>;
  providerOn: (id: string) => boolean;
  modelOn: (model: Pick<ModelRef, "provider_id" | "model">) => boolean;
  models: ModelView[];
}

export const AppContext = createContext<AppState | null>(null);

export function useApp(): AppState {
  const state = useContext(AppContext);
  if (!state) throw new Error("useApp outside AppContext");
  return state;
}

export function useAppState(api: Api): AppState {
  const [meta, setMeta] = useState<Meta | null>(null);
  const [connections, setConnections] = useState<Connection[]>([]);
  const [pendingConnections, setPendingConnections] = useState(0);
  // Loading from the start: the first refresh is on its way.
  const [connectionsSeen, setConnectionsSeen] = useState(false);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [settingsError, setSettingsError] = useState<string | null>(null);
  const [chats, setChats] = useState<ChatSummary[]>([]);
  const [agents, setAgents] = useState<Agent[]>([]);

  const order = useMemo(() => ({ connections: latestWins(), chats: latestWins(), agents: latestWins() }), [api]);
  // The record shown, and the last one the back end accepted, to roll back to.
  const shown = useRef<Settings | null>(null);
  const accepted = useRef<Settings | null>(null);

  const refreshConnections = useCallback(async () => {
    setPendingConnections((n) => n + 1);
    try {
      await order.connections(() => api.connections(), setConnections);
    } finally {
      setPendingConnections((n) => n - 1);
      setConnectionsSeen(true);
    }
  }, [api, order]);

  const refreshChats = useCallback(() => order.chats(() => api.chats(), setChats), [api, order]);
  const refreshAgents = useCallback(() => order.agents(() => api.agents(), setAgents), [api, order]);

  const saveSettings = useCallback(
    async (next: Settings) => {
      shown.current = next;
      setSettings(next);
      try {
        await api.updateSettings(next);
        accepted.current = next;
        setSettingsError(null);
      } catch (e) {
        // What the back end refused is not what is stored: show the stored
        // record again, unless a later save has replaced it on screen.
        if (shown.current === next) {
          shown.current = accepted.current;
          setSettings(accepted.current);
        }
        setSettingsError(errorText(e));
        throw e;
      }
    },
    [api],
  );
  const clearSettingsError = useCallback(() => setSettingsError(null), []);

  useEffect(() => {
    const log = (what: string) => (e: unknown) => console.error(`loading ${what}:`, e);
    api.meta().then(setMeta, log("meta"));
    api.settings().then((s) => {
      if (shown.current === null) {
        shown.current = s;
        setSettings(s);
      }
      accepted.current ??= s;
    }, log("settings"));
    refreshConnections().catch(log("connections"));
    refreshChats().catch(log("chats"));
    refreshAgents().catch(log("agents"));
  }, [api, refreshConnections, refreshChats, refreshAgents]);

  const providerOn = useCallback((id: string) => providerOnIn(settings, id), [settings]);
  const modelOn = useCallback((m: Pick<ModelRef, "provider_id" | "model">) => modelOnIn(settings, m), [settings]);
  const models = useMemo(() => routableModels(connections, settings), [connections, settings]);

  return {
    api,
    meta,
    connections,
    connectionsLoading: pendingConnections > 0 || !connectionsSeen,
    refreshConnections,
    settings,
    saveSettings,
    settingsError,
    clearSettingsError,
    chats,
    refreshChats,
    agents,
    refreshAgents,
    providerOn,
    modelOn,
    models,
  };
}
