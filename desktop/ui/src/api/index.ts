// The `api` object every view reaches the back end through: IPC inside the
// desktop window, the HTTP twin outside it. Decided once, when the page loads.
import { makeHttpApi } from "./http";
import { makeIpcApi } from "./ipc";
import { bridgeName } from "./bridge_name";
import type { Api } from "./types";

export type { Api } from "./types";

export const hasIpcBridge = typeof window !== "undefined" && bridgeName in window;

const tokenKey = "halvane.token";

// The HTTP twin's bearer token arrives once in the page's query (?token=) and
// is kept for the tab's life, so a reload still works; it is taken out of the
// address so that it does not linger in the history.
function httpToken(): string {
  const url = new URL(window.location.href);
  const given = url.searchParams.get("token");
  if (given !== null) {
    try {
      sessionStorage.setItem(tokenKey, given);
    } catch {
      // Without session storage the token lives in this page only.
    }
    url.searchParams.delete("token");
    window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
    return given;
  }
  try {
    return sessionStorage.getItem(tokenKey) ?? "";
  } catch {
    return "";
  }
}

function buildHttpApi(): Api {
  return makeHttpApi({
    fetch: window.fetch.bind(window),
    token: httpToken(),
    open: (url) => {
      window.open(url, "_blank", "noopener");
    },
  });
}

export const apiReady: Promise<Api> = hasIpcBridge
  ? import("./client").then((c) =>
      makeIpcApi({
        invoke: (command, args) => c.invoke(command, args),
        channel: (onMessage) => {
          const ch = new c.Channel();
          ch.onmessage = onMessage;
          return ch;
        },
      }),
    )
  : Promise.resolve(buildHttpApi());
