// Start-up of the halvane program under a private X server: the time from
// exec to the page's first render (the page's own first-contentful-paint
// entry, taken through the program's probe socket; aim 0.5 s) and the
// resident memory of the whole process tree, the program and WebKit's
// processes, idle with the UI shown (aim 200 MB). Beside it in the same
// run, the anchor of a browser-based peer: headless Chromium loading the
// same built UI from a local static server, from its launch to its first
// paint, and its process tree's memory. The ratios are printed last.
// Run through CMake: cmake --build build --target bench-desktop-startup
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run the benchmark through CMake)`);
  return v;
};
const program = env("HALVANE_PROGRAM");
const dist = env("HALVANE_UI_DIST");
const chromiumPath = env("HALVANE_CHROMIUM");
const { chromium } = createRequire(join(here, "../../desktop/ui/package.json"))("playwright-core");

const runs = 5;
const idleMs = 2000; // how long the UI sits before its memory is read
const renderAim = 500;
const memoryAim = 200;

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// The resident set of `pid` and all its descendants, in MB.
function treeRss(pid) {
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
      const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${p}/status`, "utf8"));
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

async function halvaneRun(display) {
  const home = mkdtempSync(join(tmpdir(), "halvane-bench-"));
  mkdirSync(join(home, "bin"));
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
  const lines = createInterface({ input: probe });
  const waiting = [];
  lines.on("line", (l) => {
    const m = JSON.parse(l);
    for (const w of [...waiting]) if (w.match(m)) w.resolve(m);
  });
  const next = (match) => new Promise((resolve) => waiting.push({ match, resolve }));
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  const loaded = next((m) => m.event === "loaded");
  await Promise.race([loaded, exited.then((c) => Promise.reject(new Error(`halvane ended (${c}):\n${log.join("\n")}`)))]);
  const answer = next((m) => m.id === 1);
  probe.write(JSON.stringify({ id: 1, js: renderedJs }) + "\n");
  const painted = await answer;
  if (painted.error) throw new Error(painted.error);
  await pause(idleMs);
  const rss = treeRss(child.pid);
  probe.write(JSON.stringify({ id: 2, close: true }) + "\n");
  const code = await exited;
  rmSync(home, { recursive: true, force: true });
  if (code !== 0) throw new Error(`halvane ended with ${code}:\n${log.join("\n")}`);
  return { render: painted.ok - start, rss };
}

async function chromiumRun(url) {
  const start = Date.now();
  const server = await chromium.launchServer({
    executablePath: chromiumPath,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
  const browser = await chromium.connect(server.wsEndpoint());
  const page = await browser.newPage();
  await page.goto(url);
  const painted = await page.evaluate(`(async () => { ${renderedJs} })()`);
  await pause(idleMs);
  const rss = treeRss(server.process().pid);
  await browser.close();
  await server.close();
  return { render: painted - start, rss };
}

const { x, display } = await startXvfb();
const server = await staticServer();
const url = `http://127.0.0.1:${server.address().port}/`;
const desk = [];
const anchor = [];
try {
  for (let i = 0; i < runs; i++) {
    desk.push(await halvaneRun(display));
    anchor.push(await chromiumRun(url));
  }
} finally {
  server.close();
  x.kill();
}

const line = (name, v, unit, aim) =>
  console.log(`${name.padEnd(40)} median ${median(v).toFixed(1)} ${unit} (runs: ${v.map((n) => n.toFixed(0)).join(" ")})` +
    (aim ? `; aim ${aim} ${unit}` : ""));
const r = (v) => v.map((s) => s.render);
const m = (v) => v.map((s) => s.rss);
line("halvane: exec to first render", r(desk), "ms", renderAim);
line("halvane: process tree idle, resident", m(desk), "MB", memoryAim);
line("chromium (anchor): launch to first paint", r(anchor), "ms");
line("chromium (anchor): process tree, resident", m(anchor), "MB");
console.log(`ratio halvane / chromium, memory:       ${(median(m(desk)) / median(m(anchor))).toFixed(2)}`);
console.log(`ratio halvane / chromium, first render: ${(median(r(desk)) / median(r(anchor))).toFixed(2)}`);
