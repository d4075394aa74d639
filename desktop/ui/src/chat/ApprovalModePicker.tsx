// The conversation header's control for the chat's own tool-approval mode.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Check, ChevronDown } from "lucide-react";
import type { ApprovalMode } from "../api/types";
import { approvalModes } from "../shared/constants";
import { ApprovalModeIcon } from "../plugins/ToolSettings";
import { useEscape } from "../shared/layers";

export interface ApprovalModePickerProps {
  value: ApprovalMode | null;
  fallback: ApprovalMode;
  onChange: (mode: ApprovalMode | null) => void;
}

function modeOf(key: ApprovalMode) {
  return approvalModes.find((m) => m.key === key) ?? approvalModes[1];
}

export function ApprovalModePicker({ value, fallback, onChange }: ApprovalModePickerProps) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const effective = modeOf(value ?? fallback);

  useEscape(open, () => setOpen(false));
  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);

  const choose = (mode: ApprovalMode | null) => {
    setOpen(false);
    onChange(mode);
  };
  const option = (key: string, selected: boolean, title: ReactNode, sub: string, mode: ApprovalMode | null) => (
    <button
      key={key}
      role="menuitemradio"
      aria-checked={selected}
      data-mode={mode ?? "default"}
      className="flex w-full items-start gap-2 rounded-lg px-2.5 py-2 text-left hover:bg-hover"
      onClick={() => choose(mode)}
    >
      <span className="min-w-0 flex-1">
        <span className="flex items-center gap-1 text-sm font-medium">{title}</span>
        <span className="block text-xs text-muted">{sub}</span>
      </span>
      {selected && <Check size={14} className="mt-0.5 shrink-0 text-accent" />}
    </button>
  );

  return (
    <div className="relative" ref={root}>
      <button
        title="Tool approvals for this conversation"
        aria-haspopup="menu"
        aria-expanded={open}
        className={`flex items-center gap-1.5 rounded-full border border-line px-2.5 py-1 text-sm hover:bg-hover ${effective.key === "auto" ? "text-warn" : "text-muted"}`}
        onClick={() => setOpen((o) => !o)}
      >
        <ApprovalModeIcon mode={effective.key} />
        <span className="hidden sm:inline">{effective.short}</span>
        <ChevronDown size={13} />
      </button>
      {open && (
        <div className="absolute right-0 top-full z-20 mt-1 w-80 rounded-xl border border-line bg-raised p-1.5 shadow-lg" role="menu">
          <div className="px-2.5 py-1.5 text-[11px] uppercase tracking-wide text-faint">Tool approvals in this conversation</div>
          {option("default", value === null, `Default · ${modeOf(fallback).label}`, "Follows Tools → Approvals", null)}
          <div className="my-1 border-t border-line" />
          {approvalModes.map((m) =>
            option(
              m.key,
              value === m.key,
              <>
                <ApprovalModeIcon mode={m.key} size={13} />
                {" "}
                {m.label}
              </>,
              m.description,
              m.key,
            ),
          )}
        </div>
      )}
    </div>
  );
}
