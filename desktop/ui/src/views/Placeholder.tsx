export { ConnectionsView } from "./ConnectionsView";
export { PluginsView } from "./PluginsView";
export { RoutingView } from "./RoutingView";

// Stands in for a view that a later build brings.
export function Placeholder({ title, note }: { title: string; note: string }) {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 p-8 text-center" data-placeholder={title}>
      <h1 className="text-lg font-semibold">{title}</h1>
      <p className="max-w-md text-muted">{note}</p>
    </div>
  );
}

// Shown only inside the desktop window once the update checker is built.
export function UpdateBanner() {
  return null;
}
