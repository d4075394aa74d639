// The modal dialog that hires, creates and edits an agent.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { ArrowLeft, Plug, ShieldCheck, Sparkles, Trash2, X } from "lucide-react";
import type { Agent, PluginConfig } from "../api/types";
import { agentFromTemplate, avatarColours, avatarGlyph, blankAgent, toggleTool, toolGroups } from "./agents";
import type { RoleEntry } from "./catalogue";
import { defaultAgentId } from "../shared/constants";
import { slug } from "./slug";
import { useApp } from "../app/state";
import { AgentAvatar } from "./AgentAvatar";
import { errorText } from "../shared/errorText";
import { ModelPicker } from "../connections/ModelPicker";
import { RoleCatalogue } from "./RoleCatalogue";
import { Switch } from "../shared/Switch";
import { useEscape, useFocusTrap } from "../shared/layers";

export interface AgentEditorProps {
  agent: Agent | null;
  onClose: () => void;
  onSaved: (agent: Agent) => void;
  onDeleted?: () => void;
}

function Field({ label, children, className = "" }: { label: string; children: ReactNode; className?: string }) {
  return (
    <label className={`flex flex-col gap-1 ${className}`}>
      <span className="text-xs text-muted">{label}</span>
      {children}
    </label>
  );
}

function ToolToggleRow({
  icon,
  label,
  description,
  on,
  onChange,
}: {
  icon?: ReactNode;
  label: string;
  description: string;
  on: boolean;
  onChange: (on: boolean) => void;
}) {
  return (
    <div className="flex items-center gap-3 px-3 py-2.5">
      {icon}
      <div className="min-w-0 flex-1">
        <div className="text-sm font-medium">{label}</div>
        <div className="truncate text-xs text-muted">{description}</div>
      </div>
      <Switch on={on} onChange={onChange} label={label} />
    </div>
  );
}

function pluginLine(p: PluginConfig): string {
  if (!p.enabled) return "Plugin (switched off in Plugins)";
  return `Plugin · ${p.command} ${p.args.join(" ")}`.slice(0, 90);
}

export function AgentEditor({ agent, onClose, onSaved, onDeleted }: AgentEditorProps) {
  const { api, agents, refreshAgents, meta } = useApp();
  const isNew = agent === null;
  const [mode, setMode] = useState<"gallery" | "form">(isNew ? "gallery" : "form");
  const [edited, setEdited] = useState<Agent>(() => agent ?? blankAgent());
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [plugins, setPlugins] = useState<PluginConfig[]>([]);
  const modeNow = useRef(mode);
  modeNow.current = mode;
  const openedName = useRef(agent?.name ?? "");
  const nameBox = useRef<HTMLInputElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  useEscape(true, onClose);
  useFocusTrap(panel);

  useEffect(() => {
    let live = true;
    api.plugins().then(
      (list) => live && setPlugins(Array.isArray(list) ? list : []),
      () => live && setPlugins([]),
    );
    return () => {
      live = false;
    };
  }, [api]);
  useEffect(() => {
    if (mode === "form") nameBox.current?.focus({ preventScroll: true });
  }, [mode]);

  const set = (change: Partial<Agent>) => setEdited((a) => ({ ...a, ...change }));
  const hired = new Set(agents.map((a) => a.name));

  const pick = (entry: RoleEntry | null) => {
    setEdited(entry ? agentFromTemplate(entry) : blankAgent());
    setMode("form");
  };

  const hireDepartment = async (entries: RoleEntry[]) => {
    let first: Agent | null = null;
    try {
      for (const e of entries) {
        const saved = await api.saveAgent(agentFromTemplate(e));
        first ??= saved;
      }
    } catch (e) {
      setError(errorText(e));
      return;
    }
    await refreshAgents().catch(() => {});
    // The user may have gone on to a form meanwhile: their edits are not
    // thrown away by closing the dialog under them.
    if (first && modeNow.current === "gallery") onSaved(first);
  };

  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      const stored = await api.saveAgent(edited);
      await refreshAgents().catch(() => {});
      onSaved(stored);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    if (!agent) return;
    const ok = window.confirm(
      `Delete ${openedName.current}? Its sessions move to Assistant and its routines are removed. Its workspace files are kept.`,
    );
    if (!ok) return;
    try {
      await api.deleteAgent(agent.id);
    } catch (e) {
      setError(errorText(e));
      return;
    }
    // The agent is gone: a failed reload must not keep the dialog open on it.
    await refreshAgents().catch(() => {});
    onDeleted?.();
  };

  const title = mode === "gallery" ? "Hire an agent" : isNew ? "New agent" : `Edit ${openedName.current}`;
  const glyph = edited.avatar.startsWith("glyph:") ? edited.avatar.slice(6) : "";
  const hasWorkspace = edited.tools.includes("files") || edited.tools.includes("terminal");
  const wsSlug = slug(edited.name || "agent");
  const wsPlaceholder = meta ? `${meta.workspaces_root}/${wsSlug}` : `~/Agents/${wsSlug}`;
  const toolOn = (key: string) => edited.tools.includes(key);
  const setTool = (key: string, on: boolean) => set({ tools: toggleTool(edited.tools, key, on) });

  return (
    <div className="fixed inset-0 z-30 flex items-center justify-center bg-black/50 p-6" onMouseDown={onClose}>
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        className={`flex h-full max-h-[820px] w-full flex-col rounded-2xl bg-raised shadow-2xl ${mode === "gallery" ? "max-w-3xl" : "max-w-xl"}`}
        onMouseDown={(e) => e.stopPropagation()}
      >
        <div className="flex items-center gap-2 px-5 py-4">
          {mode === "form" && isNew && (
            <button aria-label="Back to gallery" className="rounded-md p-1 text-muted hover:bg-hover" onClick={() => setMode("gallery")}>
              <ArrowLeft size={18} />
            </button>
          )}
          <h2 className="min-w-0 flex-1 truncate text-lg font-semibold">{title}</h2>
          <button aria-label="Close" className="rounded-md p-1 text-muted hover:bg-hover" onClick={onClose}>
            <X size={18} />
          </button>
        </div>
        {mode === "gallery" ? (
          <>
            <RoleCatalogue hired={hired} onPick={pick} onHireDepartment={hireDepartment} />
            {error && (
              <p className="px-5 pb-3 text-sm text-bad" role="alert">
                {error}
              </p>
            )}
          </>
        ) : (
          <>
            <div className="flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto px-5 pb-4 pt-1">
              <div className="flex gap-4">
                <AgentAvatar agent={{ ...edited, name: edited.name || "?" }} size={56} />
                <div className="grid flex-1 grid-cols-2 gap-3">
                  <Field label="Name">
                    <input ref={nameBox} className="input" placeholder="e.g. Atlas" value={edited.name} onChange={(e) => set({ name: e.target.value })} />
                  </Field>
                  <Field label="Role">
                    <input className="input" placeholder="e.g. Rust reviewer" value={edited.role} onChange={(e) => set({ role: e.target.value })} />
                  </Field>
                  <Field label="Glyph">
                    <input
                      className="input self-start text-center font-mono uppercase"
                      style={{ width: 56 }}
                      aria-label="Glyph letter or digit"
                      maxLength={1}
                      placeholder={avatarGlyph({ name: edited.name, avatar: "" })}
                      value={glyph}
                      onChange={(e) => {
                        const v = e.target.value.trim();
                        set({ avatar: v === "" ? "" : `glyph:${v.toUpperCase()}` });
                      }}
                    />
                  </Field>
                  <Field label="Pinned block colour">
                    <div className="flex flex-wrap gap-1.5 py-1.5">
                      {avatarColours.map((c) => (
                        <button
                          key={c}
                          type="button"
                          aria-label={`Colour ${c}`}
                          aria-pressed={edited.color === c}
                          className={`size-5 rounded-[5px] ${edited.color === c ? "ring-2 ring-text ring-offset-2 ring-offset-raised" : ""}`}
                          style={{ background: c }}
                          onClick={() => set({ color: c })}
                        />
                      ))}
                    </div>
                  </Field>
                </div>
              </div>
              <Field label="Description">
                <input className="input" placeholder="What this agent is for" value={edited.description} onChange={(e) => set({ description: e.target.value })} />
              </Field>
              <Field label="Instructions">
                <textarea
                  className="input min-h-32 resize-y"
                  placeholder="How the agent should think and respond. Sent with every task."
                  value={edited.instructions}
                  onChange={(e) => set({ instructions: e.target.value })}
                />
              </Field>
              <Field label="Model">
                <div className="flex items-center gap-3">
                  <div className="w-64">
                    <ModelPicker value={edited.model} onChange={(model) => set({ model })} direction="down" />
                  </div>
                  <span className="flex items-center gap-1 text-xs text-faint">
                    {edited.model ? (
                      "Every task uses this model."
                    ) : (
                      <>
                        <Sparkles size={12} /> Each message is routed to the best enabled model.
                      </>
                    )}
                  </span>
                </div>
              </Field>
              <div className="flex flex-col gap-1">
                <span className="text-xs text-muted">Tools</span>
                <div className="divide-y divide-line rounded-xl border border-line">
                  {toolGroups.map((g) => (
                    <ToolToggleRow key={g.key} label={g.label} description={g.description} on={toolOn(g.key)} onChange={(on) => setTool(g.key, on)} />
                  ))}
                  {plugins.map((p) => (
                    <ToolToggleRow
                      key={p.id}
                      icon={<Plug size={15} className="text-muted" />}
                      label={p.name}
                      description={pluginLine(p)}
                      on={toolOn(`plugin:${p.id}`)}
                      onChange={(on) => setTool(`plugin:${p.id}`, on)}
                    />
                  ))}
                </div>
                <p className="text-xs text-faint">
                  What asks you first is set under Tools → Approvals (by default: writing files and documents, commands,
                  scheduling and plugins), and can be changed per conversation.
                  {plugins.length === 0 && " Connect outside services (Slack, GitHub, a CRM…) under Plugins."}
                </p>
              </div>
              {hasWorkspace && (
                <Field label="Workspace folder">
                  <input className="input font-mono" placeholder={wsPlaceholder} value={edited.workspace} onChange={(e) => set({ workspace: e.target.value })} />
                  <span className="text-xs text-faint">
                    File tools can't reach outside this folder. Point a coding agent at your project to work on it.
                  </span>
                </Field>
              )}
              {edited.auto_approve.length > 0 && (
                <div className="flex flex-col gap-1">
                  <span className="text-xs text-muted">Always allowed</span>
                  <div className="flex flex-wrap gap-1.5">
                    {edited.auto_approve.map((name, i) => (
                      <span key={`${name}-${i}`} className="inline-flex items-center gap-1 rounded-full bg-hover px-2 py-0.5 text-xs">
                        <ShieldCheck size={12} />
                        {name.replaceAll("_", " ")}
                        <button
                          aria-label={`Ask again before ${name}`}
                          className="rounded-full p-0.5 hover:bg-line"
                          onClick={() => set({ auto_approve: edited.auto_approve.filter((n) => n !== name) })}
                        >
                          <X size={11} />
                        </button>
                      </span>
                    ))}
                  </div>
                </div>
              )}
              {error && (
                <p className="text-sm text-bad" role="alert">
                  {error}
                </p>
              )}
            </div>
            <div className="flex items-center gap-2 border-t border-line px-5 py-3">
              {agent && agent.id !== defaultAgentId && onDeleted && (
                <button className="flex items-center gap-1 rounded-lg px-3 py-2 text-sm text-bad hover:bg-bad/10" onClick={remove}>
                  <Trash2 size={14} /> Delete
                </button>
              )}
              <div className="flex-1" />
              <button className="rounded-lg px-3 py-2 text-sm hover:bg-hover" onClick={onClose}>
                Cancel
              </button>
              <button
                className="rounded-lg bg-text px-4 py-2 text-sm font-medium text-bg disabled:opacity-40"
                disabled={saving || edited.name.trim() === ""}
                onClick={save}
              >
                {saving ? "Saving…" : isNew ? "Hire agent" : "Save"}
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
