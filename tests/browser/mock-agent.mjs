// Development stand-in for the agent's local panel: serves panel/page.html
// with its three placeholders filled and fakes the JSON API and the event
// stream closely enough to click through every view and wizard step.
// Not used by the browser tests, which always drive the real binary.
//
//   node tests/browser/mock-agent.mjs [--port 17399] [--paired] [--setup-done]
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..", "..");
const arg = (name) => process.argv.includes(name);
const portArg = process.argv.indexOf("--port");
const port = portArg > 0 ? Number(process.argv[portArg + 1]) : 17399;

export const TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef";

const state = {
  agent_name: "",
  conn: "unpaired",
  conn_error: "",
  drawer: { sensor: "", left_open: false },
  drawer_pin: 0,
  host: "till",
  org_name: "",
  os: "other",
  paired: false,
  pending_drawer_logs: 0,
  printer: { name: "", kind: "", ok: false, detail: "" },
  printer_device: { maker: "", model: "", serial: "", twins: false },
  printer_target: "",
  recent: null,
  save_error: "",
  server: "https://nube.example.invalid",
  setup_done: false,
  suggested_printer: "",
  version: "0.1.1",
};
if (arg("--paired")) Object.assign(state, { paired: true, conn: "ok", org_name: "Panadería Núñez", agent_name: "Caja 1" });
if (arg("--setup-done")) state.setup_done = true;

const clients = new Set();
let scanned = null;
const snap = () => {
  const keys = Object.keys(state).sort();
  const o = {};
  for (const k of keys) o[k] = state[k];
  return JSON.stringify(o).replace(/</g, "\\u003c").replace(/>/g, "\\u003e").replace(/&/g, "\\u0026");
};
function changed() {
  for (const res of clients) res.write("data: " + snap() + "\n\n");
}
function addLog(kind, ok, error) {
  const e = { id: Math.random().toString(16).slice(2, 10), kind, ok };
  if (error) e.error = error;
  e.at = new Date().toISOString();
  e.source = "local";
  state.recent = [e, ...(state.recent || [])].slice(0, 15);
}
function checkPrinter() {
  const t = state.printer_target;
  if (!t) state.printer = { name: "", kind: "", ok: false, detail: "Sin impresora elegida" };
  else {
    const dir = t.includes("/") ? path.dirname(t) : ".";
    const ok = fs.existsSync(dir);
    state.printer = { name: t, kind: "file", ok, detail: ok ? "Lista" : "Ruta no disponible" };
  }
}
function print(bytes) {
  const t = state.printer_target;
  if (!t) return "no hay impresora elegida en Velanu Nubo";
  if (!t.startsWith("/")) return "fuera de Windows la impresora es una ruta (fichero o /dev/usb/lp0)";
  try {
    fs.appendFileSync(t, bytes);
    return "";
  } catch (e) {
    return "open " + t + ": " + e.message;
  }
}

function reply(res, status, obj) {
  res.writeHead(status, { "Content-Type": "application/json", "Cache-Control": "no-store" });
  res.end(JSON.stringify(obj) + "\n");
}
function body(req) {
  return new Promise((resolve) => {
    let b = "";
    req.on("data", (c) => (b += c));
    req.on("end", () => {
      try {
        const v = JSON.parse(b);
        resolve(v && typeof v === "object" && !Array.isArray(v) ? v : {});
      } catch {
        resolve({});
      }
    });
  });
}

const routes = {
  "POST /api/setup-done": async () => { state.setup_done = true; changed(); return [200, { ok: true }]; },
  "POST /api/hide": async () => [200, { ok: true }],
  "GET /api/devices": async () => [200, { printers: null, usb: null, com: null, suggested: "", network: scanned }],
  "POST /api/network-scan": async () => {
    scanned = [{ name: "Barra", address: "192.168.1.50", port: 9100, target: "tcp://192.168.1.50:9100", found: "mdns" },
      { name: "192.168.1.61", address: "192.168.1.61", port: 9100, target: "tcp://192.168.1.61:9100", found: "probe" }];
    return [200, { printers: scanned }];
  },
  "POST /api/pair": async (b) => {
    const code = String(b.code || "").replace(/\D/g, "");
    if (code.length !== 6) return [400, { error: "el código tiene 6 números" }];
    if (code !== "123456") return [400, { error: "Código no válido" }];
    Object.assign(state, { paired: true, conn: "connecting", org_name: "Panadería Núñez", agent_name: "Caja 1" });
    changed();
    setTimeout(() => { state.conn = "ok"; changed(); }, 800);
    return [200, { ok: true }];
  },
  "POST /api/unpair": async () => {
    Object.assign(state, { paired: false, conn: "unpaired", conn_error: "Desvinculado desde este ordenador", org_name: "", agent_name: "" });
    changed();
    return [200, { ok: true }];
  },
  "POST /api/printer": async (b) => {
    const t = b.target === undefined || b.target === null ? "<nil>" : String(b.target).trim();
    if (!t || t === "<nil>") return [400, { error: "elige una impresora" }];
    state.printer_target = t;
    checkPrinter();
    changed();
    return [200, { ok: true }];
  },
  "POST /api/setup": async () => {
    if (!fs.existsSync("/dev/usb/lp0")) return [400, { error: "fuera de Windows elige una ruta a mano" }];
    state.printer_target = "/dev/usb/lp0";
    checkPrinter();
    changed();
    return [200, { target: "/dev/usb/lp0", created: false, message: "Impresora en /dev/usb/lp0" }];
  },
  "POST /api/test": async () => {
    const err = print("\x1b@VELANU NUBO\nPrueba desde este ordenador\n");
    addLog("test", !err, err);
    changed();
    return err ? [400, { error: err }] : [200, { ok: true }];
  },
  "POST /api/drawer": async (b) => {
    const pin = typeof b.pin === "number" ? Math.trunc(b.pin) : state.drawer_pin;
    const err = print(Buffer.from([0x1b, 0x70, pin === 1 ? 1 : 0, 0x19, 0xfa]));
    addLog("drawer", !err, err);
    changed();
    return err ? [400, { error: err }] : [200, { ok: true }];
  },
  "POST /api/drawer-pin": async (b) => {
    state.drawer_pin = typeof b.pin === "number" && Math.trunc(b.pin) === 1 ? 1 : 0;
    changed();
    return [200, { ok: true }];
  },
  "POST /api/uninstall": async () => [400, { error: "solo en Windows" }],
};

const page = () =>
  fs.readFileSync(path.join(root, "panel", "page.html"), "utf8")
    .replace("__TOKEN__", TOKEN)
    .replace("__VERSION__", "0.1.1")
    .replace("__STATE__", snap().replace(/<\//g, "<\\/"));

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, "http://x");
  const key = req.method + " " + url.pathname;
  if (key === "GET /") {
    res.writeHead(200, {
      "Content-Type": "text/html; charset=utf-8",
      "Cache-Control": "no-store",
      "X-Frame-Options": "DENY",
      "Content-Security-Policy": "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:",
    });
    return res.end(page());
  }
  if (req.method === "GET" && url.pathname.startsWith("/assets/")) {
    const f = path.join(root, "assets", path.basename(url.pathname));
    if (!fs.existsSync(f)) { res.writeHead(404); return res.end(); }
    res.writeHead(200, { "Content-Type": f.endsWith(".woff2") ? "font/woff2" : "image/png" });
    return res.end(fs.readFileSync(f));
  }
  if (key === "GET /api/events") {
    if (url.searchParams.get("t") !== TOKEN) { res.writeHead(403, { "Content-Type": "text/plain; charset=utf-8" }); return res.end("token no válido\n"); }
    res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
    res.write("data: " + snap() + "\n\n");
    clients.add(res);
    req.on("close", () => clients.delete(res));
    return;
  }
  if (req.headers["x-nubo-token"] !== TOKEN) { res.writeHead(403, { "Content-Type": "text/plain; charset=utf-8" }); return res.end("token no válido\n"); }
  if (key === "GET /api/state") {
    res.writeHead(200, { "Content-Type": "application/json", "Cache-Control": "no-store" });
    return res.end(snap());
  }
  const h = routes[key];
  if (!h) { res.writeHead(404); return res.end("404 page not found\n"); }
  const [status, obj] = await h(await body(req));
  reply(res, status, obj);
});

checkPrinter();
server.listen(port, "127.0.0.1", () => console.log("mock en http://127.0.0.1:" + port + "/"));
