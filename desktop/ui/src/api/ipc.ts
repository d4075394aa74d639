// ipcApi: the `api` operations as the desktop window's IPC commands.
import { errorText } from "../shared/errorText";
import type { Api, ChatEvent, EventHandler, StopFn } from "./types";

export interface IpcClient {
  invoke<T>(command: string, args?: Record<string, unknown>): Promise<T>;
  channel(onMessage: (message: unknown) => void): unknown;
}

function base64Blob(data: string): Blob {
  const bin = atob(data);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new Blob([bytes]);
}

export function makeIpcApi(client: IpcClient): Api {
  let nextStream = 1;
  const call = <T>(command: string, args: Record<string, unknown> = {}) => client.invoke<T>(command, args);

  function startStream(command: string, args: Record<string, unknown>, onEvent: EventHandler): StopFn {
    const streamId = nextStream++;
    const channel = client.channel((m) => onEvent(m as ChatEvent));
    call(command, { ...args, streamId, onEvent: channel }).catch((e) =>
      onEvent({ type: "error", message: errorText(e) }),
    );
    return () => {
      call("cancel_stream", { streamId }).catch(() => {});
    };
  }

  return {
    meta: () => call("meta"),
    connections: () => call("connections"),
    addProvider: (cfg) => call("add_provider", { cfg }),
    removeProvider: (id) => call("remove_provider", { id }),
    rescan: () => call("rescan"),
    settings: () => call("get_settings"),
    updateSettings: (settings) => call("update_settings", { settings }),
    agents: () => call("agents"),
    saveAgent: (agent) => call("save_agent", { agent }),
    deleteAgent: (id) => call("delete_agent", { id }),
    chats: () => call("chats"),
    newChat: (agentId) => call("new_chat", { agentId }),
    renameChat: (chatId, title) => call("rename_chat", { chatId, title }),
    deleteChat: (chatId) => call("delete_chat", { chatId }),
    messages: (chatId) => call("messages", { chatId }),
    previewRoute: (text) => call("preview_route", { text }),
    send: (chatId, message, onEvent) => startStream("send", { chatId, ...message }, onEvent),
    rerun: (chatId, model, onEvent) => startStream("rerun", { chatId, model }, onEvent),
    approve: (callId, decision) => call("approve", { callId, decision }),
    setChatApproval: (chatId, mode) => call("set_chat_approval", { chatId, mode }),
    chunks: (chatId) => call("chunks", { chatId }),
    routines: (agentId) => call("routines", { agentId: agentId ?? null }),
    saveRoutine: (routine) => call("save_routine", { routine }),
    deleteRoutine: (id) => call("delete_routine", { id }),
    runRoutine: (id) => call("run_routine", { id }),
    plugins: () => call("plugins"),
    savePlugin: (plugin) => call("save_plugin", { plugin }),
    deletePlugin: (id) => call("delete_plugin", { id }),
    testPlugin: (id) => call("test_plugin", { id }),
    setSearchKey: (provider, key) => call("set_search_key", { provider, key }),
    workspaceFile: async (agentId, path) => {
      const file = await call<{ name: string; data: string }>("workspace_file", { agentId, path });
      return base64Blob(file.data);
    },
    openFile: (agentId, path) => call("open_workspace_file", { agentId, path }),
    orvixAccount: () => call("orvix_account"),
    orvixLogin: () => call("orvix_login"),
    orvixLoginCancel: () => call("orvix_login_cancel"),
    orvixLogout: () => call("orvix_logout"),
    orvixSelectWorkspace: (workspaceId) => call("orvix_select_workspace", { workspaceId }),
    orvixDeployments: () => call("orvix_deployments"),
    orvixLinkDeployment: (deploymentId, apiKey) => call("orvix_link_deployment", { deploymentId, apiKey }),
    orvixOpenConsole: async (path) => {
      await call("orvix_open_console", { path });
    },
  };
}
