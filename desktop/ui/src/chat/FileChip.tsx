// The chip of a workspace file a user attached or a tool wrote: a badge of
// its extension, its name and path; a click opens it (inside the desktop
// window) or downloads it.
import { Download, ExternalLink } from "lucide-react";
import { hasIpcBridge } from "../api";
import { fileChipParts } from "./toolSteps";

export function FileChip({ path, onOpen }: { path: string; onOpen?: (path: string) => void }) {
  const { name, badge, colour } = fileChipParts(path);
  const action = hasIpcBridge ? "Open" : "Download";
  return (
    <button
      type="button"
      disabled={!onOpen}
      title={onOpen ? `${action} ${path}` : path}
      onClick={() => onOpen?.(path)}
      className="flex max-w-[300px] items-center gap-2 rounded-xl border border-line bg-raised px-2.5 py-1.5 text-left enabled:hover:bg-hover"
      data-file-chip={path}
    >
      <span
        className={`flex h-7 w-7 shrink-0 items-center justify-center rounded-md font-mono text-[9px] font-semibold ${
          colour ? "text-white" : "bg-accent/15 text-accent"
        }`}
        style={colour ? { background: colour } : undefined}
      >
        {badge}
      </span>
      <span className="min-w-0 flex-1">
        <span className="block truncate text-[13px] font-medium">{name}</span>
        <span className="block truncate text-[11px] text-faint">{path}</span>
      </span>
      {onOpen &&
        (hasIpcBridge ? (
          <ExternalLink size={14} className="shrink-0 text-faint" />
        ) : (
          <Download size={14} className="shrink-0 text-faint" />
        ))}
    </button>
  );
}
