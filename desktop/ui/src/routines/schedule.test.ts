import { describe, expect, it } from "vitest";
import type { Schedule } from "../api/types";
import { describeSchedule, formatNextRun, repeatMode } from "./schedule";

const at = (time: string) => new Date(2000, 0, 1, ...(time.split(":").map(Number) as [number, number])).toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });

describe("describeSchedule", () => {
  it.each<[Schedule, string]>([
    [{ kind: "interval", minutes: 60 }, "Every hour"],
    [{ kind: "interval", minutes: 120 }, "Every 2 hours"],
    [{ kind: "interval", minutes: 90 }, "Every 90 minutes"],
    [{ kind: "interval", minutes: 30 }, "Every 30 minutes"],
    [{ kind: "daily", time: "08:00", days: [] }, `Every day at ${at("8:00")}`],
    [{ kind: "daily", time: "08:00", days: [0, 1, 2, 3, 4, 5, 6] }, `Every day at ${at("8:00")}`],
    [{ kind: "daily", time: "17:30", days: [5, 4, 3, 2, 1] }, `Weekdays at ${at("17:30")}`],
    [{ kind: "daily", time: "09:05", days: [6, 0] }, `Weekends at ${at("9:05")}`],
    [{ kind: "daily", time: "09:00", days: [5, 1, 3, 3] }, `Mon, Wed, Fri at ${at("9:00")}`],
    [{ kind: "daily", time: "", days: [] }, `Every day at ${at("0:00")}`],
    [{ kind: "daily", time: "7:xx" }, `Every day at ${at("7:00")}`],
  ])("%j reads %j", (s, text) => expect(describeSchedule(s)).toBe(text));
});

describe("repeatMode", () => {
  it.each<[Schedule, string]>([
    [{ kind: "interval", minutes: 150 }, "interval"],
    [{ kind: "daily", time: "08:00", days: [] }, "daily"],
    [{ kind: "daily", time: "08:00", days: [1, 2, 3, 4, 5] }, "weekdays"],
    // Stored in another order, or all seven: chosen day by day.
    [{ kind: "daily", time: "08:00", days: [5, 4, 3, 2, 1] }, "custom"],
    [{ kind: "daily", time: "08:00", days: [0, 1, 2, 3, 4, 5, 6] }, "custom"],
  ])("%j is %s", (s, mode) => expect(repeatMode(s)).toBe(mode));
});

describe("formatNextRun", () => {
  const now = new Date(2026, 11, 14, 9, 0); // a Monday
  const time = (d: Date) => d.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });
  it("says today on today's date, else the short weekday, a week ahead on today's weekday too", () => {
    const later = new Date(2026, 11, 14, 18, 30);
    expect(formatNextRun(later.getTime(), now)).toBe(`today ${time(later)}`);
    const tomorrow = new Date(2026, 11, 15, 8, 0);
    expect(formatNextRun(tomorrow.getTime(), now)).toBe(
      `${tomorrow.toLocaleDateString(undefined, { weekday: "short" })} ${time(tomorrow)}`,
    );
    const nextWeek = new Date(2026, 11, 21, 8, 0);
    expect(formatNextRun(nextWeek.getTime(), now)).toBe(`${nextWeek.toLocaleDateString(undefined, { weekday: "short" })} ${time(nextWeek)}`);
    const inThreeWeeks = new Date(2027, 0, 6, 8, 0);
    expect(formatNextRun(inThreeWeeks.getTime(), now)).toBe(
      `${inThreeWeeks.toLocaleDateString(undefined, { weekday: "short" })} ${time(inThreeWeeks)}`,
    );
  });
});
