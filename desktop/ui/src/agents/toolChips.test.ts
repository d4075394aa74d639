import { CalendarClock, FilePen, Globe, Plug, SquareTerminal } from "lucide-react";
import { describe, expect, it } from "vitest";
import type { Agent } from "../api/types";
import { toolChip, workspacePath } from "./toolChips";

describe("agent panel tools", () => {
  it("gives the built-in groups their chips and shows every other key, office too, as itself with the plug", () => {
    const cases: [string, string, unknown][] = [
      ["files", "Files", FilePen],
      ["terminal", "Terminal", SquareTerminal],
      ["web", "Web", Globe],
      ["routines", "Routines", CalendarClock],
      ["office", "office", Plug],
      ["plugin:github", "github", Plug],
      ["plugin:", "", Plug],
      ["mystery", "mystery", Plug],
    ];
    for (const [key, text, icon] of cases) expect([key, toolChip(key)]).toEqual([key, { text, icon }]);
  });

  it("shows the workspace only for file or terminal tools, from the agent's own folder or the root and the name's slug", () => {
    const agent = (tools: string[], workspace = "", name = "My  Agent!") => ({ tools, workspace, name }) as Agent;
    expect(workspacePath(agent(["office", "plugin:github"]), "/home/u/Agents")).toBeNull();
    expect(workspacePath(agent(["files"]), "/home/u/Agents")).toBe("/home/u/Agents/my-agent");
    expect(workspacePath(agent(["terminal"], "~/code"), undefined), "a leading ~/ is shown as typed").toBe("~/code");
    expect(workspacePath(agent(["files"]), undefined)).toBeNull();
  });
});
