import type { ApprovalMode, Category, ModelRef } from "../api/types";

export const categories: { key: Category; label: string }[] = [
  { key: "code", label: "Code" },
  { key: "math_reasoning", label: "Math & reasoning" },
  { key: "creative", label: "Creative writing" },
  { key: "summarize_extract", label: "Summarize & extract" },
  { key: "general", label: "General" },
];

export const difficultyLabels = ["trivial", "simple", "moderate", "hard", "expert"];

export function difficultyLabel(complexity: number): string {
  return difficultyLabels[Math.min(4, Math.max(0, Math.round(complexity)))];
}

export function modelKey(model: Pick<ModelRef, "provider_id" | "model">): string {
  return `${model.provider_id}/${model.model}`;
}

export const approvalModes: { key: ApprovalMode; label: string; short: string; description: string }[] = [
  {
    key: "ask_all",
    label: "Ask for everything",
    short: "Ask always",
    description: "Every tool waits for you, even reading files and searching.",
  },
  {
    key: "ask_changes",
    label: "Ask before changes",
    short: "Ask on changes",
    description:
      "Reading and searching run straight away. Writing files, documents, commands, routines and plugins ask first.",
  },
  {
    key: "ask_critical",
    label: "Ask only for critical actions",
    short: "Critical only",
    description: "Edits inside the agent's workspace run straight away. Terminal commands and plugin actions ask first.",
  },
  {
    key: "auto",
    label: "Auto-approve everything",
    short: "Auto-approve",
    description: "Nothing asks. The agent runs commands and plugins on its own.",
  },
];

export const defaultAgentId = "default";
