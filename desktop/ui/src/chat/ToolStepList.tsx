// One box per run of consecutive tool calls, and the files they wrote.
import type { Decision } from "../api/types";
import { producedFiles, type ToolStep } from "./toolSteps";
import { FileChip } from "./FileChip";
import { ToolStepRow } from "./ToolStepRow";

export interface ToolStepListProps {
  tools: ToolStep[];
  onApprove?: (callId: string, decision: Decision) => void;
  onOpenFile?: (path: string) => void;
  approveErrors?: Record<string, string>;
}

export function ToolStepList({ tools, onApprove, onOpenFile, approveErrors }: ToolStepListProps) {
  const files = producedFiles(tools);
  return (
    <div className="flex max-w-[85%] flex-col gap-2">
      <div className="overflow-hidden rounded-xl border border-line" data-testid="tool-steps">
        {tools.map((t, i) => (
          <ToolStepRow key={t.call.id} t={t} first={i === 0} onApprove={onApprove} approveError={approveErrors?.[t.call.id]} />
        ))}
      </div>
      {files.length > 0 && (
        <div className="flex flex-wrap gap-2">
          {files.map((p) => (
            <FileChip key={p} path={p} onOpen={onOpenFile} />
          ))}
        </div>
      )}
    </div>
  );
}
