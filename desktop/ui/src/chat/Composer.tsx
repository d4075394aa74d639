// The message input: a text box that grows with its text, images and files
// by picker, paste or drop, the model to pin, and Send or Stop. Sending is
// the chat screen's; a send that fails leaves everything here as it was.
import { useLayoutEffect, useRef, useState } from "react";
import { ArrowUp, FileText, Plus, Square, X } from "lucide-react";
import type { Attachment, ModelRef } from "../api/types";
import { base64Of, imageDataUrl, outgoingText, sortChosen } from "./attachments";
import { ModelPicker } from "../connections/ModelPicker";
import { errorText } from "../shared/errorText";

export interface ComposerProps {
  busy: boolean;
  pinned: ModelRef | null;
  onPin: (model: ModelRef | null) => void;
  onSend: (text: string, images: string[], files: Attachment[]) => Promise<void> | void;
  onStop: () => void;
  autoFocus?: boolean;
  placeholder?: string;
}

// The file's bytes as Base64, or null when it cannot be read.
function readBase64(file: File): Promise<string | null> {
  return new Promise((resolve) => {
    const reader = new FileReader();
    reader.onload = () => resolve(base64Of(String(reader.result ?? "")));
    reader.onerror = () => resolve(null);
    reader.readAsDataURL(file);
  });
}

const maxHeight = 220;

export function Composer({ busy, pinned, onPin, onSend, onStop, autoFocus, placeholder = "Message" }: ComposerProps) {
  const [text, setText] = useState("");
  const [images, setImages] = useState<string[]>([]);
  const [files, setFiles] = useState<Attachment[]>([]);
  // Files refused: stays until the next files are added.
  const [error, setError] = useState<string | null>(null);
  // A send that failed: stays until the next send.
  const [sendError, setSendError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const box = useRef<HTMLTextAreaElement>(null);
  const picker = useRef<HTMLInputElement>(null);

  // The box grows with its text. Typing mostly adds text: the box is then
  // measured as it stands, and only text that got shorter pays for a second
  // layout at the natural height.
  const fitted = useRef({ length: 0, lines: 1 });
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const lines = text.split("\n").length;
    // A paste over a selection can add characters and take lines away.
    const shrank = text.length < fitted.current.length || lines < fitted.current.lines;
    fitted.current = { length: text.length, lines };
    if (shrank) el.style.height = "auto";
    const want = Math.min(el.scrollHeight, maxHeight);
    if (shrank || want > el.clientHeight) el.style.height = `${want}px`;
  }, [text]);

  const outgoing = outgoingText(text, files.length);

  async function submit() {
    if (busy || sending || outgoing === null) return;
    setSending(true);
    setSendError(null);
    try {
      await onSend(outgoing, images, files);
      setText("");
      setImages([]);
      setFiles([]);
    } catch (e) {
      setSendError(errorText(e));
    } finally {
      setSending(false);
    }
  }

  async function add(list: FileList | File[]) {
    const chosen = [...list];
    if (chosen.length === 0) return;
    const sorted = sortChosen(chosen);
    setError(sorted.error);
    const [imgs, attached] = await Promise.all([
      Promise.all(sorted.images.map(readBase64)),
      Promise.all(sorted.files.map(async (f) => ({ name: f.name, data: await readBase64(f) }))),
    ]);
    const newImages = imgs.filter((b): b is string => !!b);
    const newFiles = attached.filter((a): a is Attachment => a.data !== null);
    if (newImages.length) setImages((l) => [...l, ...newImages]);
    if (newFiles.length) setFiles((l) => [...l, ...newFiles]);
  }

  const remove = <T,>(set: (f: (l: T[]) => T[]) => void, i: number) => set((l) => l.filter((_, j) => j !== i));

  return (
    <div className="flex flex-col gap-1.5" data-testid="composer">
      <div
        className="rounded-[26px] border border-line bg-raised p-2 shadow-sm focus-within:border-faint"
        data-testid="composer-box"
        onDragOver={(e) => e.preventDefault()}
        onDrop={(e) => {
          e.preventDefault();
          add(e.dataTransfer.files);
        }}
      >
        {(files.length > 0 || images.length > 0) && (
          <div className="flex flex-wrap gap-2 px-1 pt-1 pb-2">
            {files.map((f, i) => (
              <div key={`f${i}`} className="relative flex h-14 max-w-[220px] items-center gap-2 rounded-xl bg-panel px-3" data-attached={f.name}>
                <FileText size={16} className="shrink-0 text-accent" />
                <span className="truncate text-[13px]">{f.name}</span>
                <button
                  type="button"
                  aria-label={`Remove ${f.name}`}
                  onClick={() => remove(setFiles, i)}
                  className="absolute -top-1.5 -right-1.5 rounded-full bg-text p-0.5 text-bg"
                >
                  <X size={11} />
                </button>
              </div>
            ))}
            {images.map((img, i) => (
              <div key={`i${i}`} className="relative h-14 w-14" data-attached="image">
                <img src={imageDataUrl(img)} alt="" className="h-14 w-14 rounded-xl object-cover" />
                <button
                  type="button"
                  aria-label="Remove image"
                  onClick={() => remove(setImages, i)}
                  className="absolute -top-1.5 -right-1.5 rounded-full bg-text p-0.5 text-bg"
                >
                  <X size={11} />
                </button>
              </div>
            ))}
          </div>
        )}
        <div className="flex items-end gap-1.5">
          <button
            type="button"
            aria-label="Attach files"
            title="Attach images or files"
            onClick={() => picker.current?.click()}
            className="flex h-9 w-9 shrink-0 items-center justify-center rounded-full text-muted hover:bg-hover"
          >
            <Plus size={18} />
          </button>
          <input
            ref={picker}
            type="file"
            multiple
            hidden
            data-testid="file-picker"
            onChange={(e) => {
              const chosen = e.currentTarget.files ? [...e.currentTarget.files] : [];
              e.currentTarget.value = "";
              add(chosen);
            }}
          />
          <textarea
            ref={box}
            rows={1}
            autoFocus={autoFocus}
            value={text}
            placeholder={placeholder}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                submit();
              }
            }}
            onPaste={(e) => {
              if (e.clipboardData.files.length > 0) add(e.clipboardData.files);
            }}
            className="min-h-9 min-w-0 flex-1 resize-none overflow-y-auto bg-transparent px-1 py-1.5 text-[15px] outline-none"
          />
          <ModelPicker value={pinned} onChange={onPin} align="right" />
          {busy ? (
            <button
              type="button"
              aria-label="Stop"
              onClick={onStop}
              className="flex h-9 w-9 shrink-0 items-center justify-center rounded-full bg-text text-bg"
            >
              <Square size={13} fill="currentColor" />
            </button>
          ) : (
            <button
              type="button"
              aria-label="Send"
              disabled={outgoing === null || sending}
              onClick={submit}
              className="flex h-9 w-9 shrink-0 items-center justify-center rounded-full bg-text text-bg disabled:opacity-30"
            >
              <ArrowUp size={17} />
            </button>
          )}
        </div>
      </div>
      {[error, sendError].map(
        (e, i) =>
          e && (
            <p key={i} className="text-center text-[12px] text-bad" role="alert">
              {e}
            </p>
          ),
      )}
      <p className="text-center text-[11px] text-faint">Agents are AI. Replies are generated by AI models and can be wrong.</p>
    </div>
  );
}
