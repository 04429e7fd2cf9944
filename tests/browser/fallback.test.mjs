// The page when the agent goes away: the stream breaks, the page falls back
// to polling and says so within about three seconds; an agent started again
// has a new token, so the old page stays refused until it is reloaded.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  PANEL, startSim, startAgent, pairAndFinishSetup, openBrowser, screenshot, sleep,
  expectText, expectHasClass, expectValue, unexpectedConsoleErrors, foreignRequests,
} from "./harness.mjs";

describe("el agente deja de responder", () => {
  let sim, agent, b, page;

  before(async () => {
    sim = await startSim();
    agent = await startAgent(sim);
    await pairAndFinishSetup(agent);
    b = await openBrowser();
    page = b.page;
    await page.goto(PANEL);
    await expectText(page, "#connTxt", "Conectado");
  });
  after(async () => {
    if (b) await b.close();
    if (agent) await agent.stop();
    if (sim) await sim.stop();
  });

  test("la píldora dice «Velanu Nubo no responde» en unos 3 segundos", async () => {
    const oldToken = agent.token;
    const t0 = Date.now();
    await agent.stop("SIGKILL");
    await expectText(page, "#connTxt", "Velanu Nubo no responde", 6000);
    const took = Date.now() - t0;
    await expectHasClass(page, "#conn", "bad");
    assert.ok(took <= 4500, `took ${took} ms`);
    await screenshot(page, "sin-agente");

    // A new run of the agent has a new token: the old page keeps failing.
    await agent.start();
    assert.notEqual(agent.token, oldToken);
    await sleep(4000);
    assert.equal(await page.textContent("#connTxt"), "Velanu Nubo no responde");
    assert.ok(b.responses.some((r) => r.url === PANEL + "api/state" && r.status === 403), "the stale token is refused");

    // A reload picks up the new token and the live stream again.
    await page.reload();
    await expectValue(() => page.textContent("#connTxt"), /^(Conectado|Conectando…)$/, "pill after reload");
    await sim.post("/_sim/jobs", { id: "tras-reinicio", kind: "ticket", payload: Buffer.from("x").toString("base64") });
    await expectText(page, "#actShort li .at", "Ticket", 15000);
    await expectText(page, "#connTxt", "Conectado");
  });

  test("solo peticiones al agente y sin errores inesperados", async () => {
    assert.deepEqual(foreignRequests(b), []);
    assert.deepEqual(b.pageErrors, []);
    // While the agent is down or refusing the old token, failed fetches are expected.
    assert.deepEqual(unexpectedConsoleErrors(b, ["/api/state", "/api/events"]), []);
  });
});
