import type { Agent } from "../api/types";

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

export interface AgentEditorProps {
  agent: Agent | null;
  onClose: () => void;
  onSaved: (agent: Agent) => void;
  onDeleted: () => void;
}

export function AgentEditor({ agent, onClose }: AgentEditorProps) {
  return (
    <div className="fixed inset-0 z-30 flex items-center justify-center bg-black/50" role="dialog" aria-label="Agent editor">
      <div className="w-96 rounded-xl border border-line bg-raised p-4">
        <Placeholder title={agent ? agent.name : "New agent"} note="The agent editor is not in this build yet." />
        <button className="mt-2 w-full rounded-lg bg-text py-2 text-bg" onClick={onClose}>
          Close
        </button>
      </div>
    </div>
  );
}
