// The agent's picture: its glyph on its colour.
import type { Agent } from "../api/types";
import { avatarGlyph } from "../agents";

export function AgentAvatar({
  agent,
  size,
  pulse = false,
}: {
  agent: Pick<Agent, "name" | "avatar" | "color">;
  size: number;
  pulse?: boolean;
}) {
  return (
    <span
      aria-hidden="true"
      className={`inline-flex shrink-0 select-none items-center justify-center rounded-full font-semibold text-white ${pulse ? "animate-pulse" : ""}`}
      style={{ width: size, height: size, background: agent.color || "#305AFF", fontSize: Math.round(size * 0.42) }}
    >
      {avatarGlyph(agent)}
    </span>
  );
}
