// The notice of a new version at the window's bottom right: offers it,
// shows the download and the restart, or why the update failed. It also
// runs the automatic checks, 10 s after it mounts and then every 6 hours.
import { useEffect } from "react";
import { Download, X } from "lucide-react";
import { checkEveryMs, firstCheckMs, progressPercent } from "./updates";
import { checkForUpdate, installUpdate, updates, useUpdateState } from "./updateChecker";

export function UpdateBanner() {
  const state = useUpdateState();

  useEffect(() => {
    if (!updates.inShell) return;
    const first = setTimeout(() => void checkForUpdate(false), firstCheckMs);
    const every = setInterval(() => void checkForUpdate(false), checkEveryMs);
    return () => {
      clearTimeout(first);
      clearInterval(every);
    };
  }, []);

  if (state.kind === "idle" || state.kind === "checking" || state.kind === "current") return null;
  if (state.kind === "available" && state.version === updates.dismissed()) return null;

  return (
    <div
      role="status"
      data-testid="update-banner"
      className="fixed right-4 bottom-4 z-40 w-[340px] rounded-xl border border-line bg-raised p-4 shadow-lg"
    >
      <div className="flex items-start gap-3 text-[13px]">
        <Download size={18} className="mt-0.5 shrink-0 text-accent" />
        <div className="min-w-0 flex-1">
          {state.kind === "available" && (
            <>
              <div className="font-medium">Halvane {state.version} is available</div>
              <div className="mt-1 text-muted">Install it now. Halvane restarts when it's done; chats are kept.</div>
              <div className="mt-3 flex gap-2">
                <button
                  className="rounded-md bg-text px-3 py-1.5 text-bg hover:opacity-90"
                  onClick={() => void installUpdate()}
                >
                  Install and restart
                </button>
                <button className="rounded-md px-3 py-1.5 hover:bg-hover" onClick={() => updates.dismiss(state.version)}>
                  Later
                </button>
              </div>
            </>
          )}
          {state.kind === "downloading" && (
            <>
              <div className="font-medium">Downloading {state.version}…</div>
              <div className="mt-2 h-1.5 overflow-hidden rounded-full bg-line">
                <div
                  className="h-full rounded-full bg-accent transition-[width]"
                  style={{ width: `${progressPercent(state.done, state.total)}%` }}
                  data-progress
                />
              </div>
            </>
          )}
          {state.kind === "restarting" && <div className="font-medium">Restarting into the new version…</div>}
          {state.kind === "error" && <div className="break-words text-bad">{state.message}</div>}
        </div>
        {state.kind === "error" && (
          <button
            aria-label="Dismiss"
            className="shrink-0 text-faint hover:text-text"
            onClick={() => updates.updateStore.publish({ kind: "idle" })}
          >
            <X size={16} />
          </button>
        )}
      </div>
    </div>
  );
}
