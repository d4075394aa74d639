// The Orvix account under the connection list: browser sign-in, workspace,
// and the workspace's deployments, each linkable as a connection.
import { useCallback, useEffect, useState, type MouseEvent } from "react";
import { ExternalLink, Link2, LogOut, RefreshCw, Server } from "lucide-react";
import type { OrvixAccountView, OrvixDeploymentView } from "../api/types";
import { consolePath } from "./console";
import { useApp } from "../app/state";
import { inlineField, outlineButton, primaryButton } from "../shared/buttons";
import { ErrorLine } from "../shared/ErrorLine";
import { errorText } from "../shared/errorText";

const pollMs = 1500;
const soonMs = 86400000;

const statusLabels: Record<string, string> = {
  running: "Running",
  provisioning: "Starting",
  awaiting_dns: "Waiting for DNS",
  failed: "Failed",
  stopped: "Stopped",
};

export function CloudAccountSection() {
  const { api, refreshConnections } = useApp();
  const [account, setAccount] = useState<OrvixAccountView | null>(null);
  const [loginUrl, setLoginUrl] = useState<string | null>(null);
  const [deployments, setDeployments] = useState<OrvixDeploymentView[] | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // A bridge or twin without the cloud commands answers null: signed out.
  const reloadAccount = useCallback(() => api.orvixAccount().then((a) => setAccount(a ?? null)), [api]);
  const loadDeployments = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      setDeployments(await api.orvixDeployments());
      await reloadAccount();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setLoading(false);
    }
  }, [api, reloadAccount]);

  useEffect(() => {
    api.orvixAccount().then(
      (a) => {
        setAccount(a ?? null);
        if (a?.signed_in) loadDeployments();
      },
      (e) => setError(errorText(e)),
    );
  }, [api, loadDeployments]);

  const pending = account?.login_pending ?? false;
  useEffect(() => {
    if (!pending) return;
    const timer = setInterval(() => {
      api.orvixAccount().then((a) => {
        setAccount(a ?? null);
        if (!a?.login_pending) {
          setLoginUrl(null);
          if (a?.signed_in) loadDeployments();
        }
      }, () => {});
    }, pollMs);
    return () => clearInterval(timer);
  }, [api, pending, loadDeployments]);

  const consoleUrl = account?.console_url ?? "";
  const openConsole = (path: string) => api.orvixOpenConsole(path, consoleUrl).catch((e) => console.error("console:", e));

  const signIn = async () => {
    setError(null);
    try {
      setLoginUrl(await api.orvixLogin());
      await reloadAccount();
    } catch (e) {
      setError(errorText(e));
    }
  };
  const cancel = async () => {
    try {
      await api.orvixLoginCancel();
    } catch {
      return;
    }
    setLoginUrl(null);
    await reloadAccount().catch(() => {});
  };
  const signOut = async () => {
    try {
      await api.orvixLogout();
    } catch {
      return;
    }
    setDeployments(null);
    setError(null);
    await reloadAccount().catch(() => {});
  };
  const selectWorkspace = async (id: string) => {
    try {
      await api.orvixSelectWorkspace(id);
    } catch {
      return;
    }
    await loadDeployments();
  };
  const followLogin = (e: MouseEvent<HTMLAnchorElement>) => {
    if (!loginUrl) return;
    const path = consolePath(loginUrl, consoleUrl);
    if (path === null) return; // an ordinary link, opened in a new window
    e.preventDefault();
    openConsole(path);
  };

  const shownError = error ?? account?.login_error ?? null;
  const expired = /session has expired/i.test(shownError ?? "");
  const signedIn = !!account?.signed_in && !expired;
  const soon = signedIn && account?.expires_at != null && account.expires_at * 1000 < Date.now() + soonMs;

  return (
    <section className="flex flex-col gap-3 rounded-xl border border-line p-4" aria-label="Orvix">
      <div className="flex items-center gap-3">
        <Server size={18} className="shrink-0 text-muted" />
        <div className="min-w-0 flex-1">
          <div className="font-medium">Orvix</div>
          <div className="text-[12px] text-muted">
            {account?.signed_in
              ? `Signed in${account.email ? ` as ${account.email}` : ""}`
              : "Sign in to use the models you deploy on Orvix."}
          </div>
        </div>
        {signedIn ? (
          <>
            {account!.workspaces.length > 1 && (
              <select
                className={inlineField}
                aria-label="Workspace"
                value={account!.workspace_id ?? ""}
                onChange={(e) => selectWorkspace(e.target.value)}
              >
                {account!.workspaces.map((w) => (
                  <option key={w.id} value={w.id}>
                    {w.name}
                  </option>
                ))}
              </select>
            )}
            <button aria-label="Refresh deployments" className="rounded p-1.5 text-faint hover:bg-hover" onClick={loadDeployments}>
              <RefreshCw size={15} className={loading ? "animate-spin" : ""} />
            </button>
            <button className={outlineButton} onClick={signOut}>
              <LogOut size={14} /> Sign out
            </button>
          </>
        ) : pending ? (
          <button className={outlineButton} onClick={cancel}>
            Cancel
          </button>
        ) : (
          <button className={primaryButton} onClick={signIn}>
            {expired ? "Sign in again" : "Sign in with Orvix"}
          </button>
        )}
      </div>
      {pending && (
        <p className="text-[13px]">
          Finish signing in in your browser.
          {loginUrl && (
            <>
              {" "}
              If it didn't open,{" "}
              <a href={loginUrl} target="_blank" rel="noreferrer" className="text-accent underline" onClick={followLogin}>
                open the sign-in page
              </a>
              .
            </>
          )}
        </p>
      )}
      <ErrorLine text={shownError} />
      {soon && (
        <p className="text-[12px] text-warn">
          Your Orvix session ends soon. Linked deployments keep working; sign in again to refresh this list.
        </p>
      )}
      {signedIn && deployments && deployments.length === 0 && (
        <p className="text-[13px] text-muted">
          No deployments in this workspace yet.{" "}
          <button className="text-accent underline" onClick={() => openConsole("/deployments/new")}>
            Deploy a model
          </button>
        </p>
      )}
      {signedIn &&
        deployments?.map((d) => (
          <DeploymentCard
            key={d.id}
            deployment={d}
            onOpen={() => openConsole(`/deployments/${encodeURIComponent(d.id)}`)}
            onLinked={async () => {
              await loadDeployments();
              await refreshConnections().catch(() => {});
            }}
          />
        ))}
    </section>
  );
}

export function DeploymentCard({
  deployment: d,
  onOpen,
  onLinked,
}: {
  deployment: OrvixDeploymentView;
  onOpen: () => void;
  onLinked: () => void | Promise<void>;
}) {
  const { api } = useApp();
  const [open, setOpen] = useState(false);
  const [key, setKey] = useState("");
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = d.status === "running";
  const dot = running ? "bg-ok" : d.status === "failed" ? "bg-bad" : "bg-warn";
  const second = [d.model, d.region, d.endpoint_url].filter(Boolean).join(" · ");

  const link = async () => {
    if (!key.trim() || checking) return;
    setChecking(true);
    setError(null);
    try {
      await api.orvixLinkDeployment(d.id, key);
      setOpen(false);
      setKey("");
      await onLinked();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setChecking(false);
    }
  };

  return (
    <div className="ml-8 flex flex-col gap-2 border-t border-line pt-3" data-deployment={d.id}>
      <div className="flex items-center gap-3">
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-2">
            <span className="truncate font-medium">{d.name}</span>
            <span className={`h-2 w-2 shrink-0 rounded-full ${dot}`} />
            <span className="text-[12px] text-muted">{statusLabels[d.status] ?? d.status}</span>
          </div>
          <div className="truncate text-[12px] text-faint">{second}</div>
        </div>
        <button aria-label="Open in the Orvix console" className="rounded p-1.5 text-faint hover:bg-hover" onClick={onOpen}>
          <ExternalLink size={15} />
        </button>
        {d.connection_id ? (
          <span className="text-[12px] text-ok">Linked</span>
        ) : (
          <button
            className={outlineButton}
            disabled={!running || !d.endpoint_url}
            title={running ? undefined : "Available once the deployment is running"}
            onClick={() => setOpen((o) => !o)}
          >
            <Link2 size={14} /> Use in Halvane
          </button>
        )}
      </div>
      {open && (
        <div className="flex flex-col gap-1.5">
          <div className="flex gap-2">
            <input
              autoFocus
              type="password"
              autoComplete="off"
              className="input"
              aria-label="Deployment API key"
              value={key}
              onChange={(e) => setKey(e.target.value)}
              onKeyDown={(e) => e.key === "Enter" && link()}
              placeholder={d.api_key_prefix ? `Deployment API key (${d.api_key_prefix})` : "Deployment API key"}
            />
            <button className={primaryButton} disabled={checking || !key.trim()} onClick={link}>
              {checking ? "Checking…" : "Link"}
            </button>
          </div>
          <p className="text-[11px] text-faint">
            The key shown once when the deployment was created. Lost it? Rotate it in the console. Stored in your OS keychain.
            {d.allowlist.length > 0 &&
              ` This deployment only accepts requests from ${d.allowlist.join(", ")}: add this computer's address in the console if it can't connect.`}
          </p>
          <ErrorLine text={error} />
        </div>
      )}
    </div>
  );
}
