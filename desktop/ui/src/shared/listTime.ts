// The short time label of the lists: the time today, "Yesterday", a weekday
// within the week around today, else a short date.
const dayMs = 86400000;

// Calendar days in local time from the timestamp's date to today's date
// (negative for a later date). Rounding absorbs the hour a daylight-saving
// change adds to or takes from a day.
export function calendarDaysAgo(ms: number, now: number = Date.now()): number {
  const then = new Date(ms);
  const today = new Date(now);
  const a = new Date(then.getFullYear(), then.getMonth(), then.getDate()).getTime();
  const b = new Date(today.getFullYear(), today.getMonth(), today.getDate()).getTime();
  return Math.round((b - a) / dayMs);
}

export function formatListTime(ms: number, now: number = Date.now()): string {
  const d = calendarDaysAgo(ms, now);
  const date = new Date(ms);
  if (d === 0) return date.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });
  if (d === 1) return "Yesterday";
  if (d < 7) return date.toLocaleDateString(undefined, { weekday: "long" });
  return date.toLocaleDateString();
}
