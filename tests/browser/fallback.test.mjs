// The page when the agent goes away or restarts: the stream breaks, the page
// falls back to polling and says so within about three seconds; an agent
// started again has a new token, which the open page takes by reloading
// itself once, never by showing the refusal.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { EventEmitter, once } from "node:events";
import {
  PANEL, AGENT_NAME, POLL_MS, startSim, startAgent, pairAndFinishSetup, openBrowser, screenshot,
  expectText, expectHasClass, expectValue, unexpectedConsoleErrors, foreignRequests, pauseClock,
} from "./harness.mjs";

const RELOAD_KEY = "velanu-nubo-reload";

describe("el agente deja de responder o se reinicia", () => {
  let sim, agent, b, page;
  let reloads = 0;

  const pageToken = () => page.evaluate(() => TOKEN);
  const refusalToasts = () => b.toasts.filter((t) => /403|no válido/.test(t.text));
  // The page has taken the running agent's token and shows its state, live.
  const recovered = async (jobId) => {
    await expectValue(pageToken, agent.token, "token in the page", 15000);
    await expectText(page, "#connTxt", "Conectado", 15000);
    await expectText(page, "#hName", AGENT_NAME);
    await sim.post("/_sim/jobs", { id: jobId, kind: "ticket", payload: Buffer.from("x").toString("base64") });
    await expectText(page, "#actShort li .at", "Ticket", 15000);
    assert.equal(await page.evaluate((k) => sessionStorage.getItem(k), RELOAD_KEY), null, "reload mark cleared");
    assert.deepEqual(refusalToasts(), []);
  };

  before(async () => {
    sim = await startSim();
    agent = await startAgent(sim);
    await pairAndFinishSetup(agent);
    b = await openBrowser({ clock: true });
    page = b.page;
    await page.goto(PANEL);
    await expectText(page, "#connTxt", "Conectado");
    page.on("framenavigated", (f) => { if (f === page.mainFrame()) reloads++; });
  });
  afterEach(() => page.unrouteAll({ behavior: "ignoreErrors" }));
  after(async () => {
    if (b) await b.close();
    if (agent) await agent.stop();
    if (sim) await sim.stop();
  });

  test("la píldora dice «Velanu Nubo no responde» en unos 3 segundos y la página vuelve sola con el agente", async () => {
    const oldToken = agent.token;
    // Only the test moves the page's time here: the broken stream starts the polling, and its
    // first poll, POLL_MS later, says it.
    await pauseClock(page);
    await agent.stop("SIGKILL");
    await expectValue(() => page.evaluate(() => stream.fallback !== null), true, "polling started");
    await page.clock.runFor(POLL_MS);
    await expectText(page, "#connTxt", "Velanu Nubo no responde");
    await expectHasClass(page, "#conn", "bad");
    await page.clock.resume();
    await screenshot(page, "sin-agente");

    const before = reloads;
    await agent.start();
    assert.notEqual(agent.token, oldToken);
    await recovered("tras-volver");
    assert.equal(reloads, before + 1, "one reload");
    assert.ok(b.responses.some((r) => /\/api\/(state|events)/.test(r.url) && r.status === 403), "the stale token was refused");
  });

  test("un botón pulsado con el token viejo recarga la página en vez de avisar del rechazo", async () => {
    // Until the button is pressed, the page neither hears the stream nor polls the agent, so
    // only the press can meet the new agent's refusal. Those requests hang rather than fail: a
    // request that nothing answers makes the page hold every button until the agent is back.
    let quiet = true;
    await page.route(/\/api\/(events|state)/, (r) => (quiet ? undefined : r.continue()));
    await page.route("**/api/test", (r) => { quiet = false; return r.continue(); });
    await agent.restart();

    const before = reloads;
    const answer = page.waitForResponse((r) => r.url() === PANEL + "api/test");
    await page.click("#btnTest");
    assert.equal((await answer).status(), 403);
    await recovered("tras-boton");
    assert.equal(reloads, before + 1, "one reload");
  });

  test("si la página recargada también es rechazada, no vuelve a recargar", async () => {
    // The agent refuses every token from here on, as if something other than a restart were wrong.
    let refused = 0;
    const refusals = new EventEmitter();
    const refuse = (r) => {
      if (r.request().url().includes("/api/state")) { refused++; refusals.emit("state"); }
      return r.fulfill({ status: 403, contentType: "text/plain; charset=utf-8", body: "token no válido" });
    };
    await page.route(/\/api\/(events|state)/, refuse);
    const reloaded = page.waitForEvent("framenavigated", { predicate: (f) => f === page.mainFrame(), timeout: 15000 });
    const before = reloads;
    await agent.restart();
    await reloaded;
    // The fresh page is refused at once (stream and state) and again at its next poll, 3 s on.
    const since = refused;
    while (refused < since + 2) await once(refusals, "state");
    assert.equal(reloads, before + 1, "one reload, not a loop");
    await expectText(page, "#connTxt", "Velanu Nubo no responde");
    assert.deepEqual(refusalToasts(), []);

    // Once the agent answers the page again, it recovers without another reload: polling
    // renders the state and a new stream carries the changes.
    const seen = b.responses.length;
    await page.unroute(/\/api\/(events|state)/, refuse);
    await recovered("tras-rechazo");
    assert.equal(reloads, before + 1);
    assert.ok(b.responses.slice(seen).some((r) => r.url.includes("/api/events") && r.status === 200), "a new stream");
  });

  test("solo peticiones al agente y sin errores inesperados", async () => {
    assert.deepEqual(foreignRequests(b), []);
    assert.deepEqual(b.pageErrors, []);
    // While the agent is down or refusing the old token, failed requests are expected.
    assert.deepEqual(unexpectedConsoleErrors(b, ["/api/state", "/api/events", "/api/test"]), []);
  });
});
