// The texts of a routine's schedule and of its next run.
import type { Routine, Schedule } from "../api/types";

export const dayNames = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

export function blankRoutine(agentId: string): Routine {
  return {
    id: "",
    agent_id: agentId,
    name: "",
    prompt: "",
    schedule: { kind: "daily", time: "08:00", days: [] },
    enabled: true,
    chat_id: null,
    last_run: null,
    last_status: null,
    next_run: null,
    created_at: 0,
  };
}

export type RepeatMode = "daily" | "weekdays" | "custom" | "interval";

export function repeatMode(s: Schedule): RepeatMode {
  if (s.kind === "interval") return "interval";
  const days = s.days ?? [];
  if (days.length === 0) return "daily";
  return days.join(",") === "1,2,3,4,5" ? "weekdays" : "custom";
}

const timeFormat: Intl.DateTimeFormatOptions = { hour: "numeric", minute: "2-digit" };

function clock(time: string): string {
  const [h, m] = time.split(":").map((x) => Number.parseInt(x, 10));
  const d = new Date(2000, 0, 1, Number.isFinite(h) ? h : 0, Number.isFinite(m) ? m : 0);
  return d.toLocaleTimeString(undefined, timeFormat);
}

export function describeSchedule(s: Schedule): string {
  if (s.kind === "interval") {
    if (s.minutes >= 60 && s.minutes % 60 === 0) return s.minutes === 60 ? "Every hour" : `Every ${s.minutes / 60} hours`;
    return `Every ${s.minutes} minutes`;
  }
  const days = [...new Set(s.days ?? [])].sort((a, b) => a - b).join(",");
  const part =
    days === "" || days === "0,1,2,3,4,5,6"
      ? "Every day"
      : days === "1,2,3,4,5"
        ? "Weekdays"
        : days === "0,6"
          ? "Weekends"
          : days
              .split(",")
              .map((d) => dayNames[Number(d)] ?? d)
              .join(", ");
  return `${part} at ${clock(s.time)}`;
}

function startOfDay(d: Date): number {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

// "today 8:00" on today's date, else "Tue 8:00", a week ahead too.
export function formatNextRun(ms: number, now: Date = new Date()): string {
  const at = new Date(ms);
  const time = at.toLocaleTimeString(undefined, timeFormat);
  if (startOfDay(at) === startOfDay(now)) return `today ${time}`;
  return `${at.toLocaleDateString(undefined, { weekday: "short" })} ${time}`;
}
