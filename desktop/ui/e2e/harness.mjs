// The end-to-end harness: halvane-http on a temporary data folder serving the
// built UI, the fake OpenAI-compatible service registered as a connection,
// and Debian's Chromium driven by playwright-core. Every wait is on a state
// of the page or a line of a child's output, never on the clock.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

const env = (name, fallback) => {
  const v = process.env[name] ?? fallback;
  if (!v) throw new Error(`${name} is not set (run the end-to-end tests through ctest)`);
  return v;
};

// Resolves with the child's first `count` lines of standard output; keeps
// every line of standard error in `log`.
function startChild(program, args, count, env = {}) {
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "pipe"], env: { ...process.env, ...env } });
  const log = [];
  const waiters = [];
  createInterface({ input: child.stderr }).on("line", (line) => {
    log.push(line);
    for (const w of [...waiters]) if (w.test(line)) w.resolve(line);
  });
  const lines = new Promise((resolve, reject) => {
    const got = [];
    const rl = createInterface({ input: child.stdout });
    rl.on("line", (line) => {
      got.push(line);
      if (got.length === count) resolve(got);
    });
    child.on("exit", (code) => reject(new Error(`${program} ended (${code}) before it was ready:\n${log.join("\n")}`)));
    child.on("error", reject);
  });
  // Resolves when a line of standard error (already seen or still to come)
  // matches `re`.
  const stderrLine = (re) => {
    const seen = log.find((l) => re.test(l));
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve) => waiters.push({ test: (l) => re.test(l), resolve }));
  };
  return { child, lines, log, stderrLine };
}

function stopChild(child) {
  if (child.exitCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.on("exit", () => resolve());
    child.stdin.end();
    child.kill("SIGTERM");
  });
}

export const fakeConnectionId = "fake";
export const fakeModel = "fake-model";

// The fake Orvix cloud (account API, console sign-in page, one deployment).
export async function startFakeCloud() {
  const cloud = startChild(env("HALVANE_FAKE_ORVIX"), [], 1);
  const [url] = await cloud.lines;
  return { url, stop: () => stopChild(cloud.child) };
}

// No back end of these tests ever reaches the real cloud: without a fake one
// its addresses are a closed loopback port.
const noCloud = "http://127.0.0.1:9";
// Ahead on the back end's PATH: an "xdg-open" that starts nothing and names
// what it was given on the back end's standard error ("xdg-open: <target>").
const fakeOpener = join(dirname(fileURLToPath(import.meta.url)), "bin");

// One request on a connection of its own. A pooled connection that sat idle
// while a loaded machine launched Chromium could be closed by the server's
// keep-alive limit just as the next request went out on it, and fetch then
// failed with "other side closed".
function request(url, method, token, body) {
  const payload = body ? JSON.stringify(body) : undefined;
  const headers = { authorization: `Bearer ${token}` };
  if (payload) headers["content-type"] = "application/json";
  if (payload) headers["content-length"] = Buffer.byteLength(payload);
  return new Promise((resolve, reject) => {
    const req = httpRequest(url, { method, headers, agent: false }, (res) => {
      const parts = [];
      res.on("data", (part) => parts.push(part));
      res.on("end", () => resolve({ status: res.statusCode, text: Buffer.concat(parts).toString("utf8") }));
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end(payload);
  });
}

// halvane-http with the fake provider connected (serving `models`, else its
// one default model), and the cloud at `cloudUrl`. `stop` ends both and
// removes the data folder.
export async function startBackend({ cloudUrl = noCloud, models = [] } = {}) {
  const data = mkdtempSync(join(tmpdir(), "halvane-ui-e2e-"));
  const fake = startChild(env("HALVANE_FAKE_OPENAI"), models.flatMap((m) => ["--model", m]), 1);
  const [fakeUrl] = await fake.lines;
  // A home of its own, so the agents' workspaces never land in the user's.
  const home = join(data, "home");
  mkdirSync(home);
  const http = startChild(
    env("HALVANE_HTTP"),
    ["--data", join(data, "data"), "--port", "0", "--web", env("HALVANE_UI_DIST")],
    2,
    { HOME: home, ORVIX_API_URL: cloudUrl, ORVIX_CONSOLE_URL: cloudUrl, PATH: `${fakeOpener}:${process.env.PATH}` },
  );
  const [base, tokenLine] = await http.lines;
  const token = tokenLine.replace(/^token: /, "");
  const call = async (method, route, body) => {
    const { status, text } = await request(base + route, method, token, body);
    if (status < 200 || status > 299) throw new Error(`${method} ${route}: HTTP ${status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  await call("POST", "/api/providers", {
    kind: "open_ai_compat",
    id: fakeConnectionId,
    label: "Fake OpenAI",
    base_url: fakeUrl,
    api_key: null,
  });
  // Whatever the first start found on this machine (a local Ollama, coding
  // agents on the PATH) is switched off, so every turn goes to the fake.
  const others = (await call("GET", "/api/connections")).map((c) => c.config.id).filter((id) => id !== fakeConnectionId);
  if (others.length) {
    const settings = await call("GET", "/api/settings");
    await call("PUT", "/api/settings", { ...settings, disabled_providers: others });
  }
  return {
    base,
    token,
    fakeUrl,
    home,
    call,
    stderrLine: http.stderrLine,
    url: (hash = "") => `${base}/?token=${token}${hash}`,
    async stop() {
      await stopChild(http.child);
      await stopChild(fake.child);
      rmSync(data, { recursive: true, force: true });
    },
  };
}

// HALVANE_HEADFUL=1 shows the browser (under Xvfb for the benchmark, where
// painting costs what it costs a user without a GPU).
export async function launchBrowser() {
  return chromium.launch({
    headless: process.env.HALVANE_HEADFUL !== "1",
    executablePath: env("HALVANE_CHROMIUM", "/usr/bin/chromium"),
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// A page that fails the test on any uncaught error in the page.
export async function newPage(browser, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 720 }, ...options });
  // Every wait is on a state of the page; its limit only guards against a
  // hang, and a loaded machine can take many times the usual second.
  context.setDefaultTimeout(120_000);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  page.errors = errors;
  return page;
}

export async function screenshot(page, name) {
  const dir = process.env.HALVANE_UI_SHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`) });
}

// The fake desktop bridge, run in the page before its scripts: answers each
// command from `answers` ({value} or {error}), records every call in
// window.__ipc.calls and lets the test send channel messages through
// window.__ipc.emit(marker, message), the marker being the channel's value
// in the recorded arguments.
export function fakeBridge(answers) {
  const channels = new Map();
  let next = 1;
  const calls = [];
  const prefix = "__CHANNEL__:";
  window.__ipc = {
    calls,
    emit: (marker, message) => channels.get(Number(String(marker).slice(prefix.length)))?.(message),
    answers,
  };
  window.__HALVANE_BRIDGE__ = {
    channel(callback) {
      const id = next++;
      channels.set(id, callback);
      return id;
    },
    marker(id) {
      return prefix + id;
    },
    unchannel(id) {
      channels.delete(id);
    },
    invoke(command, args) {
      const sent = JSON.parse(JSON.stringify(args ?? {}));
      calls.push({ command, args: sent });
      const a = window.__ipc.answers[command];
      if (a && "error" in a) return Promise.reject(a.error);
      return Promise.resolve(a ? a.value : null);
    },
  };
}

export const defaultAgent = {
  id: "default",
  name: "Assistant",
  role: "General assistant",
  description: "Routes every message to the best enabled model.",
  instructions: "",
  avatar: "",
  color: "#305AFF",
  model: null,
  tools: ["files", "web"],
  auto_approve: [],
  workspace: "",
  department: "",
  created_at: 0,
};

export const baseSettings = {
  disabled_providers: [],
  disabled_models: [],
  prefer_local: true,
  category_preferences: {},
  approval_mode: "ask_changes",
  compress_after_tokens: 20000,
  compression_model: null,
  search_provider: "auto",
  searxng_url: null,
};

// Answers for a bridge page with one agent and the given chats.
export function bridgeAnswers({ chats = [], messages = [], extra = {} } = {}) {
  return {
    meta: { value: { classifiers: [], openai_presets: [], workspaces_root: "/tmp/w", search_keys: [], search_chain: [] } },
    get_settings: { value: baseSettings },
    connections: { value: [] },
    chats: { value: chats },
    agents: { value: [defaultAgent] },
    messages: { value: messages },
    chunks: { value: [] },
    new_chat: { value: "c-new" },
    ...extra,
  };
}

// The back end and a browser for the tests of one file: started before the
// first test, ended after the last. Read them as h.backend and h.browser;
// with `cloud`, the fake cloud the back end signs in to as h.cloud; `models`
// go to the fake provider.
export function withBackend({ cloud = false, models = [] } = {}) {
  const h = {};
  before(async () => {
    if (cloud) h.cloud = await startFakeCloud();
    [h.backend, h.browser] = await Promise.all([startBackend({ cloudUrl: h.cloud?.url, models }), launchBrowser()]);
  });
  after(async () => {
    await h.browser?.close();
    await h.backend?.stop();
    await h.cloud?.stop();
  });
  return h;
}
