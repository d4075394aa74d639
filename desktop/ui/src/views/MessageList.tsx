import { memo, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { UiMessage } from "../streams";
import { Markdown } from "./Markdown";

// A plain rendering of a chat's messages, until the message view of a later
// build replaces it.
const Message = memo(function Message({ m }: { m: UiMessage }) {
  if (m.role === "user") {
    return (
      <div className="flex justify-end" data-role="user">
        <div className="max-w-[80%] whitespace-pre-wrap rounded-2xl bg-bubble-me px-3.5 py-2 text-bubble-me-ink">
          {m.content}
        </div>
      </div>
    );
  }
  const steps = m.steps ?? (m.content ? [{ kind: "text" as const, text: m.content }] : []);
  const last = steps.length - 1;
  return (
    <div className="flex flex-col gap-2" data-role={m.role} data-streaming={m.streaming ? "true" : "false"}>
      {m.streaming && steps.length === 0 && (
        <div className="typing flex gap-1 rounded-2xl bg-bubble px-3 py-2.5 self-start" aria-label="Agent is working">
          <span />
          <span />
          <span />
        </div>
      )}
      {steps.map((s, i) =>
        s.kind === "text" ? (
          <Markdown key={i} text={s.text} caret={m.streaming && i === last} />
        ) : (
          <div key={i} className="rounded-lg border border-line bg-raised px-3 py-1.5 text-muted" data-tool={s.call.name}>
            {s.call.name} · {s.status}
          </div>
        ),
      )}
      {m.error && (
        <div className="rounded-lg border border-bad/40 bg-bad/10 px-3 py-2 text-bad" role="alert">
          {m.error}
        </div>
      )}
    </div>
  );
});

// A long chat opens on its newest messages; older ones are rendered a page at
// a time as the reader scrolls up to them, so opening a chat of a thousand
// messages costs what a screenful does.
const pageSize = 20;

export function MessageList({ messages }: { messages: UiMessage[] }) {
  const [shown, setShown] = useState(pageSize);
  const top = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  // The distance from the bottom before older messages were added, kept so
  // the reader's place does not jump.
  const anchor = useRef<number | null>(null);
  const hidden = Math.max(0, messages.length - shown);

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
    <div ref={list} className="mx-auto flex w-full max-w-3xl flex-col gap-4 px-4 py-6" data-testid="messages" data-hidden={hidden}>
      {hidden > 0 && <div ref={top} className="h-px" aria-hidden />}
      {messages.slice(hidden).map((m) => (
        <Message key={m.key} m={m} />
      ))}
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
