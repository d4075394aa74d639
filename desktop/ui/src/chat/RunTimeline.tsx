// How a reply was produced, step by step: routing, fallbacks, reasoning,
// tools and the end of the reply, each with its time since the start.
import type { ReactNode } from "react";
import { categories, difficultyLabel } from "../shared/constants";
import { formatDuration, thenText } from "./messages";
import type { UiMessage } from "./streams";
import { toolGroupLabel, type ToolStep } from "./toolSteps";

function TimelineEntry({
  label,
  done,
  warn,
  time,
  children,
}: {
  label: string;
  done?: boolean;
  warn?: boolean;
  time?: string;
  children?: ReactNode;
}) {
  const dot = warn ? "bg-warn" : done ? "bg-ok" : "bg-line";
  return (
    <li className="relative pb-2.5 pl-4 last:pb-0" data-entry={label}>
      <span className={`absolute top-1 -left-[4.5px] h-2 w-2 rounded-full ${dot}`} />
      <div className="flex items-baseline gap-2">
        <span className="flex-1 text-muted">{label}</span>
        {time && <span className="tabular-nums">{time}</span>}
      </div>
      {children && <div className="mt-0.5">{children}</div>}
    </li>
  );
}

const since = (msg: UiMessage, at?: number) =>
  at !== undefined && msg.startedAt !== undefined ? `+${formatDuration(at - msg.startedAt)}` : undefined;

export function RunTimeline({ msg }: { msg: UiMessage }) {
  const route = msg.route;
  if (!route) return null;
  const tools = (msg.steps ?? []).filter((s): s is ToolStep => s.kind === "tool");
  const category = route.classification ? categories.find((c) => c.key === route.classification?.category) : undefined;
  const latency = route.classification?.latency_ms;
  const labels = [...new Set(tools.map((t) => toolGroupLabel(t.call.name)))];
  const firstWords =
    msg.firstTokenAt !== undefined && msg.startedAt !== undefined
      ? `first words after ${formatDuration(msg.firstTokenAt - msg.startedAt)}`
      : "";
  const tokens = msg.outputTokens ? `${msg.outputTokens.toLocaleString()} tokens` : "";
  return (
    <ol className="ml-1 border-l border-line text-[12px] text-faint" data-testid="run-timeline">
      <TimelineEntry label={route.pinned ? "Model pinned" : "Classified & routed"} done time={since(msg, msg.routedAt)}>
        {route.classification && (
          <div>
            {category?.label ?? route.classification.category} · {difficultyLabel(route.classification.complexity)} · router
            model in {String(latency ?? 0)} ms
          </div>
        )}
        <div>
          → <span className="text-muted">{route.chosen_name}</span>
          {thenText(route)}
        </div>
      </TimelineEntry>
      {(msg.fallbacks ?? []).map((f, i) => (
        <TimelineEntry key={i} label={`${f.from.model} failed → ${f.to.model}`} warn>
          {f.error.slice(0, 200)}
        </TimelineEntry>
      ))}
      {msg.thinking && (
        <TimelineEntry label="Reasoned" done>
          {msg.thinking.length.toLocaleString()} characters
        </TimelineEntry>
      )}
      {tools.length > 0 && (
        <TimelineEntry
          label={`Used ${tools.length} ${tools.length === 1 ? "tool" : "tools"}`}
          done
          warn={tools.some((t) => t.is_error)}
        >
          {labels.join(", ")}
        </TimelineEntry>
      )}
      {!msg.streaming && (
        <TimelineEntry
          label={msg.error ? "Failed" : "Answered"}
          done={!msg.error}
          warn={!!msg.error}
          time={since(msg, msg.doneAt)}
        >
          {(firstWords || tokens) && [firstWords, tokens].filter(Boolean).join(" · ")}
        </TimelineEntry>
      )}
    </ol>
  );
}
