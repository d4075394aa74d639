// The model's reasoning, folded away under one line.
import { useState } from "react";
import { Brain } from "lucide-react";
import { OpenChevron } from "../shared/OpenChevron";

export function ThinkingBlock({ text, active }: { text: string; active: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="max-w-[85%]" data-testid="thinking">
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="flex items-center gap-1.5 text-[13px] text-muted hover:text-text"
      >
        <Brain size={14} className={active ? "animate-pulse text-accent" : undefined} />
        {active ? "Thinking…" : "Thought process"}
        <OpenChevron open={open} size={13} />
      </button>
      {open && (
        <div className="mt-1.5 whitespace-pre-wrap border-l-2 border-line pl-3 text-[13px] text-muted">{text}</div>
      )}
    </div>
  );
}
