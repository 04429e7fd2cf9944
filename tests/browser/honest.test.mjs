// Every status on the page is the agent's word now, or visibly not: the link is called working
// as soon as the service has answered, the drawer tile follows the printer, a roll near its end
// is amber, an unpairing says why, a till paired again goes back to its panel, and a page whose
// agent does not answer says so, greys its good news and takes no action until it answers.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import {
  PANEL, PAIR_CODE, ORG, AGENT_NAME, POLL_MS, QUIET_MS, STATE_ANSWER_MS, startSim, startAgent, pairAndFinishSetup, openBrowser, startFakePrinter, tempDir, axeFindings, screenshot,
  expectText, expectVisible, expectHasClass, expectValue, unexpectedConsoleErrors, foreignRequests, pauseClock,
} from "./harness.mjs";

const NOT_RUNNING = "Velanu Nubo no está funcionando: ábrelo desde el menú de aplicaciones";
const GREEN = "rgb(21, 145, 90)";

describe("el panel dice lo que el agente dice ahora", () => {
  let sim, agent, b, page, printer;
  const printerFile = path.join(tempDir("velanu-prn-"), "salida.bin");

  const typeCode = async () => {
    await page.locator("#code input").first().focus();
    await page.keyboard.type(PAIR_CODE);
  };
  const tile = async (dot, value) => ({
    level: (await page.getAttribute(dot, "class")).replace("dot", "").trim(),
    text: await page.textContent(value),
  });
  const expectNoFindings = async (where) => assert.deepEqual(await axeFindings(page), [], "axe in " + where);

  before(async () => {
    sim = await startSim();
    agent = await startAgent(sim);
    printer = await startFakePrinter();
    b = await openBrowser();
    page = b.page;
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto(PANEL);
  });
  after(async () => {
    if (b) await b.close();
    if (agent) await agent.stop();
    if (printer) await printer.stop();
    if (sim) await sim.stop();
  });

  test("tras vincular dice «Conectado» sin esperar a que la primera recogida de trabajos responda", async () => {
    // The first poll for jobs is held, as a service with no work holds it for its whole wait.
    await sim.post("/_sim/fault", { path: "/api/pos-agent/jobs", mode: "hold", count: 1 });
    try {
      await typeCode();
      await expectVisible(page, "#w2", true, 15000);
      // The poll may leave a moment after the pairing answer: wait until the service holds it.
      const polls = await sim.get("/_sim/requests?path=/api/pos-agent/jobs&count=1");
      assert.equal(polls.length, 1, "the first poll reached the service");
      await expectText(page, "#connTxt", "Conectado");
      await expectHasClass(page, "#conn", "ok");
      const stillOne = (await sim.requests()).filter((r) => r.path.startsWith("/api/pos-agent/jobs"));
      assert.equal(stillOne.length, 1, "the first poll is still held");
    } finally {
      // A held poll left behind would keep the agent from hearing of anything the later tests do.
      await sim.post("/_sim/release");
      await sim.post("/_sim/reset");
    }
  });

  test("el cajón de Inicio sigue a la impresora, y «Queda poco papel» es ámbar", async () => {
    await agent.api("POST", "/api/setup-done");
    await expectVisible(page, "#wizard", false);
    // Each case chooses the printer again, which has the agent check it at once.
    const cases = [
      { name: "sin impresora", target: null, printer: ["warn", "Sin elegir"], drawer: ["warn", "Sin impresora"], banner: ["warn", "Falta la impresora"] },
      { name: "lista", target: printer.path, condition: "ready", printer: ["ok", "Lista"], drawer: ["ok", "Listo"], banner: ["ok", "Todo listo"] },
      { name: "poco papel", target: printer.path, condition: "low", printer: ["warn", "Queda poco papel"], drawer: ["ok", "Listo"], banner: ["warn", "Queda poco papel"], badge: "Poco papel" },
      { name: "sin papel", target: printer.path, condition: "out", printer: ["warn", "Sin papel"], drawer: ["ok", "Listo"], banner: ["warn", "Revisa la impresora"] },
      { name: "carpeta que no existe", target: path.join(path.dirname(printerFile), "no", "lp0"), printer: ["warn", "Ruta no disponible"], drawer: ["warn", "No disponible"], banner: ["warn", "Revisa la impresora"] },
    ];
    for (const c of cases) {
      if (c.condition) await printer.set(c.condition);
      if (c.target) await agent.api("POST", "/api/printer", { target: c.target });
      await expectValue(() => tile("#tPrnSt", "#tPrn"), { level: c.printer[0], text: c.printer[1] }, c.name + ": printer tile");
      assert.deepEqual(await tile("#tDrwSt", "#tDrw"), { level: c.drawer[0], text: c.drawer[1] }, c.name + ": drawer tile");
      assert.deepEqual([(await page.getAttribute("#banner", "class")).replace("banner", "").trim(), await page.textContent("#bT")], c.banner, c.name + ": banner");
      if (c.badge) assert.equal(await page.textContent("#pBadge"), c.badge);
      if (c.condition === "low") {
        await expectNoFindings("poco papel");
        await screenshot(page, "inicio-poco-papel");
      }
    }
    await agent.api("POST", "/api/printer", { target: printerFile });
    await expectValue(() => tile("#tDrwSt", "#tDrw"), { level: "ok", text: "Listo" }, "drawer tile with a file");
  });

  test("una desvinculación desde Velanu se explica en el paso 1, y volver a vincular lleva directo a Inicio", async () => {
    await page.click('#nav [data-v="ajustes"]');
    // Every time the second step shows, noted by the page itself, however briefly.
    await page.evaluate(() => {
      window.stepTwoShown = 0;
      new MutationObserver(() => { if (!document.getElementById("w2").hidden) window.stepTwoShown++; })
        .observe(document.getElementById("w2"), { attributes: true, attributeFilter: ["hidden"] });
    });
    await sim.post("/_sim/revoke");
    await expectVisible(page, "#w1", true, 15000);
    await expectText(page, "#w1whyTxt", "Se ha desvinculado desde el panel de Velanu. Vuelve a vincularlo con un código nuevo.");
    await expectVisible(page, "#w1why");
    assert.deepEqual(await page.$$eval("#code input", (els) => els.map((e) => e.value)), ["", "", "", "", "", ""], "the old code is gone");
    await expectNoFindings("paso 1 tras desvincular");
    await screenshot(page, "wizard-1-desvinculado");

    await sim.post("/_sim/pair-code", { code: PAIR_CODE, org: ORG, agent: AGENT_NAME, drawer_pin: 0 });
    await typeCode();
    await expectVisible(page, "#wizard", false, 15000);
    await expectHasClass(page, "#v-inicio", "on");
    await expectText(page, "#connTxt", "Conectado");
    // A later change drawn shows that no snapshot before it brought the wizard back.
    await agent.api("POST", "/api/drawer-pin", { pin: 1 });
    await expectText(page, "#tPin", "Por la impresora · apertura B");
    assert.equal(await page.locator("#wizard").isHidden(), true);
    assert.equal(await page.evaluate(() => window.stepTwoShown), 0, "step 2 never showed");
  });

  test("un botón cuya petición no recibe respuesta avisa en español y la página espera al agente", async () => {
    let failing = true;
    await page.route("**/api/test", (r) => (failing ? r.abort("connectionrefused") : r.continue()));
    await page.click("#btnTest");
    await expectValue(() => b.toasts.at(-1), { text: NOT_RUNNING, bad: true }, "toast");
    // The polling that starts then finds the agent answering, and the page is itself again.
    await expectVisible(page, "#staleBar", false, 8000);
    assert.equal(await page.isDisabled("#btnTest"), false);
    failing = false;
    assert.deepEqual(b.toasts.filter((t) => /fetch|network|failed/i.test(t.text)), []);
  });

  test("sin agente, toda la página lo dice, apaga los verdes y no deja actuar, hasta que vuelve", async () => {
    await page.click('#nav [data-v="inicio"]');
    await expectHasClass(page, "#tConnSt", "ok");
    assert.equal(await page.$eval("#tConnSt", (e) => getComputedStyle(e).backgroundColor), GREEN);
    await agent.stop("SIGKILL");
    await expectVisible(page, "#staleBar", true, 6000);
    await expectText(page, "#staleBar", NOT_RUNNING);
    // Every green word of the agent is greyed, the words stay.
    for (const sel of ["#tConnSt", "#tDrwSt", "#tPrnSt"]) {
      assert.notEqual(await page.$eval(sel, (e) => getComputedStyle(e).backgroundColor), GREEN, sel + " still green");
    }
    for (const sel of ["#btnDrawer", "#btnTest", "#btnUnpair"]) {
      assert.equal(await page.isDisabled(sel), true, sel + " still enabled");
    }
    // Moving between views still works: it asks nothing of the agent.
    await page.click('#nav [data-v="impresora"]');
    await expectHasClass(page, "#v-impresora", "on");
    assert.equal(await page.isDisabled("#btnSetup"), true);
    await expectNoFindings("sin agente");
    await screenshot(page, "sin-agente-todo");
    await page.click('#nav [data-v="inicio"]');

    // A new agent on the same data folder: the page takes its token and comes back to life.
    await agent.start();
    await expectVisible(page, "#staleBar", false, 15000);
    await expectText(page, "#connTxt", "Conectado", 15000);
    assert.equal(await page.isDisabled("#btnDrawer"), false);
    assert.equal(await page.$eval("#tConnSt", (e) => getComputedStyle(e).backgroundColor), GREEN);
  });

  test("solo peticiones al agente y sin errores inesperados", async () => {
    assert.deepEqual(foreignRequests(b), []);
    assert.deepEqual(b.pageErrors, []);
    // The wizard's own search finds no USB printer here; the agent was away on purpose.
    assert.deepEqual(unexpectedConsoleErrors(b, ["/api/setup", "/api/state", "/api/events", "/api/test", "/api/devices"]), []);
  });
});

// An agent stopped (SIGSTOP) or hung still holds its port: connections are taken and nothing is
// answered, and its stream neither breaks nor speaks. The page asks for the state after a quiet
// keep-alive period, and a question unanswered in time makes it say so, as for a missing agent.
describe("un agente que tiene el puerto pero no contesta", () => {
  let sim, agent, b, page, stopped = false;

  const resume = () => {
    if (stopped) agent.proc.kill("SIGCONT");
    stopped = false;
  };

  before(async () => {
    sim = await startSim();
    agent = await startAgent(sim);
    await pairAndFinishSetup(agent);
    b = await openBrowser({ clock: true });
    page = b.page;
    await page.goto(PANEL);
    // Only the test moves the page's time, from its load on: every word of the agent reaches the
    // page at one moment, so the quiet period ends QUIET_MS after it, however long the set-up
    // took. With the time running, a slow set-up let the question go out, and be answered, before
    // the agent was stopped.
    await pauseClock(page);
    await expectText(page, "#connTxt", "Conectado", 15000);
  });
  after(async () => {
    resume();
    if (b) await b.close();
    if (agent) await agent.stop();
    if (sim) await sim.stop();
  });

  test("tras un silencio la página pregunta, y sin respuesta apaga los verdes hasta que el agente contesta", async () => {
    let questions = 0;
    const countQuestion = (r) => {
      if (new URL(r.url()).pathname === "/api/state") questions++;
    };
    agent.proc.kill("SIGSTOP");
    stopped = true;
    page.on("request", countQuestion);
    try {
      // A quiet stream alone says nothing: the question goes out after QUIET_MS.
      await page.clock.runFor(QUIET_MS);
      assert.equal(await page.isVisible("#staleBar"), false, "stale before the question had its time");
      // What the agent sent just before it stopped (its stream opening, a last state) can reach
      // the page only now and start the quiet period again: the page's time runs on, a second at
      // a step, until the question has gone out. Then it has STATE_ANSWER_MS to be answered.
      await expectValue(async () => {
        if (questions === 0) await page.clock.runFor(1000);
        return questions > 0;
      }, true, "a question about the state", 30000);
      await page.clock.runFor(STATE_ANSWER_MS);
      await expectVisible(page, "#staleBar", true);
      await expectText(page, "#staleBar", NOT_RUNNING);
      await expectText(page, "#connTxt", "Velanu Nubo no responde");
      assert.equal(await page.isDisabled("#btnDrawer"), true);
      assert.notEqual(await page.$eval("#tConnSt", (e) => getComputedStyle(e).backgroundColor), GREEN);
    } finally {
      page.off("request", countQuestion);
      resume();
    }
    // The polling meanwhile finds the agent answering again, on the same token.
    await page.clock.runFor(POLL_MS);
    await expectVisible(page, "#staleBar", false, 15000);
    await expectText(page, "#connTxt", "Conectado");
    assert.equal(await page.isDisabled("#btnDrawer"), false);
    await page.clock.resume();
  });

  test("solo peticiones al agente y sin errores inesperados", async () => {
    assert.deepEqual(foreignRequests(b), []);
    assert.deepEqual(b.pageErrors, []);
    assert.deepEqual(unexpectedConsoleErrors(b, ["/api/state"]), []);
  });
});
