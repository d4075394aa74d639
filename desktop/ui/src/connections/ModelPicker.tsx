// The drop-down that chooses one model of the user's connections, or Auto.
import { memo, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Check, ChevronDown, Search, Sparkles } from "lucide-react";
import type { ModelRef, ModelView } from "../api/types";
import { modelKey } from "../shared/constants";
import { useApp } from "../app/state";
import { useEscape } from "../shared/layers";

function sizeText(params: number): string {
  return params < 10 ? `${params.toFixed(1)}B` : `${Math.round(params)}B`;
}

export function modelSubtitle(m: Pick<ModelView, "locality" | "params_b" | "caps" | "loaded">): string {
  const parts: string[] = [m.locality];
  if (m.params_b) parts.push(sizeText(m.params_b));
  if (m.caps?.vision) parts.push("vision");
  if (m.loaded) parts.push("loaded");
  return parts.join(" · ");
}

export interface ModelPickerProps {
  value: ModelRef | null;
  onChange: (model: ModelRef | null) => void;
  pickOnly?: boolean;
  label?: ReactNode;
  align?: "left" | "right";
  direction?: "up" | "down";
}

function Row({
  title,
  sub,
  subWarn,
  marked,
  onPick,
  icon,
}: {
  title: string;
  sub: string;
  subWarn?: boolean;
  marked: boolean;
  onPick: () => void;
  icon?: ReactNode;
}) {
  return (
    <button
      type="button"
      role="option"
      aria-selected={marked}
      onClick={onPick}
      className="flex w-full items-center gap-2 rounded-lg px-2 py-1.5 text-left hover:bg-hover"
    >
      <span className="min-w-0 flex-1">
        <span className="flex items-center gap-1.5 truncate text-[13px]">
          {icon}
          {title}
        </span>
        <span className={`block truncate text-[11px] ${subWarn ? "text-warn" : "text-faint"}`}>{sub}</span>
      </span>
      {marked && <Check size={14} className="shrink-0 text-accent" />}
    </button>
  );
}

// The composer draws it on every key typed; it redraws only when its own
// props change.
export const ModelPicker = memo(function ModelPicker({
  value,
  onChange,
  pickOnly = false,
  label,
  align = "left",
  direction = "up",
}: ModelPickerProps) {
  const { connections, providerOn, modelOn } = useApp();
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const box = useRef<HTMLDivElement>(null);

  useEscape(open, () => setOpen(false));
  useEffect(() => {
    if (!open) return;
    const press = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", press);
    return () => document.removeEventListener("mousedown", press);
  }, [open]);

  const needle = search.toLowerCase();
  const groups = useMemo(
    () =>
      connections
        .filter((c) => providerOn(c.config.id) && c.status.online)
        .map((c) => ({
          id: c.config.id,
          label: c.label,
          models: c.models.filter((m) => modelOn(m) && (!needle || m.model.toLowerCase().includes(needle))),
        }))
        .filter((g) => g.models.length > 0),
    [connections, providerOn, modelOn, needle],
  );

  const chosenKey = value ? modelKey(value) : null;
  const chosenName = useMemo(() => {
    if (!value) return null;
    for (const c of connections) for (const m of c.models) if (modelKey(m) === chosenKey) return m.display_name;
    return value.model;
  }, [connections, value, chosenKey]);

  const pick = (m: ModelRef | null) => {
    setOpen(false);
    onChange(m);
  };

  return (
    <div ref={box} className="relative inline-block">
      <button
        type="button"
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="flex items-center gap-1.5 rounded-full border border-line px-3 py-1 text-[13px] hover:bg-hover"
      >
        {label ?? (
          <>
            {value === null && <Sparkles size={14} className="text-accent" />}
            <span className="max-w-[12rem] truncate">{value === null ? "Auto" : chosenName}</span>
          </>
        )}
        <ChevronDown size={14} className="text-faint" />
      </button>
      {open && (
        <div
          role="listbox"
          className={`absolute z-20 w-80 rounded-xl border border-line bg-raised p-1.5 shadow-lg ${
            direction === "up" ? "bottom-full mb-1" : "top-full mt-1"
          } ${align === "right" ? "right-0" : "left-0"}`}
        >
          <div className="mb-1 flex items-center gap-2 border-b border-line px-2 pb-1.5">
            <Search size={14} className="text-faint" />
            <input
              autoFocus
              value={search}
              onChange={(e) => setSearch(e.target.value)}
              placeholder="Search models"
              className="min-w-0 flex-1 bg-transparent text-[13px] outline-none"
            />
          </div>
          <div className="max-h-80 overflow-y-auto">
            {!pickOnly && !needle && (
              <Row
                title="Auto"
                icon={<Sparkles size={13} className="text-accent" />}
                sub="Pick the best enabled model for each message"
                marked={value === null}
                onPick={() => pick(null)}
              />
            )}
            {groups.map((g) => (
              <div key={g.id} className="mt-1" data-group={g.id}>
                <div className="px-2 py-1 text-[10px] font-medium uppercase tracking-wide text-faint">{g.label}</div>
                {g.models.map((m) => (
                  <Row
                    key={m.model}
                    title={m.display_name}
                    sub={m.last_error ? `Skipped by Auto: ${m.last_error}` : modelSubtitle(m)}
                    subWarn={!!m.last_error}
                    marked={modelKey(m) === chosenKey}
                    onPick={() => pick({ provider_id: m.provider_id, model: m.model })}
                  />
                ))}
              </div>
            ))}
            {groups.length === 0 && <div className="px-2 py-2 text-[12px] text-faint">No models match.</div>}
          </div>
        </div>
      )}
    </div>
  );
});
