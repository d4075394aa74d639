// httpApi: the `api` operations over the HTTP twin under "/api/", used when
// the page runs outside the desktop window. Every request carries the bearer
// token the server printed when it started.
import { errorText } from "../shared/errorText";
import type { Api, ChatEvent, EventHandler, StopFn } from "./types";

export interface HttpOptions {
  fetch: typeof fetch;
  token: string;
  // Opens a URL in a new browsing context (window.open outside tests).
  open: (url: string) => void;
  base?: string;
}

const enc = encodeURIComponent;

function headers(token: string, json: boolean): Record<string, string> {
  const h: Record<string, string> = {};
  if (json) h["content-type"] = "application/json";
  if (token) h["authorization"] = `Bearer ${token}`;
  return h;
}

// The `error` field of a failed answer, when its body is JSON that has one.
function errorField(text: string): string | null {
  try {
    const v = JSON.parse(text);
    if (v && typeof v === "object" && typeof v.error === "string") return v.error;
  } catch {
    // A body that is not JSON: the status speaks instead.
  }
  return null;
}

export function makeRequestJson(o: HttpOptions) {
  const base = o.base ?? "";
  return async function requestJson<T>(method: string, route: string, body?: unknown): Promise<T> {
    const init: RequestInit = { method, headers: headers(o.token, body !== undefined) };
    if (body !== undefined) init.body = JSON.stringify(body);
    const res = await o.fetch(base + route, init);
    const text = await res.text();
    if (!res.ok) throw new Error(errorField(text) ?? `HTTP ${res.status}`);
    if (text === "") return null as T;
    try {
      return JSON.parse(text) as T;
    } catch {
      // A proxy's HTML page or a cut body says more through its status than
      // through a parser's complaint.
      throw new Error(`HTTP ${res.status}: the answer is not JSON`);
    }
  };
}

// POSTs `body` and hands every "data:" line of the answer to `onEvent` as one
// parsed event. Returns the stop function at once.
export function makePostEventStream(o: HttpOptions) {
  const base = o.base ?? "";
  return function postEventStream(route: string, body: unknown, onEvent: EventHandler): StopFn {
    const controller = new AbortController();
    (async () => {
      const res = await o.fetch(base + route, {
        method: "POST",
        headers: headers(o.token, true),
        body: JSON.stringify(body),
        signal: controller.signal,
      });
      if (!res.ok || !res.body) {
        const text = res.body ? await res.text().catch(() => "") : "";
        throw new Error(errorField(text) ?? `HTTP ${res.status}`);
      }
      const reader = res.body.getReader();
      const decoder = new TextDecoder("utf-8");
      let buffer = "";
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        buffer += decoder.decode(value, { stream: true });
        let nl: number;
        while ((nl = buffer.indexOf("\n")) >= 0) {
          const line = buffer.slice(0, nl).trimEnd();
          buffer = buffer.slice(nl + 1);
          if (line.startsWith("data:")) onEvent(JSON.parse(line.slice(5)) as ChatEvent);
        }
      }
    })().catch((e) => {
      if (!controller.signal.aborted) onEvent({ type: "error", message: errorText(e) });
    });
    return () => controller.abort();
  };
}

export function makeHttpApi(o: HttpOptions): Api {
  const rq = makeRequestJson(o);
  const stream = makePostEventStream(o);
  const base = o.base ?? "";
  return {
    meta: () => rq("GET", "/api/meta"),
    connections: () => rq("GET", "/api/connections"),
    addProvider: (cfg) => rq("POST", "/api/providers", cfg),
    removeProvider: (id) => rq("DELETE", `/api/providers/${enc(id)}`),
    rescan: () => rq("POST", "/api/rescan"),
    settings: () => rq("GET", "/api/settings"),
    updateSettings: (settings) => rq("PUT", "/api/settings", settings),
    agents: () => rq("GET", "/api/agents"),
    saveAgent: (agent) => rq("POST", "/api/agents", agent),
    deleteAgent: (id) => rq("DELETE", `/api/agents/${enc(id)}`),
    chats: () => rq("GET", "/api/chats"),
    newChat: async (agentId) => (await rq<{ id: string }>("POST", "/api/chats", { agent_id: agentId })).id,
    renameChat: (chatId, title) => rq("PATCH", `/api/chats/${enc(chatId)}`, { title }),
    deleteChat: (chatId) => rq("DELETE", `/api/chats/${enc(chatId)}`),
    messages: (chatId) => rq("GET", `/api/chats/${enc(chatId)}/messages`),
    previewRoute: (text) => rq("POST", "/api/route-preview", { text }),
    send: (chatId, message, onEvent) => stream(`/api/chats/${enc(chatId)}/send`, message, onEvent),
    rerun: (chatId, model, onEvent) => stream(`/api/chats/${enc(chatId)}/rerun`, { model }, onEvent),
    approve: (callId, decision) => rq("POST", `/api/approvals/${enc(callId)}`, { decision }),
    setChatApproval: (chatId, mode) => rq("PUT", `/api/chats/${enc(chatId)}/approval`, { mode }),
    chunks: (chatId) => rq("GET", `/api/chats/${enc(chatId)}/chunks`),
    routines: (agentId) => rq("GET", agentId === undefined ? "/api/routines" : `/api/routines?agent=${enc(agentId)}`),
    saveRoutine: (routine) => rq("POST", "/api/routines", routine),
    deleteRoutine: (id) => rq("DELETE", `/api/routines/${enc(id)}`),
    runRoutine: async (id) => (await rq<{ chat_id: string }>("POST", `/api/routines/${enc(id)}/run`)).chat_id,
    plugins: () => rq("GET", "/api/plugins"),
    savePlugin: (plugin) => rq("POST", "/api/plugins", plugin),
    deletePlugin: (id) => rq("DELETE", `/api/plugins/${enc(id)}`),
    testPlugin: (id) => rq("POST", `/api/plugins/${enc(id)}/test`),
    setSearchKey: (provider, key) => rq("PUT", "/api/search-key", { provider, key }),
    workspaceFile: async (agentId, path) => {
      const res = await o.fetch(`${base}/api/agents/${enc(agentId)}/file?path=${enc(path)}`, {
        method: "GET",
        headers: headers(o.token, false),
      });
      if (!res.ok) throw new Error(errorField(await res.text()) ?? `HTTP ${res.status}`);
      return res.blob();
    },
    orvixAccount: () => rq("GET", "/api/orvix/account"),
    orvixLogin: async () => {
      const { url } = await rq<{ url: string }>("POST", "/api/orvix/login");
      o.open(url);
      return url;
    },
    orvixLoginCancel: () => rq("DELETE", "/api/orvix/login"),
    orvixLogout: () => rq("POST", "/api/orvix/logout"),
    orvixSelectWorkspace: (workspaceId) => rq("PUT", "/api/orvix/workspace", { workspace_id: workspaceId }),
    orvixDeployments: () => rq("GET", "/api/orvix/deployments"),
    orvixLinkDeployment: (deploymentId, apiKey) =>
      rq("POST", `/api/orvix/deployments/${enc(deploymentId)}/link`, { api_key: apiKey }),
    orvixOpenConsole: async (path, consoleUrl) => {
      o.open(consoleUrl + path);
    },
  };
}
