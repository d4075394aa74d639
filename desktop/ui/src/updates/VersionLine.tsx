// The foot of the sidebar: the installed version and a button that checks
// for updates at once, or shows the put-off notice again.
import { useEffect } from "react";
import { versionButtonLabel } from "./updates";
import { checkForUpdate, updates, useUpdateState } from "./updateChecker";

export function VersionLine() {
  const state = useUpdateState();

  useEffect(() => {
    void updates.loadVersion();
  }, []);

  if (!updates.inShell) return null;
  const busy = state.kind === "checking" || state.kind === "downloading";
  const click = () => {
    if (state.kind === "available") updates.dismiss(null);
    else void checkForUpdate(true);
  };
  return (
    <div className="flex items-center justify-between px-3 pt-1 text-[11px] text-faint">
      <span>Halvane {updates.version()}</span>
      <button className="enabled:hover:text-text disabled:opacity-60" disabled={busy} onClick={click}>
        {versionButtonLabel(state)}
      </button>
    </div>
  );
}
