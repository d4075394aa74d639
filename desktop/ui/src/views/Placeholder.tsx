import { useApp } from "../state";

// Stands in for a view that a later build brings.
export function Placeholder({ title, note }: { title: string; note: string }) {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 p-8 text-center" data-placeholder={title}>
      <h1 className="text-lg font-semibold">{title}</h1>
      <p className="max-w-md text-muted">{note}</p>
    </div>
  );
}

export function ConnectionsView() {
  return <Placeholder title="Connections" note="The connections view is not in this build yet." />;
}

// One real control so far: whether local models are preferred.
export function RoutingView() {
  const { settings, saveSettings } = useApp();
  return (
    <div className="flex h-full flex-col">
      <div className="flex-1">
        <Placeholder title="Routing" note="The full routing view is not in this build yet." />
      </div>
      {settings && (
        <label className="mx-auto mb-8 flex items-center gap-2">
          <input
            type="checkbox"
            checked={settings.prefer_local ?? true}
            onChange={(e) => saveSettings({ ...settings, prefer_local: e.target.checked }).catch(() => {})}
          />
          Prefer local models
        </label>
      )}
    </div>
  );
}

export function PluginsView() {
  return <Placeholder title="Plugins" note="The plugins view is not in this build yet." />;
}

// Shown only inside the desktop window once the update checker is built.
export function UpdateBanner() {
  return null;
}
