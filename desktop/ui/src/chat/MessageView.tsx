// One message of a conversation. A user message shows its attached files,
// images and text on the right; a reply shows, in order, its reasoning,
// memory work, notices, text and tool calls as they stream, its error, and
// a footer with the route line, copy and re-run.
import { memo } from "react";
import { CircleAlert, Info, LoaderCircle, RotateCcw } from "lucide-react";
import type { Decision, ModelRef } from "../api/types";
import { imageDataUrl } from "./attachments";
import { groupSteps, messageSteps, showsTyping, splitAttachments } from "./messages";
import type { UiMessage } from "./streams";
import { CopyButton } from "./CopyButton";
import { FileChip } from "./FileChip";
import { Markdown } from "./Markdown";
import { ModelPicker } from "../connections/ModelPicker";
import { RouteLine } from "./RouteLine";
import { ThinkingBlock } from "./ThinkingBlock";
import { ToolStepList } from "./ToolStepList";

export interface MessageViewProps {
  msg: UiMessage;
  onApprove: (callId: string, decision: Decision) => void;
  onOpenFile: (path: string) => void;
  onRerun?: (model: ModelRef) => void;
  approveErrors?: Record<string, string>;
}

function UserMessage({ msg, onOpenFile }: Pick<MessageViewProps, "msg" | "onOpenFile">) {
  const { text, files } = splitAttachments(msg.content);
  return (
    <div className="flex flex-col items-end gap-1.5" data-role="user">
      {files.length > 0 && (
        <div className="flex max-w-[78%] flex-wrap justify-end gap-2">
          {files.map((f, i) => (
            <FileChip key={i} path={f} onOpen={onOpenFile} />
          ))}
        </div>
      )}
      {msg.images.length > 0 && (
        <div className="flex flex-wrap justify-end gap-2">
          {msg.images.map((img, i) => (
            <img key={i} src={imageDataUrl(img)} alt="" className="h-32 w-32 rounded-xl object-cover" />
          ))}
        </div>
      )}
      {text !== "" && (
        <div className="max-w-[78%] whitespace-pre-wrap wrap-anywhere rounded-2xl bg-bubble-me px-3.5 py-2 text-[15px] text-bubble-me-ink">
          {text}
        </div>
      )}
    </div>
  );
}

function AssistantMessage({ msg, onApprove, onOpenFile, onRerun, approveErrors }: MessageViewProps) {
  const parts = groupSteps(messageSteps(msg));
  const last = parts.length - 1;
  return (
    <div
      className="group flex flex-col items-start gap-2"
      data-role={msg.role}
      data-streaming={msg.streaming ? "true" : "false"}
    >
      {msg.thinking && <ThinkingBlock text={msg.thinking} active={!!msg.streaming && msg.content === ""} />}
      {msg.memory?.compressing && (
        <div className="flex items-center gap-1.5 text-[13px] text-muted">
          <LoaderCircle size={14} className="animate-spin" />
          Compressing earlier messages into memory chunks…
        </div>
      )}
      {(msg.notices ?? []).map((n, i) => (
        <div key={i} className="flex items-center gap-1.5 text-[13px] text-muted" data-testid="notice">
          <Info size={14} />
          {n}
        </div>
      ))}
      {parts.map((p, i) =>
        p.kind === "text" ? (
          <div key={i} className="max-w-[85%] rounded-2xl bg-bubble px-3.5 py-2 text-[15px]">
            <Markdown text={p.text} caret={!!msg.streaming && i === last} />
          </div>
        ) : (
          <ToolStepList key={i} tools={p.tools} onApprove={onApprove} onOpenFile={onOpenFile} approveErrors={approveErrors} />
        ),
      )}
      {showsTyping(msg) && (
        <div className="rounded-2xl bg-bubble px-3.5 py-3" aria-label="Agent is working">
          <div className="typing">
            <span />
            <span />
            <span />
          </div>
        </div>
      )}
      {msg.error && (
        <div className="flex max-w-[85%] items-start gap-2 rounded-xl bg-bad/10 px-3 py-2 text-bad" role="alert">
          <CircleAlert size={16} className="mt-0.5 shrink-0" />
          <span className="whitespace-pre-wrap">{msg.error}</span>
        </div>
      )}
      {(msg.route || (!msg.streaming && msg.content !== "")) && (
        <div className="flex w-full items-start gap-2">
          <div className="min-w-0 flex-1">{msg.route && <RouteLine msg={msg} />}</div>
          {!msg.streaming && (
            <div className="flex items-center gap-1 opacity-0 transition-opacity group-hover:opacity-100 focus-within:opacity-100">
              <CopyButton text={msg.content} />
              {onRerun && (
                <ModelPicker
                  value={null}
                  onChange={(m) => m && onRerun(m)}
                  pickOnly
                  align="right"
                  label={
                    <span className="flex items-center gap-1">
                      <RotateCcw size={13} />
                      Re-run
                    </span>
                  }
                />
              )}
            </div>
          )}
        </div>
      )}
    </div>
  );
}

export const MessageView = memo(function MessageView(props: MessageViewProps) {
  return props.msg.role === "user" ? <UserMessage msg={props.msg} onOpenFile={props.onOpenFile} /> : <AssistantMessage {...props} />;
});
