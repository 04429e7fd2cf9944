// The panel as seen from a page of another origin on the same computer. Any page the user opens
// can make the browser send requests to 127.0.0.1:17321, and a page served from another local
// port is not even held back by the browser's checks for public pages: what the panel tells and
// does must stay out of its reach by the panel's own replies. Each attempt runs in a real page;
// the agent's own page goes on working afterwards.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import path from "node:path";
import {
  PANEL, startSim, startAgent, pairAndFinishSetup, openBrowser, tempDir, sizeOf, tail, expectText, waitFor,
} from "./harness.mjs";

const pulse = (m) => Buffer.from([0x1b, 0x70, m, 0x19, 0xfa]);
const GUESS = "0".repeat(48);

describe("una página de otro origen en el mismo ordenador", () => {
  let sim, agent, b, page, other;
  const prnDir = tempDir("velanu-prn-");
  const printerFile = path.join(prnDir, "salida.bin");

  // What the browser received from the agent for path since mark (the page cannot read it).
  const answers = (mark, p) => b.responses.slice(mark).filter((r) => new URL(r.url).pathname === p && r.url.startsWith(PANEL));

  before(async () => {
    sim = await startSim();
    agent = await startAgent(sim);
    await pairAndFinishSetup(agent);
    await agent.api("POST", "/api/printer", { target: printerFile });
    other = http.createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end("<!doctype html><html lang=\"es\"><title>Otra página</title><p>Otra página</p></html>");
    });
    await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
    b = await openBrowser();
    page = b.page;
    await page.goto(`http://127.0.0.1:${other.address().port}/`);
  });
  after(async () => {
    if (b) await b.close();
    if (other) other.close();
    if (agent) await agent.stop();
    if (sim) await sim.stop();
  });

  test("no puede leer el estado", async () => {
    const mark = b.responses.length;
    const got = await page.evaluate(async ({ panel, guess }) => {
      const tries = {
        plain: () => fetch(panel + "api/state"),
        noCors: () => fetch(panel + "api/state", { mode: "no-cors" }),
        guessedToken: () => fetch(panel + "api/state", { headers: { "X-Nubo-Token": guess } }),
      };
      const out = {};
      for (const [name, run] of Object.entries(tries)) {
        try {
          const r = await run();
          out[name] = `${r.type} ${r.status} ${(await r.text()).length}`;
        } catch (e) {
          out[name] = "blocked";
        }
      }
      return out;
    }, { panel: PANEL, guess: GUESS });
    // An opaque answer has no status and no body for the page.
    assert.deepEqual(got, { plain: "blocked", noCors: "opaque 0 0", guessedToken: "blocked" });
    // What reached the page's browser was a refusal, never the state.
    const seen = await waitFor(() => { const s = answers(mark, "/api/state"); return s.length >= 1 && s; },
      { what: "the answer to the request without CORS" });
    for (const r of seen) assert.equal(r.status, 403, JSON.stringify(r));
  });

  test("no puede abrir el cajón, con o sin un token adivinado", async () => {
    const start = sizeOf(printerFile);
    const mark = b.responses.length;
    const got = await page.evaluate(async ({ panel, guess }) => {
      const tries = {
        // Sent without asking first: a plain-text body is a simple request.
        simple: () => fetch(panel + "api/drawer", { method: "POST", body: "{}", headers: { "Content-Type": "text/plain" } }),
        noCors: () => fetch(panel + "api/drawer", { method: "POST", mode: "no-cors", body: "{\"pin\":1}" }),
        // A token header makes the browser ask the agent first, and the agent does not agree.
        guessedToken: () => fetch(panel + "api/drawer", {
          method: "POST", body: "{}", headers: { "X-Nubo-Token": guess, "Content-Type": "application/json" },
        }),
      };
      const out = {};
      for (const [name, run] of Object.entries(tries)) {
        try {
          const r = await run();
          out[name] = `${r.type} ${r.status}`;
        } catch (e) {
          out[name] = "blocked";
        }
      }
      // A form posted into a frame of the page: no fetch rules at all.
      const frame = document.createElement("iframe");
      frame.name = "sink";
      document.body.appendChild(frame);
      const form = document.createElement("form");
      form.method = "POST";
      form.action = panel + "api/drawer";
      form.target = "sink";
      form.enctype = "text/plain";
      const field = document.createElement("input");
      field.name = "{\"pin\":0,\"x\":\"";
      field.value = "\"}";
      form.appendChild(field);
      document.body.appendChild(form);
      await new Promise((resolve) => { frame.onload = resolve; form.submit(); });
      return out;
    }, { panel: PANEL, guess: GUESS });
    assert.deepEqual(got, { simple: "blocked", noCors: "opaque 0", guessedToken: "blocked" });
    // The simple post, the one without CORS and the form reached the agent; the browser tells
    // of the answers it did not withhold from the page (the last two) a moment later.
    const seen = await waitFor(() => { const s = answers(mark, "/api/drawer"); return s.length >= 2 && s; },
      { what: "the answers to the posts" });
    for (const r of seen) assert.equal(r.status, 403, JSON.stringify(r));
    assert.equal(sizeOf(printerFile), start, "nothing was sent to the printer");
    const openings = () => agent.state().then((s) => (s.recent || []).filter((e) => e.kind === "drawer").length);
    assert.equal(await openings(), 0, "no opening was logged");

    // The same request from the agent's own side does open it, so the checks above can see one.
    await agent.api("POST", "/api/drawer", {});
    assert.deepEqual(tail(printerFile, start), pulse(0));
    assert.equal(await openings(), 1);
  });

  test("no puede abrir el flujo de eventos, ni sabiendo el token", async () => {
    const got = await page.evaluate(({ panel, guess, token }) => new Promise((resolve) => {
      const streams = { noToken: panel + "api/events", guessedToken: panel + "api/events?t=" + guess, realToken: panel + "api/events?t=" + token };
      const out = {};
      let left = Object.keys(streams).length;
      for (const [name, url] of Object.entries(streams)) {
        const source = new EventSource(url);
        let messages = 0;
        source.onmessage = () => { messages++; };
        source.onerror = () => {
          out[name] = { state: source.readyState, messages };
          source.close();
          if (--left === 0) resolve(out);
        };
      }
    }), { panel: PANEL, guess: GUESS, token: agent.token });
    const closed = { state: 2, messages: 0 };
    // The stream route has no Origin test of its own; with the real token the agent answers, and
    // the browser keeps the answer from the page all the same.
    assert.deepEqual(got, { noToken: closed, guessedToken: closed, realToken: closed });
  });

  test("no puede mostrar el panel dentro de un marco", async () => {
    const answer = page.waitForResponse((r) => r.url() === PANEL);
    await page.evaluate((panel) => {
      const frame = document.createElement("iframe");
      frame.id = "panel";
      frame.src = panel;
      document.body.appendChild(frame);
    }, PANEL);
    const r = await answer;
    // What the agent sends with its page, and what keeps it out of frames.
    assert.equal(r.status(), 200);
    assert.equal(r.headers()["x-frame-options"], "DENY");
    assert.equal(r.headers()["content-security-policy"],
      "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:");
    const frame = await (await page.$("#panel")).contentFrame();
    await waitFor(() => frame.url().startsWith("chrome-error:"), { what: "the frame to show the browser's refusal" });
    assert.equal(await frame.locator("#btnDrawer").count(), 0, "the panel did not render in the frame");
    assert.equal(await page.evaluate(() => document.getElementById("panel").contentDocument), null);
  });

  test("el panel sigue sirviendo su propia página", async () => {
    const own = await b.ctx.newPage();
    await own.goto(PANEL);
    assert.equal(await own.evaluate(() => TOKEN), agent.token);
    await expectText(own, "#connTxt", "Conectado");
    const start = sizeOf(printerFile);
    await own.click("#btnDrawer");
    await expectText(own, "#btnDrawer .lbl", "Cajón abierto");
    assert.deepEqual(tail(printerFile, start), pulse(0));
    await own.close();
  });
});
