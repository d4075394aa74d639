// The tools page: approval, memory and web search settings, then the MCP
// plugins with their presets, secrets and tests.
import { useCallback, useEffect, useRef, useState } from "react";
import { CircleAlert, Loader2, Plug, Plus, Trash2, Wrench, X } from "lucide-react";
import type { PluginConfig, ToolSpec } from "../api/types";
import { joinArgs, splitArgs } from "./args";
import { pluginId } from "../shared/ids";
import { useApp } from "../app/state";
import { primaryButton } from "../shared/buttons";
import { Switch } from "../shared/Switch";
import { ApprovalsSection, MemorySection, WebSearchSection } from "./ToolSettings";
import { ErrorLine } from "../shared/ErrorLine";
import { errorText } from "../shared/errorText";

export function blankPlugin(): PluginConfig {
  return { id: "", name: "", command: "", args: [], env: {}, enabled: true };
}

// Every preset names an exact release, so what runs is what the user saw here.
export const pluginPresets: { label: string; hint: string; config: Omit<PluginConfig, "id" | "enabled"> }[] = [
  {
    label: "GitHub",
    hint: "Issues, pull requests and code search. Needs Docker and a personal access token.",
    config: {
      name: "GitHub",
      command: "docker",
      args: ["run", "-i", "--rm", "-e", "GITHUB_PERSONAL_ACCESS_TOKEN", "ghcr.io/github/github-mcp-server:v0.30.3"],
      env: { GITHUB_PERSONAL_ACCESS_TOKEN: "" },
    },
  },
  {
    label: "Memory",
    hint: "A small knowledge graph agents can remember facts in. Needs Node.js.",
    config: { name: "Memory", command: "npx", args: ["-y", "@modelcontextprotocol/server-memory@2026.8.31"], env: {} },
  },
  {
    label: "Git",
    hint: "Inspect and work with local git repositories. Needs uv.",
    config: { name: "Git", command: "uvx", args: ["mcp-server-git@0.6.2"], env: {} },
  },
];

// The exact line the back end starts, as the editor would read it back.
export function commandLine(p: Pick<PluginConfig, "command" | "args">): string {
  return [p.command, joinArgs(p.args)].filter(Boolean).join(" ");
}

type TestResult = "loading" | ToolSpec[] | { error: string };

// A plugin tool's own name, after the plugin's prefix.
export function shortToolName(name: string): string {
  const i = name.lastIndexOf("__");
  return i < 0 ? name : name.slice(i + 2);
}

export function PluginsView() {
  const { api } = useApp();
  // null until the list has loaded, so that "No plugins yet." is never said of a list still on its way.
  const [plugins, setPlugins] = useState<PluginConfig[] | null>(null);
  const [editing, setEditing] = useState<PluginConfig | null>(null);
  const [testResults, setTestResults] = useState<Record<string, TestResult>>({});

  const load = useCallback(
    () =>
      api.plugins().then(
        (list) => setPlugins(list ?? []),
        (e) => console.error("loading plugins:", e),
      ),
    [api],
  );
  useEffect(() => {
    load();
  }, [load]);

  const setResult = (id: string, r: TestResult) => setTestResults((m) => ({ ...m, [id]: r }));
  const test = async (id: string) => {
    setResult(id, "loading");
    try {
      setResult(id, await api.testPlugin(id));
    } catch (e) {
      setResult(id, { error: errorText(e) });
    }
  };

  const remove = async (p: PluginConfig) => {
    if (!window.confirm(`Remove ${p.name}? Agents using it lose its tools.`)) return;
    try {
      await api.deletePlugin(p.id);
    } catch (e) {
      console.error("remove plugin:", e);
      return;
    }
    await load();
  };

  const toggle = async (p: PluginConfig, enabled: boolean) => {
    try {
      await api.savePlugin({ ...p, enabled });
    } catch (e) {
      console.error("switch plugin:", e);
      return;
    }
    await load();
  };

  const saved = async (p: PluginConfig) => {
    setEditing(null);
    await load();
    await test(p.id);
  };

  return (
    <div className="h-full overflow-y-auto" data-testid="plugins-view">
      <div className="mx-auto flex max-w-[48rem] flex-col gap-8 px-8 py-8">
        <header>
          <h1 className="text-xl font-semibold">Tools</h1>
          <p className="mt-1 max-w-[36rem] text-muted">
            How agents use their tools: what asks you first, how long conversations are remembered, where web searches go,
            and which outside services (MCP plugins) they can reach.
          </p>
        </header>
        <ApprovalsSection />
        <MemorySection />
        <WebSearchSection />
        <div id="plugins" className="flex items-start gap-4">
          <div className="flex-1">
            <h2 className="flex items-center gap-2 text-[15px] font-semibold">
              <Plug size={16} />
              Plugins
            </h2>
            <p className="mt-1 text-[12px] text-muted">
              Connect outside services with MCP servers, then switch them on per agent under its Tools.
            </p>
          </div>
          {!editing && (
            <button className={primaryButton} onClick={() => setEditing(blankPlugin())}>
              <Plus size={14} /> Add plugin
            </button>
          )}
        </div>
        <div className="-mt-4 flex flex-col gap-3">
          {editing && (
            <PluginEditor
              key={editing.id || "\u0000new"}
              initial={editing}
              taken={(plugins ?? []).map((p) => p.id)}
              onSaved={saved}
              onCancel={() => setEditing(null)}
            />
          )}
          {plugins?.map((p) => (
            <PluginCard
              key={p.id}
              plugin={p}
              result={testResults[p.id]}
              onTest={() => test(p.id)}
              onEdit={() => setEditing((e) => (e && e.id === p.id ? e : p))}
              onRemove={() => remove(p)}
              onToggle={(on) => toggle(p, on)}
            />
          ))}
          {plugins?.length === 0 && !editing && (
            <div className="rounded-xl border border-dashed border-line p-6 text-center text-muted">
              No plugins yet. Add any MCP server, e.g. GitHub, a CRM, your company's internal tools.
            </div>
          )}
        </div>
      </div>
    </div>
  );
}

function PluginCard({
  plugin: p,
  result,
  onTest,
  onEdit,
  onRemove,
  onToggle,
}: {
  plugin: PluginConfig;
  result: TestResult | undefined;
  onTest: () => void;
  onEdit: () => void;
  onRemove: () => void;
  onToggle: (on: boolean) => void;
}) {
  const small = "flex items-center gap-1 rounded-lg px-2 py-1 text-[12px] text-muted hover:bg-hover";
  return (
    <section className="rounded-xl border border-line" data-plugin={p.id}>
      <div className="flex items-center gap-3 px-4 py-3">
        <span className="flex h-8 w-8 shrink-0 items-center justify-center rounded-lg bg-panel">
          <Plug size={15} />
        </span>
        <div className="min-w-0 flex-1">
          <div className="text-[14px] font-medium">{p.name}</div>
          <div className="truncate font-mono text-[11px] text-faint" data-testid="plugin-command">
            {commandLine(p)}
          </div>
        </div>
        <button className={small} onClick={onTest}>
          <Wrench size={13} /> Test
        </button>
        <button className={small} onClick={onEdit}>
          Edit
        </button>
        <button aria-label={`Remove ${p.name}`} className={`${small} hover:text-bad`} onClick={onRemove}>
          <Trash2 size={14} />
        </button>
        <Switch on={p.enabled} onChange={onToggle} label={`Enable ${p.name}`} />
      </div>
      {result !== undefined && (
        <div className="border-t border-line px-4 py-2 text-[12px]" data-testid="plugin-test">
          {result === "loading" ? (
            <span className="flex items-center gap-1 text-faint">
              <Loader2 size={13} className="animate-spin" /> Starting…
            </span>
          ) : Array.isArray(result) ? (
            <span>
              <span className="text-ok">Working</span> · {result.length} tool{result.length === 1 ? "" : "s"}:{" "}
              <span className="text-faint">{result.map((t) => shortToolName(t.name)).join(", ")}</span>
            </span>
          ) : (
            <span className="flex items-start gap-1 break-all text-bad">
              <CircleAlert size={13} className="mt-0.5 shrink-0" />
              {result.error}
            </span>
          )}
        </div>
      )}
    </section>
  );
}

export interface PluginEditorProps {
  initial: PluginConfig;
  // Ids already stored: a new plugin never takes one of them.
  taken: string[];
  onSaved: (plugin: PluginConfig) => void;
  onCancel: () => void;
}

export function PluginEditor({ initial, taken, onSaved, onCancel }: PluginEditorProps) {
  const { api } = useApp();
  const [form, setForm] = useState<PluginConfig>(initial);
  const [argLine, setArgLine] = useState(() => joinArgs(initial.args));
  const [rows, setRows] = useState<[string, string][]>(() => Object.entries(initial.env));
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [isNew] = useState(initial.id === "");
  // The editor opens above the list, maybe out of sight when an Edit far
  // down opened it: it is brought into view with its first field focused.
  const section = useRef<HTMLElement>(null);
  const firstField = useRef<HTMLInputElement>(null);
  useEffect(() => {
    section.current?.scrollIntoView({ block: "nearest" });
    firstField.current?.focus({ preventScroll: true });
  }, []);

  const preset = (p: (typeof pluginPresets)[number]) => {
    setForm({ ...blankPlugin(), ...p.config, args: [...p.config.args], env: { ...p.config.env } });
    setArgLine(p.config.args.join(" "));
    setRows(Object.entries(p.config.env));
  };

  const save = async () => {
    setSaving(true);
    setError(null);
    const env: Record<string, string> = {};
    for (const [name, value] of rows) if (name.trim()) env[name.trim()] = value;
    const config: PluginConfig = { ...form, args: splitArgs(argLine), env };
    if (isNew && form.name.trim()) config.id = pluginId(form.name, taken);
    try {
      onSaved(await api.savePlugin(config));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const setRow = (i: number, row: [string, string]) => setRows((rs) => rs.map((r, j) => (j === i ? row : r)));
  const canSave = !saving && form.name.trim() !== "" && form.command.trim() !== "";
  const caption = "mb-1 block text-[12px] text-muted";
  return (
    <section ref={section} className="flex scroll-m-4 flex-col gap-3 rounded-xl border border-line p-4" aria-label="Plugin editor">
      <div className="flex items-center">
        <h3 className="flex-1 text-[14px] font-semibold">{isNew ? "Add plugin" : `Edit ${initial.name}`}</h3>
        <button aria-label="Cancel" className="rounded p-1 text-faint hover:bg-hover" onClick={onCancel}>
          <X size={15} />
        </button>
      </div>
      {isNew && (
        <div className="flex flex-wrap gap-2">
          {pluginPresets.map((p) => (
            <button
              key={p.label}
              title={p.hint}
              className="rounded-full border border-line px-3 py-1 text-[12px] hover:bg-hover"
              onClick={() => preset(p)}
            >
              {p.label}
            </button>
          ))}
        </div>
      )}
      <div className="grid grid-cols-2 gap-3">
        <label>
          <span className={caption}>Name</span>
          <input ref={firstField} className="input" value={form.name} onChange={(e) => setForm({ ...form, name: e.target.value })} placeholder="e.g. CRM" />
        </label>
        <label>
          <span className={caption}>Command</span>
          <input
            className="input font-mono text-[12px]"
            value={form.command}
            onChange={(e) => setForm({ ...form, command: e.target.value })}
            placeholder="npx, uvx, docker or a path"
          />
        </label>
      </div>
      <label>
        <span className={caption}>Arguments</span>
        <input
          className="input font-mono text-[12px]"
          value={argLine}
          onChange={(e) => setArgLine(e.target.value)}
          placeholder="-y @scope/mcp-server"
        />
        <span className="mt-1 block text-[11px] text-faint">
          Arguments are stored and shown as they are: put tokens under Environment.
        </span>
      </label>
      <div>
        <span className={caption}>Environment (tokens are stored in the secret store, not shown again)</span>
        <div className="flex flex-col gap-2">
          {rows.map(([name, value], i) => (
            <div key={i} className="flex items-center gap-2">
              <input
                className="input font-mono text-[12px]"
                value={name}
                onChange={(e) => setRow(i, [e.target.value, value])}
                placeholder="NAME"
                aria-label="Variable name"
              />
              <input
                className="input font-mono text-[12px]"
                type="password"
                autoComplete="off"
                value={value}
                onChange={(e) => setRow(i, [name, e.target.value])}
                placeholder={!isNew && name in initial.env ? "unchanged" : "value"}
                aria-label="Variable value"
              />
              <button
                aria-label="Remove variable"
                className="rounded p-1 text-faint hover:bg-hover"
                onClick={() => setRows((rs) => rs.filter((_, j) => j !== i))}
              >
                <X size={14} />
              </button>
            </div>
          ))}
        </div>
        <button className="mt-2 text-[12px] text-accent" onClick={() => setRows((rs) => [...rs, ["", ""]])}>
          + Add variable
        </button>
      </div>
      {form.command.trim() && (
        <div className="rounded-lg bg-panel px-3 py-2 text-[11px]">
          <span className="text-faint">Runs on this computer when tested or used: </span>
          <code className="break-all font-mono" data-testid="plugin-command-line">
            {commandLine({ command: form.command, args: splitArgs(argLine) })}
          </code>
        </div>
      )}
      <ErrorLine text={error} className="break-all" />
      <div className="flex justify-end gap-2">
        <button className="rounded-lg px-3 py-1.5 text-[13px] hover:bg-hover" onClick={onCancel}>
          Cancel
        </button>
        <button className={primaryButton} disabled={!canSave} onClick={save}>
          {saving ? "Saving…" : "Save & test"}
        </button>
      </div>
    </section>
  );
}
