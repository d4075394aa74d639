// One tool call of a reply: its sentence and status, its input and output
// on request, and while it waits for the user the approval buttons. A
// command waiting for approval is shown whole: what is approved is seen.
import { useState, type ComponentType } from "react";
import {
  Archive,
  CalendarClock,
  Check,
  FilePen,
  FileSpreadsheet,
  FileText,
  FileType,
  FolderTree,
  Globe,
  LoaderCircle,
  Plug,
  Presentation,
  Search,
  ShieldQuestionMark,
  SquareTerminal,
  X,
} from "lucide-react";
import type { Decision } from "../api/types";
import { OpenChevron } from "../shared/OpenChevron";
import { alwaysAllowLabel, describeToolStep, textArg, type ToolIcon, type ToolStep } from "./toolSteps";

const icons: Record<ToolIcon, ComponentType<{ size?: number; className?: string }>> = {
  "file-text": FileText,
  "folder-tree": FolderTree,
  "file-pen": FilePen,
  search: Search,
  "square-terminal": SquareTerminal,
  globe: Globe,
  "calendar-clock": CalendarClock,
  "file-spreadsheet": FileSpreadsheet,
  "file-type": FileType,
  presentation: Presentation,
  archive: Archive,
  plug: Plug,
};

// The three answers to a waiting call: solid, outlined and plain.
const answers = (tool: string): [Decision, string, string][] => [
  ["allow", "Allow", "bg-text font-medium text-bg"],
  ["always", alwaysAllowLabel(tool), "border border-line hover:bg-hover"],
  ["deny", "Deny", "text-muted hover:bg-hover"],
];

export interface ToolStepRowProps {
  t: ToolStep;
  first: boolean;
  onApprove?: (callId: string, decision: Decision) => void;
  // The text of an answer the back end refused; the buttons are back.
  approveError?: string;
}

export function ToolStepRow({ t, first, onApprove, approveError }: ToolStepRowProps) {
  const [open, setOpen] = useState(false);
  const waiting = t.status === "approval";
  const description = describeToolStep(t);
  const Icon = waiting ? ShieldQuestionMark : icons[description.icon];
  const iconColour = waiting ? "text-warn" : t.is_error && !t.denied ? "text-bad" : "text-faint";
  const command = t.call.name === "run_command" ? textArg(t.call.input, "command") : "";
  return (
    <div
      className={`${first ? "" : "border-t border-line"} ${waiting ? "bg-warn/10" : ""}`}
      data-tool={t.call.name}
      data-status={t.status}
    >
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="flex w-full items-center gap-2 px-3 py-2 text-left text-[13px] hover:bg-hover/50"
      >
        <Icon size={15} className={`shrink-0 ${iconColour}`} />
        <span className="min-w-0 flex-1 truncate" data-testid="tool-sentence">
          {waiting && "Wants to "}
          {description.pieces.map((p, i) =>
            p.code ? (
              <code key={i} className="rounded bg-hover px-1 py-px font-mono text-[12px]">
                {p.text}
              </code>
            ) : (
              <span key={i} className={p.muted ? "text-muted" : undefined}>
                {p.text}
              </span>
            ),
          )}
        </span>
        {t.status === "running" && <LoaderCircle size={14} className="shrink-0 animate-spin text-accent" aria-label="Running" />}
        {t.status === "done" &&
          (t.denied ? (
            <span className="shrink-0 text-[12px] text-faint">Declined</span>
          ) : t.is_error ? (
            <X size={14} className="shrink-0 text-bad" aria-label="Failed" />
          ) : (
            <Check size={14} className="shrink-0 text-ok" aria-label="Done" />
          ))}
        <OpenChevron open={open} size={14} className="shrink-0 text-faint" />
      </button>
      {waiting && command !== "" && (
        <pre
          className="mx-3 mb-2 max-h-40 overflow-auto whitespace-pre-wrap break-all rounded-lg border border-line bg-raised p-2 font-mono text-[12px]"
          aria-label="Command to approve"
        >
          {command}
        </pre>
      )}
      {waiting && onApprove && (
        <div className="flex flex-wrap items-center gap-2 px-3 pb-2.5">
          {answers(t.call.name).map(([decision, label, look]) => (
            <button key={decision} type="button" className={`rounded-lg px-3 py-1 text-[12px] ${look}`} onClick={() => onApprove(t.call.id, decision)}>
              {label}
            </button>
          ))}
          {approveError && (
            <span className="text-[12px] text-bad" role="alert">
              {approveError}
            </span>
          )}
        </div>
      )}
      {!waiting && approveError && (
        <p className="px-3 pb-2 text-[12px] text-bad" role="alert">
          {approveError}
        </p>
      )}
      {open && (
        <div className="flex flex-col gap-2 px-3 pb-3">
          <pre className="max-h-40 overflow-auto rounded-lg bg-panel p-2 font-mono text-[12px]">
            {JSON.stringify(t.call.input, null, 2)}
          </pre>
          {t.output !== undefined && (
            <pre
              className={`max-h-72 overflow-auto whitespace-pre-wrap rounded-lg bg-panel p-2 font-mono text-[12px] ${
                t.is_error ? "text-bad" : "text-text"
              }`}
            >
              {t.output === "" ? "(no output)" : t.output}
            </pre>
          )}
        </div>
      )}
    </div>
  );
}
