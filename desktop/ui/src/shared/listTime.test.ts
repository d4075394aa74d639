// A zone with daylight-saving changes, so that a day of 23 or 25 hours lies
// between some of the cases below.
process.env.TZ = "Europe/Berlin";

import { describe, expect, it } from "vitest";
import { calendarDaysAgo, formatListTime } from "./listTime";

const at = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m - 1, d, h, min).getTime();
const weekday = (ms: number) => new Date(ms).toLocaleDateString(undefined, { weekday: "long" });

describe("formatListTime", () => {
  it("counts calendar days in local time across daylight-saving changes", () => {
    const cases: [string, number, number, number][] = [
      // Spring forward: under 24 real hours, still the previous day.
      ["short day", at(2026, 3, 29, 0, 10), at(2026, 3, 30, 0, 5), 1],
      // Fall back: over 25 real hours, two calendar days.
      ["long day", at(2026, 10, 24, 23, 50), at(2026, 10, 26, 0, 10), 2],
      ["same day", at(2026, 5, 4, 0, 1), at(2026, 5, 4, 23, 59), 0],
      ["three days ahead", at(2026, 5, 7), at(2026, 5, 4), -3],
    ];
    for (const [name, then, now, days] of cases) expect(calendarDaysAgo(then, now), name).toBe(days);
  });

  it("labels today, yesterday, the week around today and older dates", () => {
    const now = at(2026, 5, 14, 15, 30);
    const today = at(2026, 5, 14, 9, 5);
    expect(formatListTime(today, now)).toBe(new Date(today).toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" }));
    expect(formatListTime(at(2026, 5, 13, 23, 59), now)).toBe("Yesterday");
    expect(formatListTime(at(2026, 3, 29, 0, 10), at(2026, 3, 30, 0, 5))).toBe("Yesterday");
    for (const ms of [at(2026, 5, 12), at(2026, 5, 8), at(2026, 5, 17)]) expect(formatListTime(ms, now)).toBe(weekday(ms));
    const old = at(2026, 5, 7, 18);
    expect(formatListTime(old, now)).toBe(new Date(old).toLocaleDateString());
  });
});
