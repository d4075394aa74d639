// Start-up of the halvane program under a private X server, with a fresh
// data folder and with one an earlier start has left (its database, its
// detected connections): the time from exec to the window being mapped (aim
// 0.5 s) and to the page's first paint (the page's own first-contentful-paint
// entry, taken through the program's probe socket; aim 1 s), and the memory
// of the whole process tree, the program and WebKit's processes, after 10 s
// idle with the UI shown: the proportional set size (PSS, each shared page
// divided among the processes that map it) summed from
// /proc/PID/smaps_rollup (aim 200 MB). Beside it in the same run, taking
// turns, the anchor of a browser-based peer: headless Chromium started
// directly (no driver in between) on the same built UI from a local static
// server, its first paint read through its own DevTools pipe, and its
// process tree's PSS after the same idle.
// Run through CMake, inside a D-Bus session with a keyring (scripts/test
// sets one up): cmake --build build --target bench-desktop-startup
// Arguments: [runs] (default 5).
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { createInterface } from "node:readline";

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run the benchmark through CMake)`);
  return v;
};
const program = env("HALVANE_PROGRAM");
const dist = env("HALVANE_UI_DIST");
const chromiumPath = env("HALVANE_CHROMIUM");

const runs = Number(process.argv[2] ?? 5);
const idleMs = 10000; // how long the UI sits before its memory is read
const mappedAim = 500;
const paintAim = 1000;
const memoryAim = 200;

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// The proportional set size of `pid` and all its descendants, in MB.
function treePss(pid) {
  const children = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  let kb = 0;
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop();
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${p}/smaps_rollup`, "utf8"));
      if (m) kb += Number(m[1]);
    } catch {
      // gone meanwhile
    }
    todo.push(...(children.get(p) ?? []));
  }
  return kb / 1024;
}

function startXvfb() {
  const x = spawn("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  return new Promise((resolve, reject) => {
    createInterface({ input: x.stdio[3] }).once("line", (n) => resolve({ x, display: ":" + n.trim() }));
    x.on("exit", () => reject(new Error("Xvfb did not start")));
  });
}

// The same built UI over plain HTTP; unknown paths get the entry document.
function staticServer() {
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };
  const server = createServer((req, res) => {
    let path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    if (path.endsWith("/")) path += "index.html";
    let file = join(dist, path);
    if (!file.startsWith(dist) || !existsSync(file)) file = join(dist, "index.html");
    res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// In the page: resolves once React has put something into the root and a
// frame has been painted after it; gives the first paint on the epoch clock.
const renderedJs = `
  await new Promise((resolve) => {
    const root = document.getElementById("root");
    if (root && root.children.length) return resolve();
    const watch = new MutationObserver(() => { if (root.children.length) { watch.disconnect(); resolve(); } });
    watch.observe(root, { childList: true });
  });
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const fcp = performance.getEntriesByName("first-contentful-paint")[0];
  return performance.timeOrigin + (fcp ? fcp.startTime : performance.now());`;

// One start of the program on `home` (made when missing); the exec, mapped
// and first-paint times on the epoch clock, and the tree's PSS after idling.
async function halvaneRun(display, home) {
  mkdirSync(join(home, "bin"), { recursive: true });
  const childEnv = {
    ...process.env,
    DISPLAY: display,
    GDK_BACKEND: "x11",
    NO_AT_BRIDGE: "1",
    XDG_DATA_HOME: join(home, "data"),
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_CACHE_HOME: join(home, "cache"),
    PATH: join(home, "bin"),
    HALVANE_PROBE_FD: "3",
  };
  delete childEnv.WAYLAND_DISPLAY;
  const start = Date.now();
  const child = spawn(program, [], { env: childEnv, stdio: ["ignore", "ignore", "pipe", "pipe"] });
  const log = [];
  createInterface({ input: child.stderr }).on("line", (l) => log.push(l));
  const probe = child.stdio[3];
  const seen = [];
  const waiting = [];
  createInterface({ input: probe }).on("line", (l) => {
    const m = JSON.parse(l);
    m.arrived = Date.now();
    seen.push(m);
    for (const w of [...waiting]) if (w.match(m)) w.resolve(m);
  });
  const next = (match) =>
    new Promise((resolve) => {
      const earlier = seen.find(match);
      if (earlier) resolve(earlier);
      else waiting.push({ match, resolve });
    });
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  const ended = exited.then((c) => Promise.reject(new Error(`halvane ended (${c}):\n${log.join("\n")}`)));
  const mapped = next((m) => m.event === "mapped");
  await Promise.race([next((m) => m.event === "loaded"), ended]);
  const answer = next((m) => m.id === 1);
  probe.write(JSON.stringify({ id: 1, js: renderedJs }) + "\n");
  const painted = await Promise.race([answer, ended]);
  if (painted.error) throw new Error(painted.error);
  const map = await Promise.race([mapped, ended]);
  await pause(idleMs);
  const pss = treePss(child.pid);
  probe.write(JSON.stringify({ id: 2, close: true }) + "\n");
  const code = await exited;
  if (code !== 0) throw new Error(`halvane ended with ${code}:\n${log.join("\n")}`);
  return { mapped: (map.at ?? map.arrived) - start, paint: painted.ok - start, pss };
}

// Headless Chromium on `url`, driven through --remote-debugging-pipe: its
// messages are JSON texts ended by a NUL byte, commands on fd 3, answers on fd 4.
async function chromiumRun(url) {
  const profile = mkdtempSync(join(tmpdir(), "halvane-bench-chromium-"));
  const start = Date.now();
  const child = spawn(
    chromiumPath,
    ["--headless", "--remote-debugging-pipe", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-default-browser-check",
      `--user-data-dir=${profile}`, url],
    { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"] },
  );
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  const pending = new Map();
  let buffered = "";
  child.stdio[4].on("data", (chunk) => {
    buffered += chunk.toString("utf8");
    for (let end; (end = buffered.indexOf("\0")) >= 0; buffered = buffered.slice(end + 1)) {
      const m = JSON.parse(buffered.slice(0, end));
      if (m.id !== undefined && pending.has(m.id)) {
        pending.get(m.id)(m);
        pending.delete(m.id);
      }
    }
  });
  let ids = 0;
  const send = (method, params = {}, sessionId) =>
    new Promise((resolve) => {
      const id = ++ids;
      pending.set(id, resolve);
      child.stdio[3].write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + "\0");
    });
  try {
    let target;
    while (!(target = (await send("Target.getTargets")).result?.targetInfos.find((t) => t.type === "page")))
      await pause(10);
    const { sessionId } = (await send("Target.attachToTarget", { targetId: target.targetId, flatten: true })).result;
    // Until the page of `url` is the one evaluated (the first may be a blank one).
    let painted;
    for (;;) {
      const r = await send(
        "Runtime.evaluate",
        {
          expression: `(async () => { if (!location.href.startsWith(${JSON.stringify(url)})) return null; ${renderedJs} })()`,
          awaitPromise: true,
          returnByValue: true,
        },
        sessionId,
      );
      painted = r.result?.result?.value;
      if (typeof painted === "number") break;
      await pause(10);
    }
    await pause(idleMs);
    const pss = treePss(child.pid);
    return { paint: painted - start, pss };
  } finally {
    // Closed as a user would, so its helper processes are gone before the
    // profile is removed.
    child.stdio[3].write(JSON.stringify({ id: ++ids, method: "Browser.close" }) + "\0");
    const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
    await exited;
    clearTimeout(timer);
    rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

const { x, display } = await startXvfb();
const server = await staticServer();
const url = `http://127.0.0.1:${server.address().port}/`;
const existing = mkdtempSync(join(tmpdir(), "halvane-bench-existing-"));
const fresh = [];
const kept = [];
const anchor = [];
try {
  await halvaneRun(display, existing); // leaves the data folder the "existing" runs start on
  for (let i = 0; i < runs; i++) {
    const home = mkdtempSync(join(tmpdir(), "halvane-bench-"));
    try {
      fresh.push(await halvaneRun(display, home));
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
    kept.push(await halvaneRun(display, existing));
    anchor.push(await chromiumRun(url));
  }
} finally {
  server.close();
  x.kill();
  rmSync(existing, { recursive: true, force: true });
}

const line = (name, v, unit, aim) =>
  console.log(
    `${name.padEnd(52)} median ${median(v).toFixed(0).padStart(5)} ${unit} (runs: ${v.map((n) => n.toFixed(0)).join(" ")})` +
      (aim ? `; aim ${aim} ${unit}` : ""),
  );
const pick = (v, key) => v.map((s) => s[key]);
console.log(`${runs} rounds, each: halvane on a fresh data folder, on an existing one, headless Chromium`);
line("halvane, fresh data folder: exec to window mapped", pick(fresh, "mapped"), "ms", mappedAim);
line("halvane, fresh data folder: exec to first paint", pick(fresh, "paint"), "ms", paintAim);
line("halvane, existing data folder: exec to window mapped", pick(kept, "mapped"), "ms", mappedAim);
line("halvane, existing data folder: exec to first paint", pick(kept, "paint"), "ms", paintAim);
line("chromium (anchor): exec to first paint", pick(anchor, "paint"), "ms");
line(`halvane, existing data folder: PSS after ${idleMs / 1000} s idle`, pick(kept, "pss"), "MB", memoryAim);
line(`chromium (anchor): PSS after ${idleMs / 1000} s idle`, pick(anchor, "pss"), "MB");
const paints = [...pick(fresh, "paint"), ...pick(kept, "paint")];
console.log(
  `ratio chromium / halvane (larger is better; above 1 halvane is ahead): first paint ${(median(pick(anchor, "paint")) / median(paints)).toFixed(2)}, ` +
    `memory (PSS) ${(median(pick(anchor, "pss")) / median(pick(kept, "pss"))).toFixed(2)}`,
);
