// What the agent panel shows of an agent's tools: a chip per tool key and the
// workspace folder the file and terminal tools work in.
import { CalendarClock, FilePen, Globe, Plug, SquareTerminal } from "lucide-react";
import type { Agent } from "../api/types";
import { slug } from "./slug";

// The chip of one tool key; every key without a chip of its own ("office"
// too) shows as itself, without "plugin:", with the plug icon.
export function toolChip(key: string): { text: string; icon: typeof Plug } {
  switch (key) {
    case "files":
      return { text: "Files", icon: FilePen };
    case "terminal":
      return { text: "Terminal", icon: SquareTerminal };
    case "web":
      return { text: "Web", icon: Globe };
    case "routines":
      return { text: "Routines", icon: CalendarClock };
    default:
      return { text: key.startsWith("plugin:") ? key.slice(7) : key, icon: Plug };
  }
}

export function workspacePath(agent: Agent, root: string | undefined): string | null {
  if (!agent.tools.includes("files") && !agent.tools.includes("terminal")) return null;
  if (agent.workspace !== "") return agent.workspace;
  return root !== undefined ? `${root}/${slug(agent.name)}` : null;
}

