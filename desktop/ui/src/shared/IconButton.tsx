import type { ReactNode } from "react";

// An icon-only button whose text is its accessible name and tooltip.
export function IconButton({ label, onClick, children }: { label: string; onClick: () => void; children: ReactNode }) {
  return (
    <button aria-label={label} title={label} className="rounded-md p-1.5 text-muted hover:bg-hover" onClick={onClick}>
      {children}
    </button>
  );
}
