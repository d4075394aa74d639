// The sidebar's agent rows: filtered by the search text and sorted by recent
// activity, with each agent's latest chat.
import type { Agent, ChatSummary, Connection } from "../api/types";

export interface AgentRowData {
  agent: Agent;
  last: ChatSummary | undefined;
  chatIds: string[];
}

export function sidebarRows(agents: Agent[], chats: ChatSummary[], search: string): AgentRowData[] {
  const q = search.trim().toLowerCase();
  const rows = agents.map((agent, index) => {
    const own = chats.filter((c) => c.agent_id === agent.id);
    let last: ChatSummary | undefined;
    for (const c of own) if (!last || c.updated_at > last.updated_at) last = c;
    return { agent, last, chatIds: own.map((c) => c.id), index };
  });
  const listed = rows.filter(
    ({ agent, last }) =>
      q === "" || [agent.name, agent.role, last?.preview ?? ""].some((t) => t.toLowerCase().includes(q)),
  );
  const recency = (r: (typeof rows)[number]) => r.last?.updated_at ?? r.agent.created_at;
  listed.sort((a, b) => recency(b) - recency(a) || a.index - b.index);
  return listed.map(({ agent, last, chatIds }) => ({ agent, last, chatIds }));
}

// The models beside "Connections": every model of the connections that are
// switched on and online, models switched off one by one included.
export function modelCount(connections: Connection[], providerOn: (id: string) => boolean): number {
  let n = 0;
  for (const c of connections) if (providerOn(c.config.id) && c.status.online) n += c.models.length;
  return n;
}
