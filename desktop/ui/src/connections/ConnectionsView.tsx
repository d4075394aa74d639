// The model connections: health, models and routing switches, rescan, and
// the dialog that adds a server or an API key.
import { useRef, useState, type ReactNode } from "react";
import { Bot, ChevronRight, Cloud, Cpu, Plus, RefreshCw, Server, Trash2, X } from "lucide-react";
import type { Connection, ModelRef, ModelView, ProviderConfig, Settings } from "../api/types";
import { modelKey } from "../shared/constants";
import { connectionId, connectionLabel } from "../shared/ids";
import { useApp } from "../app/state";
import { outlineButton, primaryButton } from "../shared/buttons";
import { CloudAccountSection } from "../cloud/CloudAccountSection";
import { modelSubtitle } from "./ModelPicker";
import { Switch } from "../shared/Switch";
import { ErrorLine } from "../shared/ErrorLine";
import { errorText } from "../shared/errorText";
import { useEscape, useFocusTrap } from "../shared/layers";

const kinds: Record<string, { label: string; icon: typeof Cpu }> = {
  ollama: { label: "Ollama", icon: Cpu },
  open_ai_compat: { label: "OpenAI-compatible", icon: Cloud },
  anthropic: { label: "Anthropic API", icon: Cloud },
  cli_agent: { label: "Agent CLI", icon: Bot },
  orvix: { label: "Orvix", icon: Server },
};


// The settings with `id` taken out of or put into one of its lists.
function toggled(settings: Settings, list: "disabled_providers" | "disabled_models", id: string, on: boolean): Settings {
  const old = settings[list];
  return { ...settings, [list]: on ? old.filter((x) => x !== id) : old.includes(id) ? old : [...old, id] };
}

export function ConnectionsView() {
  const { api, connections, connectionsLoading, refreshConnections, settings, saveSettings, providerOn, modelOn } =
    useApp();
  const [adding, setAdding] = useState(false);
  const [rescanning, setRescanning] = useState(false);

  const rescan = async () => {
    setRescanning(true);
    try {
      await api.rescan();
      await refreshConnections();
    } catch (e) {
      console.error("rescan:", e);
    } finally {
      setRescanning(false);
    }
  };

  // The root's banner shows a refused save; the switch goes back with it.
  const save = (next: Settings) => saveSettings(next).catch(() => {});

  const remove = async (id: string) => {
    try {
      await api.removeProvider(id);
    } catch (e) {
      console.error("remove connection:", e);
      return;
    }
    await refreshConnections().catch(() => {});
  };

  return (
    <div className="h-full overflow-y-auto" data-testid="connections-view">
      <div className="mx-auto flex max-w-[56rem] flex-col gap-6 px-8 py-8">
        <header className="flex items-start gap-4">
          <div className="flex-1">
            <h1 className="text-xl font-semibold">Connections</h1>
            <p className="mt-1 text-muted">
              Everything Auto can route to. Switch off a connection or a single model to keep it out of routing.
            </p>
          </div>
          <button className={outlineButton} onClick={rescan} disabled={rescanning}>
            <RefreshCw size={14} className={rescanning || connectionsLoading ? "animate-spin" : ""} />
            Rescan
          </button>
          <button className={primaryButton} onClick={() => setAdding(true)}>
            <Plus size={14} />
            Add connection
          </button>
        </header>
        <div className="flex flex-col gap-3">
          {connections.map((c) => (
            <ConnectionCard
              key={c.config.id}
              connection={c}
              on={providerOn(c.config.id)}
              modelOn={modelOn}
              onToggle={(on) => settings && save(toggled(settings, "disabled_providers", c.config.id, on))}
              onToggleModel={(m, on) => settings && save(toggled(settings, "disabled_models", modelKey(m), on))}
              onRemove={() => remove(c.config.id)}
            />
          ))}
          {connections.length === 0 && !connectionsLoading && (
            <div className="rounded-xl border border-dashed border-line p-6 text-center text-muted">
              Nothing found yet. Start Ollama or add a server or API key.
            </div>
          )}
        </div>
        <CloudAccountSection />
        {adding && <AddConnectionDialog onClose={() => setAdding(false)} />}
      </div>
    </div>
  );
}

export interface ConnectionCardProps {
  connection: Connection;
  on: boolean;
  modelOn: (m: Pick<ModelRef, "provider_id" | "model">) => boolean;
  onToggle: (on: boolean) => void;
  onToggleModel: (m: ModelView, on: boolean) => void;
  onRemove: () => void;
}

function statusText(c: Connection, on: boolean, modelOn: ConnectionCardProps["modelOn"]): string {
  if (!on) return "Off: Auto won't route here";
  if (!c.status.online) return c.status.error || "offline";
  const enabled = c.models.filter((m) => modelOn(m)).length;
  const latency = c.status.latency_ms !== null && c.status.latency_ms !== undefined ? ` · ${c.status.latency_ms} ms` : "";
  return `${enabled}/${c.models.length} models on${latency}`;
}

function address(cfg: ProviderConfig): string | null {
  if (typeof cfg.base_url === "string" && cfg.base_url) return cfg.base_url;
  if (cfg.kind === "cli_agent" && typeof cfg.binary === "string") return cfg.binary;
  return null;
}

export function ConnectionCard({ connection: c, on, modelOn, onToggle, onToggleModel, onRemove }: ConnectionCardProps) {
  const [expanded, setExpanded] = useState(c.kind === "ollama");
  const kind = kinds[c.kind] ?? { label: c.kind, icon: Server };
  const Icon = kind.icon;
  const second = [kind.label, address(c.config), c.note].filter(Boolean).join(" · ");
  const status = statusText(c, on, modelOn);
  return (
    <section className="rounded-xl border border-line bg-panel" data-connection={c.config.id}>
      <div className="flex items-center gap-3 px-4 py-3">
        <button
          aria-label="Expand"
          aria-expanded={expanded}
          className="rounded p-0.5 text-faint hover:bg-hover"
          onClick={() => setExpanded((x) => !x)}
        >
          <ChevronRight size={16} className={`transition-transform ${expanded ? "rotate-90" : ""}`} />
        </button>
        <Icon size={18} className="shrink-0 text-muted" />
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-2">
            {/* The name keeps its width; a long status gives way and shows whole on hover. */}
            <span className="max-w-[70%] shrink-0 truncate font-medium">{c.label}</span>
            <span
              className={`h-2 w-2 shrink-0 rounded-full ${c.status.online ? "bg-ok" : "bg-bad"}`}
              data-online={c.status.online}
            />
            <span className="min-w-0 truncate text-[12px] text-muted" data-testid="connection-status" title={status}>
              {status}
            </span>
          </div>
          <div className="truncate text-[12px] text-faint">{second}</div>
        </div>
        {c.kind !== "cli_agent" && (
          <button aria-label="Remove connection" className="rounded p-1 text-faint hover:text-bad" onClick={onRemove}>
            <Trash2 size={15} />
          </button>
        )}
        <Switch on={on} onChange={onToggle} label={`Route to ${c.label}`} />
      </div>
      {expanded && c.models.length > 0 && (
        <ul className={`border-t border-line px-4 py-2 ${on ? "" : "opacity-50"}`}>
          {c.models.map((m) => (
            <li key={m.model} className="flex items-center gap-3 py-1.5">
              <div className="min-w-0 flex-1">
                <div className="truncate text-[13px]">{m.display_name}</div>
                {m.last_error ? (
                  <div className="truncate text-[11px] text-warn">Skipped by Auto for now: {m.last_error}</div>
                ) : (
                  <div className="truncate text-[11px] text-faint">
                    {modelSubtitle(m)}
                    {m.caps?.context_len ? ` · ${Math.round(m.caps.context_len / 1000)}k ctx` : ""}
                  </div>
                )}
              </div>
              <Switch
                small
                on={modelOn(m)}
                disabled={!on}
                onChange={(x) => onToggleModel(m, x)}
                label={`Route to ${m.model}`}
              />
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

type Kind = "ollama" | "open_ai_compat" | "anthropic";
const exampleOllama = "http://192.168.1.50:11434";

function Field({ caption, children }: { caption: string; children: ReactNode }) {
  return (
    <label className="flex flex-col gap-1">
      <span className="text-[12px] text-muted">{caption}</span>
      {children}
    </label>
  );
}

export function AddConnectionDialog({ onClose }: { onClose: () => void }) {
  const panel = useRef<HTMLDivElement>(null);
  useEscape(true, onClose);
  useFocusTrap(panel);
  const { api, meta, connections, refreshConnections } = useApp();
  const [kind, setKind] = useState<Kind>("ollama");
  const [name, setName] = useState("");
  const [baseUrl, setBaseUrl] = useState(exampleOllama);
  const [apiKey, setApiKey] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const presets = meta?.openai_presets ?? [];

  const choose = (k: Kind) => {
    setKind(k);
    setError(null);
    if (k === "ollama") setBaseUrl(exampleOllama);
    if (k === "open_ai_compat") {
      setBaseUrl(presets[0]?.base_url ?? "");
      setName(presets[0]?.name ?? "");
    }
    if (k === "anthropic") setName("Anthropic");
  };

  const add = async () => {
    setBusy(true);
    setError(null);
    try {
      const label = connectionLabel(kind, name, baseUrl);
      const id = connectionId(
        kind,
        label,
        connections.map((c) => c.config.id),
      );
      const cfg: ProviderConfig =
        kind === "ollama"
          ? { kind, id, label, base_url: baseUrl.trim() }
          : kind === "open_ai_compat"
            ? { kind, id, label, base_url: baseUrl.trim(), api_key: apiKey.trim() || null }
            : { kind, id, label, api_key: apiKey.trim() };
      await api.addProvider(cfg);
      await refreshConnections();
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const disabled = busy || (kind === "anthropic" ? !apiKey.trim() : !baseUrl.trim());
  const kindButton = (k: Kind, label: string) => (
    <button
      type="button"
      aria-pressed={kind === k}
      onClick={() => choose(k)}
      className={`flex-1 rounded-lg border px-2 py-1.5 text-[12px] ${
        kind === k ? "border-accent bg-accent/10" : "border-line hover:bg-hover"
      }`}
    >
      {label}
    </button>
  );

  return (
    <div
      className="fixed inset-0 z-30 flex items-center justify-center bg-black/50"
      onMouseDown={(e) => e.target === e.currentTarget && onClose()}
    >
      <div ref={panel} role="dialog" aria-modal="true" aria-label="Add connection" className="flex w-full max-w-[28rem] flex-col gap-3 rounded-xl border border-line bg-raised p-5">
        <div className="flex items-center">
          <h2 className="flex-1 text-[15px] font-semibold">Add connection</h2>
          <button aria-label="Close" className="rounded p-1 text-faint hover:bg-hover" onClick={onClose}>
            <X size={16} />
          </button>
        </div>
        <div className="flex gap-2">
          {kindButton("ollama", "Ollama server")}
          {kindButton("open_ai_compat", "OpenAI-compatible")}
          {kindButton("anthropic", "Anthropic API")}
        </div>
        {kind === "open_ai_compat" && meta && (
          <Field caption="Preset">
            <select
              className="input"
              value={baseUrl}
              onChange={(e) => {
                const p = presets.find((x) => x.base_url === e.target.value);
                setBaseUrl(e.target.value);
                if (p) setName(p.name);
              }}
            >
              {presets.map((p) => (
                <option key={p.base_url} value={p.base_url}>
                  {p.name}
                </option>
              ))}
              <option value="">Custom…</option>
            </select>
          </Field>
        )}
        <Field caption="Name">
          <input className="input" value={name} onChange={(e) => setName(e.target.value)} placeholder="e.g. Office GPU box" />
        </Field>
        {kind !== "anthropic" && (
          <Field caption="Base URL">
            <input className="input" value={baseUrl} onChange={(e) => setBaseUrl(e.target.value)} />
          </Field>
        )}
        {kind !== "ollama" && (
          <Field caption={kind === "anthropic" ? "API key" : "API key (optional for local servers)"}>
            <input
              className="input"
              type="password"
              autoComplete="off"
              value={apiKey}
              onChange={(e) => setApiKey(e.target.value)}
              placeholder="Stored in your OS keychain"
            />
          </Field>
        )}
        <ErrorLine text={error} className="break-words" />
        <div className="flex justify-end gap-2">
          <button className={outlineButton} onClick={onClose}>
            Cancel
          </button>
          <button className={primaryButton} onClick={add} disabled={disabled}>
            {busy ? "Connecting…" : "Add"}
          </button>
        </div>
      </div>
    </div>
  );
}
