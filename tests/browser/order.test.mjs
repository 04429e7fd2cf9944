// The page never draws an older state over a newer one: a reply to a state
// request that the event stream has overtaken is dropped, while a reply with
// nothing newer drawn since its request is drawn as usual. The replies are
// held back with request interception, so each race runs the same way every time.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import {
  PANEL, PAIR_CODE, startSim, startAgent, openBrowser, tempDir, waitFor,
  expectText, expectVisible, expectValue, unexpectedConsoleErrors, foreignRequests, pauseClock,
} from "./harness.mjs";

describe("la página nunca vuelve atrás", () => {
  let sim, agent, b, page;
  const prnDir = tempDir("velanu-prn-");
  const printerFile = path.join(prnDir, "salida.bin");
  const missing = path.join(prnDir, "no-existe", "lp0");

  // Counts, in the page, the state replies whose body has been read. The page draws (or drops)
  // a reply in the same run of microtasks that reads it, so once the count moves the outcome
  // is on the page.
  const countStateReplies = () => page.evaluate(() => {
    window.stateRepliesRead = 0;
    const json = Response.prototype.json;
    Response.prototype.json = function () {
      const p = json.call(this);
      if (new URL(this.url).pathname === "/api/state") p.then(() => { window.stateRepliesRead++; }, () => {});
      return p;
    };
  });
  const repliesRead = () => page.evaluate(() => window.stateRepliesRead);

  /** The next state request of the page, answered by the agent but not yet given to the page. */
  const holdNextStateRequest = () => new Promise((resolve) => {
    page.route("**/api/state", async (route) => resolve({ route, response: await route.fetch() }), { times: 1 });
  });

  before(async () => {
    sim = await startSim();
    agent = await startAgent(sim);
    await agent.api("POST", "/api/printer", { target: printerFile });
    await agent.api("POST", "/api/pair", { code: PAIR_CODE });
    b = await openBrowser({ clock: true });
    page = b.page;
    await page.goto(PANEL);
    await countStateReplies();
  });
  after(async () => {
    if (b) await b.close();
    if (agent) await agent.stop();
    if (sim) await sim.stop();
  });

  test("una respuesta adelantada por el flujo no pinta un estado viejo", async () => {
    const cases = [
      {
        name: "tras «Empezar»",
        ready: async () => {
          await expectVisible(page, "#w2");
          await expectValue(() => page.isDisabled("#w2next"), false, "w2next enabled");
          await page.click("#w2next");
          await page.click('[data-skip="4"]');
          await expectVisible(page, "#w4");
        },
        press: "#w4done",
      },
      { name: "tras «Imprimir prueba»", ready: () => expectText(page, "#tPrn", "Lista"), press: "#btnTest" },
    ];
    // A held reply is given to the page however long the agent takes meanwhile: the page's
    // limit on an unanswered request does not run out, since its time stands still.
    await pauseClock(page);
    for (const c of cases) {
      await c.ready();
      const held = holdNextStateRequest();
      await page.click(c.press);
      const { route, response } = await held;
      const old = JSON.parse(await response.text());
      assert.equal(old.printer.ok, true, c.name + ": the held reply has the printer ready");

      // The printer goes missing; the stream tells the page before the held reply arrives.
      await agent.api("POST", "/api/printer", { target: missing });
      await expectText(page, "#tPrn", "Ruta no disponible", 10000);
      const read = await repliesRead();
      await route.fulfill({ response });
      await page.waitForFunction((n) => window.stateRepliesRead > n, read);
      assert.equal(await page.textContent("#tPrn"), "Ruta no disponible", c.name);
      assert.equal(await page.textContent("#bT"), "Revisa la impresora", c.name);

      await agent.api("POST", "/api/printer", { target: printerFile });
      await expectText(page, "#tPrn", "Lista");
    }
    await page.clock.resume();
    await waitFor(async () => (await agent.state()).setup_done === true, { what: "setup_done" });
    await expectVisible(page, "#wizard", false);
  });

  test("una respuesta sin nada más nuevo pintado desde su petición sí se pinta", async () => {
    // Without a stream the page polls; a poll's reply is then the newest news and is drawn.
    await page.route("**/api/events*", (r) => r.abort());
    await page.reload();
    await countStateReplies();
    const held = holdNextStateRequest();
    const { route, response } = await held;
    const st = JSON.parse(await response.text());
    assert.notEqual(st.agent_name, "Caja de prueba");
    const read = await repliesRead();
    await route.fulfill({ response, json: { ...st, agent_name: "Caja de prueba" } });
    await page.waitForFunction((n) => window.stateRepliesRead > n, read);
    assert.equal(await page.textContent("#hName"), "Caja de prueba");
    await page.unrouteAll({ behavior: "ignoreErrors" });
  });

  test("solo peticiones al agente y sin errores de consola", async () => {
    assert.deepEqual(foreignRequests(b), []);
    assert.deepEqual(b.pageErrors, []);
    assert.deepEqual(unexpectedConsoleErrors(b, ["/api/events"]), []);
  });
});
