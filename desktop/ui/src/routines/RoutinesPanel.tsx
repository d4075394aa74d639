// An agent's routines: the list with schedule, next run and failures, and
// the inline editor.
import { useCallback, useEffect, useRef, useState } from "react";
import { CircleAlert, Clock, Pause, Pencil, Play, Plus, Trash2 } from "lucide-react";
import type { Agent, Routine, Schedule } from "../api/types";
import { blankRoutine, dayNames, describeSchedule, formatNextRun, repeatMode, type RepeatMode } from "./schedule";
import { useApp } from "../app/state";
import { inlineField, primaryButton } from "../shared/buttons";
import { ErrorLine } from "../shared/ErrorLine";
import { errorText } from "../shared/errorText";

const pollMs = 30000;
const reloadAfterRunMs = 1500;
// How many reloads a run is followed for (three minutes).
const followRuns = 120;

export function RoutinesPanel({ agent, onOpenChat }: { agent: Pick<Agent, "id" | "name">; onOpenChat: (chatId: string) => void }) {
  const { api, refreshChats } = useApp();
  const [routines, setRoutines] = useState<Routine[]>([]);
  const [editing, setEditing] = useState<Routine | null>(null);

  const load = useCallback(
    () =>
      api.routines(agent.id).then(
        (list) => {
          setRoutines(list ?? []);
          return list ?? [];
        },
        () => {
          setRoutines([]);
          return [] as Routine[];
        },
      ),
    [api, agent.id],
  );
  // A run started here is followed until it has stored its outcome; the chat
  // list is then reloaded, and the open conversation shows the stored reply.
  const following = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    load();
    const timer = setInterval(load, pollMs);
    return () => {
      clearInterval(timer);
      if (following.current) clearTimeout(following.current);
      following.current = null;
    };
  }, [load]);
  const follow = (r: Routine, left: number) => {
    following.current = setTimeout(async () => {
      following.current = null;
      const now = (await load()).find((x) => x.id === r.id);
      if (!now || now.last_run !== r.last_run || now.last_status !== r.last_status) refreshChats().catch(() => {});
      else if (left > 1) follow(r, left - 1);
    }, reloadAfterRunMs);
  };

  const save = async (r: Routine) => {
    await api.saveRoutine(r);
    setEditing(null);
    await load();
  };

  // Pausing another routine leaves the one under edit open with its changes.
  const togglePause = async (r: Routine) => {
    try {
      await api.saveRoutine({ ...r, enabled: !r.enabled });
    } catch {
      return;
    }
    setEditing((e) => (e && e.id === r.id ? null : e));
    await load();
  };

  const runNow = async (r: Routine) => {
    let chatId: string;
    try {
      chatId = await api.runRoutine(r.id);
      await refreshChats();
    } catch {
      return;
    }
    onOpenChat(chatId);
    if (following.current) clearTimeout(following.current);
    follow(r, followRuns);
  };

  const remove = async (r: Routine) => {
    if (!window.confirm(`Delete the routine “${r.name}”?`)) return;
    try {
      await api.deleteRoutine(r.id);
    } catch {
      return;
    }
    await load();
  };

  const icon = "rounded p-1 text-faint hover:bg-hover hover:text-text";
  return (
    <section className="flex flex-col gap-2" aria-label="Routines">
      <div className="flex items-center">
        <h3 className="flex-1 text-[13px] font-medium text-muted">Routines</h3>
        {!editing && (
          <button aria-label="New routine" title="New routine" className={icon} onClick={() => setEditing(blankRoutine(agent.id))}>
            <Plus size={15} />
          </button>
        )}
      </div>
      {editing && <RoutineEditor key={editing.id || "\u0000new"} initial={editing} onSave={save} onCancel={() => setEditing(null)} />}
      {!editing && routines.length === 0 && (
        <p className="text-[13px] text-faint">
          Give {agent.name} a recurring task, like a morning briefing or a weekly report. Each run is posted to its own
          conversation.
        </p>
      )}
      {routines.map((r) => (
        <div key={r.id} className="group flex items-start gap-2 rounded-lg px-1 py-1 hover:bg-hover/60" data-routine={r.id}>
          <span className="mt-0.5">{r.enabled ? <Clock size={16} className="text-ok" /> : <Pause size={16} className="text-faint" />}</span>
          <button className="min-w-0 flex-1 text-left" onClick={() => r.chat_id && onOpenChat(r.chat_id)}>
            <span className="block truncate text-[14px]">{r.name}</span>
            <span className="block truncate text-[12px] text-faint" data-testid="routine-when">
              {describeSchedule(r.schedule)}
              {r.next_run !== null ? ` · next ${formatNextRun(r.next_run)}` : r.enabled ? "" : " · Paused"}
            </span>
            {r.last_status && r.last_status !== "ok" && (
              <span className="flex items-center gap-1 text-[11px] text-bad" title={r.last_status}>
                <CircleAlert size={11} /> Last run failed
              </span>
            )}
          </button>
          <span className="hidden shrink-0 items-center group-hover:flex group-focus-within:flex">
            <button aria-label="Run now" title="Run now" className={icon} onClick={() => runNow(r)}>
              <Play size={13} />
            </button>
            <button
              aria-label={r.enabled ? "Pause" : "Resume"}
              title={r.enabled ? "Pause" : "Resume"}
              className={icon}
              onClick={() => togglePause(r)}
            >
              {r.enabled ? <Pause size={13} /> : <Clock size={13} />}
            </button>
            <button aria-label="Edit" title="Edit" className={icon} onClick={() => setEditing(r)}>
              <Pencil size={13} />
            </button>
            <button aria-label="Delete" title="Delete" className={`${icon} hover:text-bad`} onClick={() => remove(r)}>
              <Trash2 size={13} />
            </button>
          </span>
        </div>
      ))}
    </section>
  );
}

function scheduleFor(mode: RepeatMode, current: Schedule): Schedule {
  if (mode === "interval") return { kind: "interval", minutes: 60 };
  const time = current.kind === "daily" ? current.time : "08:00";
  return { kind: "daily", time, days: mode === "daily" ? [] : mode === "weekdays" ? [1, 2, 3, 4, 5] : [1] };
}

export function RoutineEditor({
  initial,
  onSave,
  onCancel,
}: {
  initial: Routine;
  onSave: (routine: Routine) => Promise<void>;
  onCancel: () => void;
}) {
  const [work, setWork] = useState<Routine>(initial);
  const [error, setError] = useState<string | null>(null);
  const s = work.schedule;
  const mode = repeatMode(s);

  const toggleDay = (d: number) => {
    if (s.kind !== "daily") return;
    const days = s.days ?? [];
    const next = days.includes(d) ? days.filter((x) => x !== d) : [...days, d].sort((a, b) => a - b);
    setWork({ ...work, schedule: { ...s, days: next.length ? next : [d] } });
  };

  const submit = () =>
    onSave(work).then(
      () => {},
      (e) => setError(errorText(e)),
    );

  const disabled = !work.name.trim() || !work.prompt.trim();
  return (
    <div className="flex flex-col gap-2 rounded-xl border border-line p-3" role="group" aria-label="Routine editor">
      <input
        autoFocus
        className="input"
        value={work.name}
        onChange={(e) => setWork({ ...work, name: e.target.value })}
        placeholder="Name, e.g. Morning briefing"
      />
      <textarea
        className="input min-h-20 resize-y text-[13px]"
        value={work.prompt}
        onChange={(e) => setWork({ ...work, prompt: e.target.value })}
        placeholder="What should the agent do each time? e.g. Summarise yesterday's industry news in 5 bullets."
      />
      <div className="flex items-center gap-2 text-[13px]">
        <select
          className={inlineField}
          aria-label="Repeat"
          value={mode}
          onChange={(e) => setWork({ ...work, schedule: scheduleFor(e.target.value as RepeatMode, s) })}
        >
          <option value="daily">Every day</option>
          <option value="weekdays">Weekdays</option>
          <option value="custom">On days…</option>
          <option value="interval">Every few hours</option>
        </select>
        {s.kind === "daily" ? (
          <input
            type="time"
            className={inlineField}
            aria-label="Time"
            value={s.time}
            onChange={(e) => setWork({ ...work, schedule: { ...s, time: e.target.value } })}
          />
        ) : (
          <>
            every
            <input
              type="number"
              min={1}
              max={24}
              className={`${inlineField} w-20`}
              aria-label="Hours"
              value={Math.max(1, Math.round(s.minutes / 60))}
              onChange={(e) => {
                const n = Number.parseInt(e.target.value, 10);
                setWork({ ...work, schedule: { kind: "interval", minutes: 60 * Math.max(1, Number.isFinite(n) ? n : 1) } });
              }}
            />
            hours
          </>
        )}
      </div>
      {mode === "custom" && s.kind === "daily" && (
        <div className="grid grid-cols-7 gap-1">
          {dayNames.map((name, d) => {
            const on = (s.days ?? []).includes(d);
            return (
              <button
                key={name}
                aria-pressed={on}
                onClick={() => toggleDay(d)}
                className={`rounded-md py-1 text-[12px] ${on ? "bg-text text-bg" : "bg-hover text-muted"}`}
              >
                {name}
              </button>
            );
          })}
        </div>
      )}
      <ErrorLine text={error} />
      <div className="flex justify-end gap-2">
        <button className="rounded-lg px-3 py-1.5 text-[13px] hover:bg-hover" onClick={onCancel}>
          Cancel
        </button>
        <button className={primaryButton} disabled={disabled} onClick={submit}>
          {work.id ? "Save" : "Add routine"}
        </button>
      </div>
      <p className="text-[11px] text-faint">
        Routines run while the app is open. Actions that need approval are skipped in unattended runs unless you've chosen
        “Always allow”.
      </p>
    </div>
  );
}
