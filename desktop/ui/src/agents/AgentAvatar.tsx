// The agent's picture: its glyph of a 4 × 5 pixel font as light blocks on a
// dark tile, one block in the agent's colour (pulsing while it works).
import { memo } from "react";
import type { Agent } from "../api/types";
import { avatarColours, avatarPattern, pinnedBlock } from "./avatar";

const s = 28 / (5 + 4 * 0.4);
const step = s + 0.4 * s;
const x0 = (40 - (4 * s + 3 * 0.4 * s)) / 2;
const radius = 0.14 * s;

export const AgentAvatar = memo(function AgentAvatar({
  agent,
  size = 40,
  pulse = false,
}: {
  agent: Pick<Agent, "name" | "avatar" | "color">;
  size?: number;
  pulse?: boolean;
}) {
  const rows = avatarPattern(agent);
  const pin = pinnedBlock(rows);
  const colour = agent.color || avatarColours[0];
  return (
    <svg
      role="img"
      aria-label={`${agent.name} avatar`}
      width={size}
      height={size}
      viewBox="0 0 40 40"
      className="shrink-0"
      data-glyph={rows.join("/")}
    >
      <rect width="40" height="40" rx="9" fill="#0B0B0C" />
      <rect x="0.5" y="0.5" width="39" height="39" rx="8.5" fill="none" stroke="#ffffff" strokeOpacity="0.06" />
      {rows.flatMap((line, r) =>
        [...line].map((cell, c) => {
          const x = x0 + c * step;
          const y = 6 + r * step;
          if (cell !== "#") {
            return (
              <rect
                key={`${r}-${c}`}
                x={x + 0.3}
                y={y + 0.3}
                width={s - 0.6}
                height={s - 0.6}
                rx={radius}
                fill="none"
                stroke="#4A4F5C"
                strokeWidth="0.6"
                strokeOpacity="0.7"
              />
            );
          }
          const pinned = pin !== null && pin.row === r && pin.col === c;
          return (
            <rect
              key={`${r}-${c}`}
              x={x}
              y={y}
              width={s}
              height={s}
              rx={radius}
              fill={pinned ? colour : "#EDEEF2"}
              data-pinned={pinned ? "true" : undefined}
            >
              {pinned && pulse && (
                <animate attributeName="opacity" values="1;0.25;1" dur="1.2s" repeatCount="indefinite" />
              )}
            </rect>
          );
        }),
      )}
    </svg>
  );
});
