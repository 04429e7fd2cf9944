// Shared pieces of the browser tests: the simulated cloud service, the real
// agent on its fixed panel port, and a headless Chromium that records every
// request and console message of the page.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import { isDeepStrictEqual } from "node:util";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, "..", "..");
export const BUILD = path.resolve(process.env.VELANU_BUILD_DIR || path.join(ROOT, "build"));
export const AGENT_BIN = path.join(BUILD, "velanu-nubo");
export const SIM_BIN = [path.join(BUILD, "tools", "velanu-sim"), path.join(BUILD, "tools", "sim", "velanu-sim")]
  .find((p) => fs.existsSync(p)) || path.join(BUILD, "tools", "velanu-sim");
export const PANEL_PORT = 17321;
export const PANEL = `http://127.0.0.1:${PANEL_PORT}/`;
export const SHOTS = path.join(BUILD, "screenshots");

export const PAIR_CODE = "123456";
export const ORG = "Panadería Núñez";
export const AGENT_NAME = "Caja 1";

// The page's own timers, the tests' copy of the constants of the same names among the timers at
// the top of panel/page.html's script (after `const KIND`); panel.test.mjs checks that the page
// still has these values.
// POLL_MS: the polling while the stream is broken or the agent is silent (`setInterval(refresh,
// POLL_MS)` in `listen`'s onerror and in `agentSilent`).
export const POLL_MS = 3000;
// QUIET_MS: how long the page goes without a word from the agent before it asks for the state
// (`heardFromAgent`).
export const QUIET_MS = 25000;
// STATE_ANSWER_MS: how long that question has to be answered before the agent is taken as not
// running (`refresh`).
export const STATE_ANSWER_MS = 5000;
// RERENDER_MS: the render without news that keeps the relative times fresh, counted from the
// page's load (the `setInterval` at the end of the script).
export const RERENDER_MS = 30000;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

/** Polls fn until it returns a truthy value; throws with the last value seen. */
export async function waitFor(fn, { timeout = 10000, interval = 100, what = "condition", rethrow = false } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      if (rethrow) throw e;
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
    await sleep(interval);
  }
}

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: "127.0.0.1", port });
    s.once("connect", () => { s.destroy(); resolve(true); });
    s.once("error", () => resolve(false));
  });
}

function firstLine(stream, timeout) {
  return new Promise((resolve, reject) => {
    let buf = "";
    const timer = setTimeout(() => reject(new Error("no first line within " + timeout + " ms: " + buf)), timeout);
    const onData = (chunk) => {
      buf += chunk;
      const i = buf.indexOf("\n");
      if (i >= 0) {
        clearTimeout(timer);
        stream.off("data", onData);
        resolve(buf.slice(0, i));
      }
    };
    stream.setEncoding("utf8");
    stream.on("data", onData);
    stream.once("end", () => { clearTimeout(timer); reject(new Error("stream ended before first line: " + buf)); });
  });
}

function stopProcess(proc, signal = "SIGTERM") {
  return new Promise((resolve) => {
    if (proc.exitCode !== null || proc.signalCode !== null) return resolve();
    const t = setTimeout(() => { try { proc.kill("SIGKILL"); } catch {} }, 3000);
    proc.once("exit", () => { clearTimeout(t); resolve(); });
    try { proc.kill(signal); } catch { clearTimeout(t); resolve(); }
  });
}

// ---------------------------------------------------------------- simulator
export class Sim {
  constructor(proc, url) {
    this.proc = proc;
    this.url = url;
  }
  async call(method, p, body) {
    const r = await fetch(this.url + p, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    if (!r.ok) throw new Error(`sim ${method} ${p}: ${r.status} ${text}`);
    try { return JSON.parse(text); } catch { return text; }
  }
  post(p, body) { return this.call("POST", p, body ?? {}); }
  get(p) { return this.call("GET", p); }
  requests() { return this.get("/_sim/requests"); }
  results() { return this.get("/_sim/results"); }
  stop() { return stopProcess(this.proc); }
}

export async function startSim({ pollWaitMs = 300 } = {}) {
  if (!fs.existsSync(SIM_BIN)) throw new Error("missing simulator: " + SIM_BIN);
  const proc = spawn(SIM_BIN, ["--port", "0", "--poll-wait-ms", String(pollWaitMs)], { stdio: ["ignore", "pipe", "pipe"] });
  proc.stderr.resume();
  const line = await firstLine(proc.stdout, 10000);
  proc.stdout.resume();
  const m = /http:\/\/127\.0\.0\.1:\d+/.exec(line);
  if (!m) { await stopProcess(proc); throw new Error("unexpected first line of the simulator: " + line); }
  const sim = new Sim(proc, m[0]);
  await sim.post("/_sim/pair-code", { code: PAIR_CODE, org: ORG, agent: AGENT_NAME, drawer_pin: 0 });
  return sim;
}

// -------------------------------------------------------------------- agent
export class Agent {
  // wrap: a command the agent's own command line is appended to, to start it in other
  // surroundings (a mount namespace with its own /dev); it must end by exec-ing the agent.
  constructor(dataDir, simUrl, wrap = []) {
    this.dataDir = dataDir;
    this.simUrl = simUrl;
    this.wrap = wrap;
    this.proc = null;
    this.token = "";
    this.stderr = "";
  }

  async start() {
    if (!fs.existsSync(AGENT_BIN)) throw new Error("missing agent: " + AGENT_BIN);
    // The panel port is fixed and shared with every other test that runs an agent: wait for it,
    // and try again when another agent took it between our check and our start.
    for (let attempt = 1; ; attempt++) {
      await waitFor(async () => !(await portOpen(PANEL_PORT)), { timeout: 120000, interval: 250, what: `port ${PANEL_PORT} to be free` });
      try {
        await this.startOnce();
        return this;
      } catch (e) {
        if (!e.portTaken || attempt >= 5) throw e;
      }
    }
  }

  async startOnce() {
    const key = path.join(this.dataDir, "ipc.key");
    fs.rmSync(key, { force: true });
    this.stderr = "";
    const argv = [AGENT_BIN, "--no-tray", "--data-dir", this.dataDir, "--server", this.simUrl];
    const [program, ...args] = [...this.wrap, ...argv];
    this.proc = spawn(program, args, { stdio: ["ignore", "ignore", "pipe"] });
    this.proc.stderr.setEncoding("utf8");
    this.proc.stderr.on("data", (d) => { this.stderr += d; });
    const proc = this.proc;
    await waitFor(async () => {
      if (proc.exitCode !== null || proc.signalCode !== null) {
        const e = new Error("agent ended early: " + this.diagnostics());
        // An agent that finds the port taken hands over and ends with status 0 before ipc.key.
        e.portTaken = proc.exitCode === 0 && !fs.existsSync(key);
        throw e;
      }
      // ipc.key is written only once this process holds the port.
      if (!fs.existsSync(key)) return false;
      let page;
      try {
        const r = await fetch(PANEL);
        if (r.status !== 200) return false;
        page = await r.text();
      } catch {
        return false;
      }
      const m = /const TOKEN = "([0-9a-f]{48})"/.exec(page);
      if (!m) throw new Error("served page carries no token");
      this.token = m[1];
      return true;
    }, { timeout: 15000, what: "the agent's panel", rethrow: true });
  }

  diagnostics() {
    let log = "";
    try { log = fs.readFileSync(path.join(this.dataDir, "velanu-nubo.log"), "utf8"); } catch {}
    return `stderr: ${this.stderr.slice(-2000)}\nlog: ${log.slice(-2000)}`;
  }

  async api(method, p, body) {
    const r = await fetch(PANEL.slice(0, -1) + p, {
      method,
      headers: { "X-Nubo-Token": this.token, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    let json;
    try { json = JSON.parse(text); } catch { json = text; }
    if (!r.ok) throw new Error(`agent ${method} ${p}: ${r.status} ${text}`);
    return json;
  }
  state() { return this.api("GET", "/api/state"); }

  stop(signal = "SIGTERM") {
    return this.proc ? stopProcess(this.proc, signal) : Promise.resolve();
  }

  /** A new process on the same data folder, as after a reboot or an update: a new token. */
  async restart(signal = "SIGTERM") {
    const old = this.token;
    await this.stop(signal);
    await this.start();
    if (this.token === old) throw new Error("the restarted agent kept its token");
    return this;
  }
}

export async function startAgent(sim, dataDir = tempDir("velanu-data-"), wrap = []) {
  const a = new Agent(dataDir, sim.url, wrap);
  await a.start();
  return a;
}

/** Pairs through the agent's own API and marks the setup as done. */
export async function pairAndFinishSetup(agent) {
  await agent.api("POST", "/api/pair", { code: PAIR_CODE });
  await agent.api("POST", "/api/setup-done");
  await waitFor(async () => (await agent.state()).conn === "ok", { timeout: 15000, what: "connection word ok" });
}

// ---------------------------------------------------------- fake printer
/**
 * A ticket printer on a pseudo-terminal that answers the status questions as told:
 * set("ready" | "low" | "out" | "cover"). Its path is a character device, so the agent asks it.
 * A drawer pulse opens its drawer, whose sensor it reports; set("drawer-closed") closes it.
 */
export async function startFakePrinter() {
  const proc = spawn("python3", [path.join(here, "fake_printer.py")], { stdio: ["pipe", "pipe", "pipe"] });
  proc.stderr.resume();
  const device = (await firstLine(proc.stdout, 10000)).trim();
  proc.stdout.resume();
  return {
    path: device,
    set: (condition) => new Promise((resolve) => proc.stdin.write(condition + "\n", resolve)),
    stop: () => { proc.stdin.end(); return stopProcess(proc); },
  };
}

// ------------------------------------------------------------------ browser
function chromiumPath() {
  for (const p of ["/usr/lib/chromium/chromium", "/usr/bin/chromium"]) if (fs.existsSync(p)) return p;
  throw new Error("chromium not found (apt-get install -y chromium)");
}

/**
 * A fresh Chromium profile with one page. Every request, console error and
 * page error is recorded so a test can check the page's hygiene at the end,
 * and every toast the page shows (text and whether red) goes to b.toasts,
 * across reloads, however briefly it showed.
 */
export async function openBrowser({ timezoneId = "Asia/Kolkata", clock = false } = {}) {
  const ctx = await chromium.launchPersistentContext(tempDir("velanu-chromium-"), {
    executablePath: chromiumPath(),
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run", "--disable-quic"],
    viewport: { width: 1280, height: 800 },
    locale: "es-ES",
    timezoneId,
  });
  const b = { ctx, requests: [], consoleErrors: [], pageErrors: [], responses: [], toasts: [] };
  ctx.on("request", (r) => b.requests.push(r.url()));
  ctx.on("response", (r) => b.responses.push({ url: r.url(), status: r.status(), type: r.headers()["content-type"] || "" }));
  await ctx.exposeBinding("velanuToastSeen", (_source, t) => { b.toasts.push(t); });
  await ctx.addInitScript(() => {
    document.addEventListener("DOMContentLoaded", () => {
      const box = document.getElementById("toast");
      const text = document.getElementById("toastTxt");
      if (!box || !text) return;
      new MutationObserver(() => window.velanuToastSeen({ text: text.textContent, bad: box.classList.contains("bad") }))
        .observe(text, { childList: true, characterData: true, subtree: true });
    });
  });
  if (clock) await ctx.clock.install();
  b.page = ctx.pages()[0] || (await ctx.newPage());
  b.page.on("console", (m) => {
    if (m.type() === "error") b.consoleErrors.push({ text: m.text(), url: m.location().url || "" });
  });
  b.page.on("pageerror", (e) => b.pageErrors.push(e.message));
  b.close = () => ctx.close();
  return b;
}

/**
 * Console errors that the test did not foresee. Chromium logs every refused
 * fetch ("Failed to load resource"); a test lists the API paths it expects to
 * fail on purpose.
 */
export function unexpectedConsoleErrors(b, allowedPaths = []) {
  return b.consoleErrors.filter((e) => {
    if (!/^Failed to load resource/.test(e.text)) return true;
    let p = "";
    try { p = new URL(e.url).pathname; } catch { return true; }
    return !allowedPaths.includes(p);
  });
}

/** Requests that went anywhere but the agent's loopback panel. */
export function foreignRequests(b) {
  return b.requests.filter((u) => {
    if (u.startsWith("data:")) return false;
    try {
      const x = new URL(u);
      return !(x.protocol === "http:" && x.hostname === "127.0.0.1" && x.port === String(PANEL_PORT));
    } catch {
      return true;
    }
  });
}

const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

/**
 * Waits for the view fades, the toast and other finite animations and transitions to end;
 * spinners run forever and are left alone. What the page shows mid-fade (half-transparent text)
 * is neither what a person reads nor what a picture of it should keep.
 */
export async function settled(page) {
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect && a.effect.getTiming().iterations !== Infinity)
    .map((a) => a.finished.catch(() => {}))));
}

/** Serious and critical findings of axe-core on the page once it has settled, one line each. */
export async function axeFindings(page) {
  await settled(page);
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.addScriptTag({ path: AXE });
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .flatMap((v) => v.nodes.map((n) => `${v.id} ${n.target.join(" ")}: ${n.failureSummary.replace(/\s+/g, " ")}`));
  });
}

export async function screenshot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await settled(page);
  await page.screenshot({ path: path.join(SHOTS, name + ".png") });
}

/** Paste as the browser does it: a paste event carrying the text. */
export async function pasteInto(locator, text) {
  await locator.focus();
  await locator.evaluate((el, t) => {
    const dt = new DataTransfer();
    dt.setData("text/plain", t);
    el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  }, text);
}

export const textOf = (page, sel) => page.locator(sel).textContent();
export const classOf = (page, sel) => page.locator(sel).getAttribute("class");

/** Bytes appended to a file since a given length. */
export function tail(file, from = 0) {
  try {
    return fs.readFileSync(file).subarray(from);
  } catch {
    return Buffer.alloc(0);
  }
}
export function sizeOf(file) {
  try { return fs.statSync(file).size; } catch { return 0; }
}

// ------------------------------------------------------------- expectations
/** Polls a value read from the page until it deep-equals the expected one. */
export async function expectValue(read, expected, what, timeout = 8000) {
  let last;
  const end = Date.now() + timeout;
  for (;;) {
    try { last = await read(); } catch (e) { last = "error: " + e.message; }
    if (expected instanceof RegExp ? typeof last === "string" && expected.test(last) : isDeepStrictEqual(last, expected)) return last;
    if (Date.now() > end) throw new Error(`${what}: expected ${expected instanceof RegExp ? expected : JSON.stringify(expected)}, got ${JSON.stringify(last)}`);
    await sleep(50);
  }
}
export const expectText = (page, sel, expected, timeout) =>
  expectValue(() => page.locator(sel).textContent({ timeout: 1000 }), expected, `text of ${sel}`, timeout);
export const expectVisible = (page, sel, visible = true, timeout) =>
  expectValue(() => page.locator(sel).isVisible(), visible, `visibility of ${sel}`, timeout);
export const expectHasClass = (page, sel, cls, present = true, timeout) =>
  expectValue(async () => (await page.locator(sel).getAttribute("class", { timeout: 1000 }) || "").split(/\s+/).includes(cls), present,
    `class ${cls} on ${sel}`, timeout);

/** Pauses the page's fake clock a second ahead of the page's own time. */
export async function pauseClock(page) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1000);
}
