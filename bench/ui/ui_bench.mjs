// The web UI in Chromium through the end-to-end harness, with the back end's
// answers played by the fake desktop bridge so that only the UI is timed:
//   1. render a stored chat of 1 000 messages with Markdown (aim: 200 ms),
//      from the page asking for the messages until they are painted;
//   2. the longest main-thread task while a reply of 5 000 small deltas
//      (a word each, a paragraph every 50) streams in, each delta in a task
//      of its own (aim: none over 50 ms),
//      from PerformanceObserver long-task entries;
//   3. the main thread's time per key typed into the composer, against a
//      plain textarea of the same size in the same place (aim: at most 2×),
//      from the browser's own task-duration counter over 200 keys.
// Run through CMake: cmake --build build --target bench-ui
import { bridgeAnswers, fakeBridge, launchBrowser, newPage, startBackend } from "../../desktop/ui/e2e/harness.mjs";

const renderAim = 200;
const taskAim = 50;
const runs = 5;

function storedChat(n) {
  const messages = [];
  for (let i = 1; i <= n; i++) {
    const user = i % 2 === 1;
    messages.push({
      id: i,
      role: user ? "user" : "assistant",
      content: user
        ? `Question ${i}: what about item ${i}?`
        : `**Answer ${i}.** Here is a list:\n\n- point \`a${i}\`\n- point b with a [link](https://example.org/${i})\n\n\`\`\`js\nconst x = ${i};\n\`\`\`\n\n| k | v |\n|---|---|\n| ${i} | ok |`,
      images: [],
      model: user ? null : "fake/fake-model",
      route: null,
      created_at: i,
    });
  }
  return messages;
}

// In the page: stamps the moment the messages are asked for, and resolves
// once the chat is on screen at its newest message (older ones render as
// the reader scrolls up) and a frame has been painted after it.
function timeRender(count) {
  return new Promise((resolve) => {
    const check = () => {
      const list = document.querySelector('[data-testid="messages"]');
      if (list && list.innerText.includes(`Answer ${count}.`) && window.__askedAt !== undefined) {
        requestAnimationFrame(() =>
          setTimeout(() => resolve({ ms: performance.now() - window.__askedAt, rendered: list.querySelectorAll("[data-role]").length }), 0),
        );
        return;
      }
      requestAnimationFrame(check);
    };
    check();
  });
}

// In the page: starts a reply, feeds it `n` deltas one task each, and
// reports the long tasks seen meanwhile.
async function streamDeltas(n) {
  const call = () => window.__ipc.calls.find((c) => c.command === "send");
  const box = document.querySelector("textarea");
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
  setter.call(box, "stream please");
  box.dispatchEvent(new Event("input", { bubbles: true }));
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  document.querySelector('button[aria-label="Send"]').click();
  while (!call()) await new Promise((r) => setTimeout(r, 0));
  const channel = call().args.onEvent;
  const tasks = [];
  const observer = new PerformanceObserver((list) => {
    for (const e of list.getEntries()) tasks.push(e.duration);
  });
  observer.observe({ type: "longtask" });
  const port = new MessageChannel();
  const started = performance.now();
  await new Promise((resolve) => {
    let i = 0;
    port.port1.onmessage = () => {
      i++;
      // Words, with a paragraph break every 50, as a long reply comes.
      window.__ipc.emit(channel, { type: "delta", text: i % 50 === 0 ? `w${i}\n\n` : `w${i} ` });
      if (i < n) port.port2.postMessage(0);
      else resolve();
    };
    port.port2.postMessage(0);
  });
  window.__ipc.emit(channel, { type: "done", input_tokens: 1, output_tokens: n });
  // The last delta's render and paint, then the observer's last entries.
  const last = `w${n}`;
  while (!document.body.innerText.includes(last)) await new Promise((r) => requestAnimationFrame(r));
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  for (const e of observer.takeRecords()) tasks.push(e.duration);
  observer.disconnect();
  return { total: performance.now() - started, longest: tasks.length ? Math.max(...tasks) : 0, long: tasks.length };
}

const typingAim = 2;
const keys = 200;

// The main thread's busy time (ms) while `keys` keys are typed into the
// element `selector` names, as Chromium counts it; every key is waited for
// up to its painted frame.
async function typingCost(page, cdp, selector) {
  const box = page.locator(selector);
  await box.click();
  await box.fill("");
  const busy = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
  const before = await busy();
  for (let i = 0; i < keys; i++) {
    await page.keyboard.type(i % 40 === 39 ? " " : "abcdefghij"[i % 10]);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  }
  const after = await busy();
  // The waiting itself costs the same in both: a frame and a task per key.
  return ((after - before) * 1000) / keys;
}

// A plain textarea over the composer's own, the same size and font.
function plainTextarea() {
  const own = document.querySelector('[data-testid="composer"] textarea');
  const r = own.getBoundingClientRect();
  const plain = document.createElement("textarea");
  plain.id = "plain";
  Object.assign(plain.style, {
    position: "fixed",
    left: `${r.left}px`,
    top: `${r.top}px`,
    width: `${r.width}px`,
    height: `${r.height}px`,
    font: getComputedStyle(own).font,
    zIndex: "50",
  });
  document.body.append(plain);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const [backend, browser] = await Promise.all([startBackend(), launchBrowser()]);
try {
  const count = 1000;
  const answers = bridgeAnswers({
    chats: [
      { id: "c1", title: "Long chat", updated_at: 2, agent_id: "default", approval_mode: null },
      { id: "c2", title: "Another long chat", updated_at: 1, agent_id: "default", approval_mode: null },
    ],
    messages: storedChat(count),
  });
  const times = [];
  let streaming;
  let rendered = 0;
  const warm = [];
  for (let run = 0; run < runs; run++) {
    const page = await newPage(browser);
    await page.addInitScript(fakeBridge, answers);
    await page.addInitScript(() => {
      const wrap = () => {
        const bridge = window.__HALVANE_BRIDGE__;
        const invoke = bridge.invoke.bind(bridge);
        bridge.invoke = (command, args) => {
          if (command === "messages") window.__askedAt = performance.now();
          return invoke(command, args);
        };
      };
      wrap();
    });
    await page.goto(backend.url());
    const r = await page.evaluate(timeRender, count);
    times.push(r.ms);
    rendered = r.rendered;
    // The same again in a page that has rendered Markdown before.
    await page.evaluate(() => {
      window.__askedAt = undefined;
    });
    const measured = page.evaluate(timeRender, count);
    await page.locator('[data-chat="c2"]').click();
    warm.push((await measured).ms);
    if (run === runs - 1) streaming = await page.evaluate(streamDeltas, 5000);
    await page.context().close();
  }

  // Typing, in a page on a new conversation with the agent panel shown.
  const composerKey = [];
  const plainKey = [];
  for (let run = 0; run < runs; run++) {
    const page = await newPage(browser);
    await page.addInitScript(fakeBridge, bridgeAnswers());
    await page.goto(backend.url());
    await page.getByPlaceholder("Message Assistant").waitFor();
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable", { timeDomain: "threadTicks" });
    composerKey.push(await typingCost(page, cdp, '[data-testid="composer"] textarea'));
    await page.evaluate(plainTextarea);
    plainKey.push(await typingCost(page, cdp, "#plain"));
    await page.context().close();
  }
  const render = median(times);
  const list = (xs) => xs.map((t) => t.toFixed(0)).join(", ");
  console.log(`render ${count} stored messages, first chat of a fresh page: median ${render.toFixed(1)} ms of ${runs} (${list(times)}), ${rendered} rendered at first, aim ${renderAim} ms`);
  console.log(`render ${count} stored messages, next chat: median ${median(warm).toFixed(1)} ms of ${runs} (${list(warm)})`);
  const longest = streaming.long ? `longest ${streaming.longest.toFixed(1)} ms` : "longest under 50 ms";
  console.log(
    `stream 5000 deltas (a word each, a paragraph every 50): ${streaming.total.toFixed(0)} ms in all, ${streaming.long} tasks over ${taskAim} ms, ${longest}, aim none over ${taskAim} ms`,
  );
  const typing = median(composerKey) / median(plainKey);
  console.log(
    `type ${keys} keys: composer median ${median(composerKey).toFixed(2)} ms a key (${list(composerKey)}), plain textarea ${median(plainKey).toFixed(2)} ms (${list(plainKey)}), ${typing.toFixed(2)}×, aim at most ${typingAim}×`,
  );
  console.log(
    `ratio (each smaller is better) render/aim ${(render / renderAim).toFixed(2)} (at most 1 meets it), long tasks ${streaming.long} (aim 0), typing composer/plain ${typing.toFixed(2)}× (aim at most ${typingAim}×)`,
  );
} finally {
  await browser.close();
  await backend.stop();
}
