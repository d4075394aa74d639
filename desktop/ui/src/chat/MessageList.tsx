import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { Chunk, Decision, ModelRef } from "../api/types";
import { chunkAnchorId, isStored, needsTimeLabel, rerunIndex, timeLabel } from "./messages";
import type { UiMessage } from "./streams";
import { ChunkList } from "./ChunkList";
import { MessageView } from "./MessageView";

export interface MessageListProps {
  messages: UiMessage[];
  busy: boolean;
  chunks: Chunk[];
  onApprove: (callId: string, decision: Decision) => void;
  onOpenFile: (path: string) => void;
  onRerun: (model: ModelRef) => void;
  approveErrors: Record<string, string>;
}

// A long chat opens on its newest messages; older ones are rendered a page at
// a time as the reader scrolls up to them, so opening a chat of a thousand
// messages costs what a screenful does.
const pageSize = 20;

export function MessageList({ messages, busy, chunks, onApprove, onOpenFile, onRerun, approveErrors }: MessageListProps) {
  const [shown, setShown] = useState(pageSize);
  const top = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  // The distance from the bottom before older messages were added, kept so
  // the reader's place does not jump.
  const anchor = useRef<number | null>(null);
  const hidden = Math.max(0, messages.length - shown);
  const rerun = rerunIndex(messages, busy);
  const chunkAnchor = chunkAnchorId(chunks);

  useEffect(() => {
    const el = top.current;
    if (!el || hidden === 0) return;
    const io = new IntersectionObserver((entries) => {
      if (!entries.some((e) => e.isIntersecting)) return;
      const scroller = scrollParent(list.current);
      if (scroller) anchor.current = scroller.scrollHeight - scroller.scrollTop;
      setShown((n) => n + pageSize);
    });
    io.observe(el);
    return () => io.disconnect();
  }, [hidden]);

  useLayoutEffect(() => {
    const scroller = scrollParent(list.current);
    if (scroller && anchor.current !== null) scroller.scrollTop = scroller.scrollHeight - anchor.current;
    anchor.current = null;
  }, [shown]);

  return (
    <div ref={list} className="mx-auto flex w-full max-w-[720px] flex-col gap-4 px-4 py-6" data-testid="messages" data-hidden={hidden}>
      {hidden > 0 && <div ref={top} className="h-px" aria-hidden />}
      {messages.slice(hidden).map((m, j) => {
        const i = hidden + j;
        return (
          <div key={m.key} className="flex flex-col gap-4">
            {needsTimeLabel(messages, i) && (
              <div className="text-center text-[11px] text-faint" data-testid="time-label">
                {timeLabel(m.createdAt)}
              </div>
            )}
            <MessageView
              msg={m}
              onApprove={onApprove}
              onOpenFile={onOpenFile}
              onRerun={i === rerun ? onRerun : undefined}
              approveErrors={approveErrors}
            />
            {isStored(m, chunkAnchor) && <ChunkList chunks={chunks} />}
          </div>
        );
      })}
    </div>
  );
}

function scrollParent(el: HTMLElement | null): HTMLElement | null {
  for (let p = el?.parentElement ?? null; p; p = p.parentElement) {
    const o = getComputedStyle(p).overflowY;
    if (o === "auto" || o === "scroll") return p;
  }
  return null;
}
