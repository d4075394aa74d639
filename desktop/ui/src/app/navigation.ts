// The view named by the page's fragment.
export type View = "agent" | "connections" | "routing" | "plugins";

export function viewFromFragment(hash: string): View {
  const key = hash.startsWith("#") ? hash.slice(1) : hash;
  if (key === "tools") return "plugins";
  if (key === "connections" || key === "routing" || key === "plugins") return key;
  return "agent";
}

// Replaces the current history entry: the agent view is the bare path, any
// other view "#" and its key.
export function writeView(view: View): void {
  const url = view === "agent" ? window.location.pathname : `#${view}`;
  window.history.replaceState(window.history.state, "", url);
}
