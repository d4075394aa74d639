// How Auto picks a model: a prompt tried against the router, the classifier's
// state, and the routing preferences.
import { useState, type ReactNode } from "react";
import { ArrowDown, ArrowUp, FlaskConical, Plus, X } from "lucide-react";
import type { Category, RouteDecision, Settings } from "../api/types";
import { categories, difficultyLabel, modelKey } from "../shared/constants";
import { useApp } from "../app/state";
import { ModelPicker } from "../connections/ModelPicker";
import { Switch } from "../shared/Switch";
import { ErrorLine } from "../shared/ErrorLine";
import { errorText } from "../shared/errorText";

export function SettingsSection({ title, sub, children }: { title: string; sub?: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-3" aria-label={title}>
      <div>
        <h2 className="text-[15px] font-semibold">{title}</h2>
        {sub && <p className="mt-0.5 text-[12px] text-faint">{sub}</p>}
      </div>
      {children}
    </section>
  );
}

export function RoutingView() {
  const { settings, saveSettings, meta, api } = useApp();
  if (!settings) return null;
  const save = (next: Settings) => saveSettings(next).catch(() => {});
  const prefs = settings.category_preferences ?? {};
  const vorla = meta?.classifiers.includes("vorla") ?? false;
  return (
    <div className="h-full overflow-y-auto" data-testid="routing-view">
      <div className="mx-auto flex max-w-[56rem] flex-col gap-8 px-8 py-8">
        <header>
          <h1 className="text-xl font-semibold">Routing</h1>
          <p className="mt-1 text-muted">
            How Auto picks a model. Each message is classified by task and difficulty, then sent to the best enabled model.
            Images need a vision model and long chats need a model with enough context; those rules always apply.
          </p>
        </header>
        <RoutePreviewCard run={(text) => api.previewRoute(text)} />
        <div className="flex items-center gap-3 rounded-xl border border-line px-4 py-3" data-testid="classifier-status">
          <span className={`h-2 w-2 shrink-0 rounded-full ${vorla ? "bg-ok" : "bg-warn"}`} />
          {vorla ? (
            <span>
              Router model <span className="font-medium">router-vorla-v1</span> runs on this device. Prompts never leave
              your machine to be classified.
            </span>
          ) : (
            <span>Router model not installed: messages are routed by size and locality only, without reading the task.</span>
          )}
        </div>
        <SettingsSection title="Preferences">
          <div className="flex items-center gap-4 rounded-xl border border-line px-4 py-3">
            <div className="flex-1">
              <div>Prefer models on this machine</div>
              <div className="text-[12px] text-faint">
                Use remote servers and cloud models only when a request is hard enough to need them.
              </div>
            </div>
            <Switch
              on={settings.prefer_local ?? true}
              onChange={(on) => save({ ...settings, prefer_local: on })}
              label="Prefer local models"
            />
          </div>
        </SettingsSection>
        <SettingsSection
          title="Preferred models by task"
          sub="Listed models are tried first, in order. Leave a task empty to rank automatically."
        >
          <div className="flex flex-col gap-2">
            {categories.map((c) => (
              <CategoryPreferenceRow
                key={c.key}
                category={c.key}
                label={c.label}
                list={prefs[c.key] ?? []}
                onChange={(list) => save({ ...settings, category_preferences: { ...prefs, [c.key]: list } })}
              />
            ))}
          </div>
        </SettingsSection>
      </div>
    </div>
  );
}

export interface CategoryPreferenceRowProps {
  category: Category;
  label: string;
  list: string[];
  onChange: (list: string[]) => void;
}

export function CategoryPreferenceRow({ category, label, list, onChange }: CategoryPreferenceRowProps) {
  const swap = (i: number, j: number) => {
    const next = [...list];
    [next[i], next[j]] = [next[j], next[i]];
    onChange(next);
  };
  const small = "rounded p-0.5 text-faint hover:bg-hover";
  return (
    <div className="flex flex-wrap items-center gap-2 rounded-xl border border-line px-4 py-2.5" data-category={category}>
      <span className="w-40 shrink-0">{label}</span>
      {list.length === 0 && <span className="text-faint">Automatic</span>}
      {list.map((key, i) => (
        <span key={key} className="flex items-center gap-1 rounded-full border border-line py-0.5 pl-2.5 pr-1 text-[12px]" data-key={key}>
          <span className="text-faint">{i + 1}.</span> {key.slice(key.indexOf("/") + 1)}
          {i > 0 && (
            <button aria-label="Move up" className={small} onClick={() => swap(i, i - 1)}>
              <ArrowUp size={12} />
            </button>
          )}
          {i < list.length - 1 && (
            <button aria-label="Move down" className={small} onClick={() => swap(i, i + 1)}>
              <ArrowDown size={12} />
            </button>
          )}
          <button aria-label="Remove" className={`${small} hover:text-bad`} onClick={() => onChange(list.filter((k) => k !== key))}>
            <X size={12} />
          </button>
        </span>
      ))}
      <ModelPicker
        value={null}
        pickOnly
        align="right"
        label={
          <span className="flex items-center gap-1">
            <Plus size={13} />
            Add
          </span>
        }
        onChange={(m) => {
          if (!m) return;
          const key = modelKey(m);
          if (!list.includes(key)) onChange([...list, key]);
        }}
      />
    </div>
  );
}

export function RoutePreviewCard({ run }: { run: (text: string) => Promise<RouteDecision> }) {
  const [text, setText] = useState("");
  const [decision, setDecision] = useState<RouteDecision | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const route = async () => {
    if (!text.trim() || busy) return;
    setBusy(true);
    setError(null);
    try {
      setDecision(await run(text));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const cls = decision?.classification;
  const categoryLabel = cls ? (categories.find((c) => c.key === cls.category)?.label ?? cls.category) : "";
  const confidence = typeof cls?.confidence === "number" ? cls.confidence : 0;
  const latency = typeof cls?.latency_ms === "number" ? cls.latency_ms : 0;
  const share = cls ? Math.min(100, Math.max(0, (cls.complexity / 4) * 100)) : 0;
  const caption = "text-[10px] font-medium uppercase tracking-wide text-faint";
  return (
    <section className="flex flex-col gap-3 rounded-xl border border-line bg-panel p-4" aria-label="Test a prompt">
      <div className="flex items-center gap-2 font-medium">
        <FlaskConical size={16} className="text-accent" />
        Test a prompt
      </div>
      <div className="flex gap-2">
        <input
          className="input"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && route()}
          placeholder="e.g. Write a Rust function that parses ISO 8601 durations"
        />
        <button
          className="rounded-lg bg-text px-4 text-[13px] font-medium text-bg disabled:opacity-40"
          onClick={route}
          disabled={busy}
        >
          {busy ? "…" : "Route"}
        </button>
      </div>
      <ErrorLine text={error} />
      {decision && (
        <div className="grid gap-4 sm:grid-cols-2" data-testid="route-decision">
          <div>
            <div className={caption}>Goes to</div>
            <div className="font-medium" data-testid="route-chosen">
              {decision.chosen_name}
            </div>
            {decision.fallbacks.length > 0 && (
              <div className="text-[12px] text-muted">then {decision.fallbacks.map((f) => f.model).join(", ")}</div>
            )}
          </div>
          {cls && (
            <div data-testid="route-classification">
              <div className={caption}>Router model · {latency} ms</div>
              <div>
                {categoryLabel}
                {cls.backend === "vorla" ? ` (${Math.round(confidence * 100)}%)` : ""}
              </div>
              <div className="mt-1 flex items-center gap-2">
                <div className="h-1.5 flex-1 rounded-full bg-line">
                  <div className="h-1.5 rounded-full bg-accent" style={{ width: `${share}%` }} data-share={share} />
                </div>
                <span className="text-[12px] text-muted">{difficultyLabel(cls.complexity)}</span>
              </div>
            </div>
          )}
        </div>
      )}
    </section>
  );
}
