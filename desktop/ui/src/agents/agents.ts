// Agent values the editor starts from, and the built-in tool groups.
import type { Agent } from "../api/types";
import type { RoleEntry } from "./catalogue";
import { avatarColours } from "./avatar";

export { avatarColours, avatarGlyph } from "./avatar";

export function blankAgent(): Agent {
  return {
    id: "",
    name: "",
    role: "",
    description: "",
    instructions: "",
    avatar: "",
    color: avatarColours[0],
    model: null,
    tools: ["files", "web", "office"],
    auto_approve: [],
    workspace: "",
    department: "",
    created_at: 0,
  };
}

export function agentFromTemplate(entry: RoleEntry): Agent {
  return {
    ...blankAgent(),
    name: entry.name,
    role: entry.role,
    description: entry.description,
    tools: [...entry.tools],
    instructions: entry.instructions,
    department: entry.department,
    color: entry.color,
  };
}

export const toolGroups: { key: string; label: string; description: string }[] = [
  { key: "files", label: "Files", description: "Read, create and edit files in its workspace folder" },
  { key: "terminal", label: "Terminal", description: "Run shell commands in its workspace (asks first)" },
  { key: "web", label: "Web", description: "Search the web and read pages" },
  {
    key: "office",
    label: "Office documents",
    description: "Create Word documents, Excel sheets with live formulas, and PowerPoint decks",
  },
  { key: "routines", label: "Routines", description: "Schedule recurring tasks for itself" },
];

// Turns a tools list's key on (moved to the end) or off (every occurrence).
export function toggleTool(tools: string[], key: string, on: boolean): string[] {
  const rest = tools.filter((t) => t !== key);
  return on ? [...rest, key] : rest;
}
