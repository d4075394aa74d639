import { describe, expect, it } from "vitest";
import type { Agent, ChatSummary } from "../api/types";
import { sidebarRows } from "./sidebarRows";

describe("sidebarRows", () => {
  it("lists agents by recency and searches only the latest conversation's preview", () => {
    const agent = (id: string, name: string, role: string, created_at: number) => ({ id, name, role, created_at }) as Agent;
    const chat = (id: string, agent_id: string, updated_at: number, preview: string) =>
      ({ id, agent_id, updated_at, preview, title: id, approval_mode: null }) as ChatSummary;
    const agents = [agent("default", "Assistant", "", 0), agent("a1", "Rita", "Code Reviewer", 5), agent("a2", "Bo", "Writer", 1)];
    const chats = [chat("c1", "a2", 10, "old REVIEW notes"), chat("c2", "a2", 20, "latest"), chat("c3", "default", 3, "hi")];
    expect(sidebarRows(agents, chats, "").map((r) => r.agent.id)).toEqual(["a2", "a1", "default"]);
    expect(sidebarRows(agents, chats, " rev ").map((r) => r.agent.id)).toEqual(["a1"]);
    expect(sidebarRows(agents, chats, "").find((r) => r.agent.id === "a2")?.last?.id).toBe("c2");
  });
});
