// The tools page's settings: default approval mode, conversation memory and
// web search.
import { useEffect, useState, type ReactNode } from "react";
import { Archive, Check, CircleAlert, Globe, ShieldAlert, ShieldCheck, ShieldOff, Sparkles } from "lucide-react";
import type { ApprovalMode, SearchProvider } from "../api/types";
import { approvalModes } from "../shared/constants";
import { useApp } from "../app/state";
import { ModelPicker } from "../connections/ModelPicker";

// The icon of an approval mode, here and in a conversation's approval picker.
export function ApprovalModeIcon({ mode, size = 15 }: { mode: ApprovalMode; size?: number }) {
  if (mode === "auto") return <ShieldOff size={size} className="text-warn" aria-hidden="true" />;
  if (mode === "ask_critical") return <ShieldAlert size={size} aria-hidden="true" />;
  return <ShieldCheck size={size} aria-hidden="true" />;
}

function Heading({ icon, title, text }: { icon: ReactNode; title: string; text: string }) {
  return (
    <div>
      <h2 className="flex items-center gap-2 text-[15px] font-semibold">
        {icon}
        {title}
      </h2>
      <p className="mt-1 max-w-[36rem] text-[12px] text-muted">{text}</p>
    </div>
  );
}

export function ApprovalsSection() {
  // A refused save is shown and rolled back by the root.
  const { settings, saveSettings: save } = useApp();
  if (!settings) return null;
  const current = settings.approval_mode ?? "ask_changes";
  return (
    <section className="flex flex-col gap-3" aria-label="Approvals">
      <Heading
        icon={<ShieldCheck size={16} />}
        title="Approvals"
        text="The default for every conversation. Change it for one conversation from the shield in its header. “Always allow” on a prompt still lets one agent skip asking for one tool."
      />
      <div className="grid gap-2 sm:grid-cols-2">
        {approvalModes.map((m) => {
          const chosen = m.key === current;
          return (
            <button
              key={m.key}
              aria-pressed={chosen}
              onClick={() => save({ ...settings, approval_mode: m.key }).catch(() => {})}
              className={`flex items-start gap-2.5 rounded-xl border p-3 text-left ${
                chosen ? "border-accent bg-accent/5" : "border-line hover:bg-hover"
              }`}
            >
              <span className="mt-0.5">
                <ApprovalModeIcon mode={m.key} />
              </span>
              <span className="flex-1">
                <span className="block text-[13px] font-medium">{m.label}</span>
                <span className="block text-[12px] text-faint">{m.description}</span>
              </span>
              {chosen && <Check size={15} className="text-accent" />}
            </button>
          );
        })}
      </div>
      {current === "auto" && (
        <p className="flex items-center gap-2 text-[12px] text-warn" role="note">
          <CircleAlert size={14} />
          Agents with the Terminal tool can then run any command on this computer without asking, including in scheduled
          routines.
        </p>
      )}
    </section>
  );
}

export const compressionChoices = [
  { label: "Never", value: 0 },
  { label: "~8k tokens", value: 8000 },
  { label: "~20k tokens", value: 20000 },
  { label: "~32k tokens", value: 32000 },
  { label: "~64k tokens", value: 64000 },
];

export function MemorySection() {
  // A refused save is shown and rolled back by the root.
  const { settings, saveSettings: save } = useApp();
  if (!settings) return null;
  const after = settings.compress_after_tokens ?? 20000;
  const model = settings.compression_model ?? null;
  return (
    <section className="flex flex-col gap-3" aria-label="Memory">
      <Heading
        icon={<Archive size={16} />}
        title="Memory"
        text="When a conversation gets long, its older messages are grouped into chunks and each chunk is summarised. The agent sees the summaries plus the recent messages, and can reopen any chunk to read it in full. Nothing is deleted."
      />
      <div className="flex flex-wrap items-center gap-2">
        <span className="mr-2 text-[13px]">Compress after</span>
        {compressionChoices.map((c) => (
          <button
            key={c.value}
            aria-pressed={c.value === after}
            onClick={() => save({ ...settings, compress_after_tokens: c.value }).catch(() => {})}
            className={`rounded-full border px-3 py-1 text-[12px] ${
              c.value === after ? "border-text bg-text text-bg" : "border-line hover:bg-hover"
            }`}
          >
            {c.label}
          </button>
        ))}
      </div>
      <div className="flex flex-wrap items-center gap-2" data-testid="compression-model">
        <span className="mr-2 text-[13px]">Summaries written by</span>
        <ModelPicker
          value={model}
          direction="down"
          onChange={(m) => save({ ...settings, compression_model: m }).catch(() => {})}
        />
        {model === null && (
          <span className="flex items-center gap-1 text-[12px] text-muted">
            <Sparkles size={13} className="text-accent" />
            routed like any summarising task
          </span>
        )}
      </div>
    </section>
  );
}

export const searchProviderChoices: { key: SearchProvider; label: string; hint: string }[] = [
  {
    key: "auto",
    label: "Automatic",
    hint: "Uses Ollama's web search through your Ollama app when it's signed in to ollama.com (no key needed), then any provider below you've set up, then DuckDuckGo and Wikipedia.",
  },
  {
    key: "ollama",
    label: "Ollama API",
    hint: "Ollama's web search with an API key, for when the Ollama app isn't running here. Free key at ollama.com/settings/keys.",
  },
  {
    key: "tavily",
    label: "Tavily",
    hint: "Search built for AI agents. Free tier (1,000 searches a month) at app.tavily.com.",
  },
  { key: "brave", label: "Brave Search", hint: "Brave Search API key from api-dashboard.search.brave.com." },
  {
    key: "searxng",
    label: "SearXNG",
    hint: "Your own instance, e.g. docker run -p 8888:8080 searxng/searxng (enable the json format).",
  },
];

export const keyedSearchProviders: SearchProvider[] = ["ollama", "tavily", "brave"];

export function WebSearchSection() {
  const { settings, meta, api, saveSettings: save } = useApp();
  const [key, setKey] = useState("");
  const [status, setStatus] = useState<string | null>(null);
  const [keys, setKeys] = useState<string[]>([]);
  const [order, setOrder] = useState<string[]>([]);
  // The address as typed; it is saved when editing ends, not per keystroke,
  // so a half-typed address never reaches the store.
  const [address, setAddress] = useState<string | null>(null);

  useEffect(() => {
    setKeys(meta?.search_keys ?? []);
    setOrder(meta?.search_chain ?? []);
  }, [meta]);

  if (!settings) return null;
  const refreshOrder = () =>
    api.meta().then(
      (m) => setOrder(m.search_chain ?? []),
      () => {},
    );

  const selected = searchProviderChoices.find((c) => c.key === settings.search_provider) ?? searchProviderChoices[0];
  const needsKey = keyedSearchProviders.includes(selected.key);
  const hasKey = keys.includes(selected.key);
  const storedUrl = settings.searxng_url ?? "";
  const shownUrl = address ?? storedUrl;

  const choose = (k: SearchProvider) => {
    setKey("");
    setStatus(null);
    save({ ...settings, search_provider: k }).then(refreshOrder, () => {});
  };
  const saveKey = () =>
    api.setSearchKey(selected.key, key.trim()).then(
      () => {
        setKeys((ks) => (ks.includes(selected.key) ? ks : [...ks, selected.key]));
        setKey("");
        setStatus("Saved.");
        refreshOrder();
      },
      (e) => console.error("search key:", e),
    );
  const removeKey = () =>
    api.setSearchKey(selected.key, null).then(
      () => {
        setKeys((ks) => ks.filter((k) => k !== selected.key));
        setStatus("Key removed.");
        refreshOrder();
      },
      (e) => console.error("search key:", e),
    );
  const commitAddress = () => {
    if (address === null) return;
    const text = address;
    setAddress(null);
    if (text === storedUrl) return;
    save({ ...settings, searxng_url: text === "" ? null : text }).then(refreshOrder, () => {});
  };

  const warn = (needsKey && !hasKey) || (selected.key === "searxng" && !shownUrl);
  return (
    <section className="flex flex-col gap-3" aria-label="Web search">
      <Heading
        icon={<Globe size={16} />}
        title="Web search"
        text="Used by agents with the Web tool. If one provider fails, the next is tried. Pages that refuse plain requests or need JavaScript are read through Ollama when it's available."
      />
      <div className="grid grid-cols-2 gap-2 md:grid-cols-5">
        {searchProviderChoices.map((c) => (
          <button
            key={c.key}
            aria-pressed={c.key === selected.key}
            onClick={() => choose(c.key)}
            className={`rounded-xl border px-3 py-2 text-left text-[13px] ${
              c.key === selected.key ? "border-accent bg-accent/5" : "border-line hover:bg-hover"
            }`}
          >
            {c.label}
            {keyedSearchProviders.includes(c.key) && keys.includes(c.key) && (
              <span className="block text-[11px] text-ok">key set</span>
            )}
          </button>
        ))}
      </div>
      <p className="text-[12px] text-faint">{selected.hint}</p>
      {needsKey && (
        <div className="flex items-center gap-2">
          <input
            className="input font-mono text-[12px]"
            type="password"
            autoComplete="off"
            aria-label="Search API key"
            value={key}
            onChange={(e) => setKey(e.target.value)}
            placeholder={hasKey ? "Key saved. Paste a new one to replace it" : "API key"}
          />
          <button
            className="shrink-0 rounded-lg border border-line px-3 py-1.5 text-[13px] hover:bg-hover disabled:opacity-40"
            disabled={!key.trim()}
            onClick={saveKey}
          >
            Save key
          </button>
          {hasKey && (
            <button className="shrink-0 rounded-lg border border-line px-3 py-1.5 text-[13px] hover:bg-hover" onClick={removeKey}>
              Remove
            </button>
          )}
        </div>
      )}
      {selected.key === "searxng" && (
        <input
          className="input font-mono text-[12px]"
          aria-label="SearXNG address"
          value={shownUrl}
          onChange={(e) => setAddress(e.target.value)}
          onBlur={commitAddress}
          onKeyDown={(e) => e.key === "Enter" && commitAddress()}
          placeholder="http://127.0.0.1:8888"
        />
      )}
      {status && <p className="text-[12px] text-ok">{status}</p>}
      {warn && <p className="text-[12px] text-warn">Until this is set up, agents use the automatic order below.</p>}
      {order.length > 0 && (
        <p className="text-[12px] text-muted" data-testid="search-order">
          Order agents try: {order.join(" → ")}
        </p>
      )}
    </section>
  );
}
