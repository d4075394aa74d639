// The chat's memory chunks: one pill saying how many earlier messages the
// agent now sees as summaries, opening to the summaries themselves.
import { useState } from "react";
import { Archive } from "lucide-react";
import type { Chunk } from "../api/types";
import { chunkPillText } from "./messages";
import { OpenChevron } from "../shared/OpenChevron";

export function ChunkList({ chunks }: { chunks: Chunk[] }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="flex flex-col items-center gap-2" data-testid="chunks">
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="flex items-center gap-1.5 rounded-full border border-line px-3 py-1 text-[12px] text-muted hover:bg-hover"
      >
        <Archive size={13} />
        {chunkPillText(chunks)}
        <OpenChevron open={open} size={13} />
      </button>
      {open && (
        <div className="flex w-full flex-col gap-2 rounded-xl border border-line bg-panel p-3 text-[13px]">
          <p className="text-muted">
            The agent sees these summaries instead of the messages above, and reopens a chunk when it needs the exact
            details. Nothing is deleted.
          </p>
          {chunks.map((c) => (
            <div key={c.seq} className="rounded-lg border border-line bg-raised p-2.5">
              <div className="flex items-baseline gap-2">
                <span className="font-mono text-[12px] text-faint">#{c.seq}</span>
                <span className="min-w-0 flex-1 truncate font-medium">{c.title}</span>
                <span className="shrink-0 text-[12px] text-faint">{c.messages} messages</span>
              </div>
              <p className="mt-1 whitespace-pre-wrap text-muted">{c.summary}</p>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
