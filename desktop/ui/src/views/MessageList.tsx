import { memo } from "react";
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

export function MessageList({ messages }: { messages: UiMessage[] }) {
  return (
    <div className="mx-auto flex w-full max-w-3xl flex-col gap-4 px-4 py-6" data-testid="messages">
      {messages.map((m) => (
        <Message key={m.key} m={m} />
      ))}
    </div>
  );
}
