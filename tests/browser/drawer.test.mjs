// The cash drawer's own sensor in the panel. A drawer pulse opens the fake printer's drawer, whose
// sensor the agent reads through the printer: the Cajón tile says "Cajón abierto" while the drawer
// is open and the opening's entry says that it opened; closing the drawer takes the tile back.
// How long a drawer may stay open before the agent warns is the agent's own (tested on a fake
// clock beside its code): here the page is given that state and must draw the warning.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  PANEL, startSim, startAgent, pairAndFinishSetup, openBrowser, startFakePrinter, screenshot, axeFindings,
  expectText, expectHasClass, expectValue, unexpectedConsoleErrors,
} from "./harness.mjs";

const LEFT_OPEN = "El cajón lleva más de 5 minutos abierto";

describe("cajón con sensor", () => {
  let sim, agent, b, page, printer;

  const firstEntry = (list) => page.$eval(`#${list} li`, (li) => ({
    title: li.querySelector(".at") ? li.querySelector(".at").textContent : null,
    line: li.querySelector(".al") ? li.querySelector(".al").textContent : null,
    warn: !!li.querySelector(".ai.warn"),
    bad: !!li.querySelector(".ai.bad"),
  }));
  const banner = async () => ({
    cls: (await page.getAttribute("#banner", "class")).replace("banner", "").trim(),
    title: await page.textContent("#bT"),
    line: await page.textContent("#bD"),
  });

  before(async () => {
    sim = await startSim();
    agent = await startAgent(sim);
    printer = await startFakePrinter();
    await pairAndFinishSetup(agent);
    await agent.api("POST", "/api/printer", { target: printer.path });
    b = await openBrowser();
    page = b.page;
    await page.emulateMedia({ reducedMotion: "reduce" });
  });
  after(async () => {
    if (b) await b.close();
    if (agent) await agent.stop();
    if (printer) await printer.stop();
    if (sim) await sim.stop();
  });

  test("tras abrirlo, el panel lo muestra abierto y luego cerrado, por su sensor", async () => {
    await page.goto(PANEL);
    await expectText(page, "#tDrw", "Listo");
    await page.click("#btnDrawer");
    await expectText(page, "#tDrw", "Cajón abierto");
    await expectHasClass(page, "#tDrwSt", "ok");
    await expectValue(() => firstEntry("actShort"),
      { title: "Apertura del cajón", line: "Desde este ordenador · se abrió", warn: false, bad: false }, "drawer entry");
    const state = await agent.state();
    assert.deepEqual(state.drawer, { sensor: "open", left_open: false });
    assert.equal(state.recent[0].drawer, "abierto");
    await screenshot(page, "cajon-abierto");

    await printer.set("drawer-closed");
    await expectText(page, "#tDrw", "Listo");
    assert.deepEqual((await agent.state()).drawer, { sensor: "closed", left_open: false });
    assert.deepEqual(unexpectedConsoleErrors(b), []);
  });

  test("abierto más de 5 minutos: aviso en Inicio y en la tarjeta; una apertura que no abrió se ve", async () => {
    // The agent's state as it is, with the drawer left open and the newest opening not opened.
    const leftOpen = (s) => {
      s.drawer = { sensor: "open", left_open: true };
      if (s.recent && s.recent[0] && s.recent[0].kind === "drawer") s.recent[0].drawer = "no se abrió";
      return s;
    };
    const json = (s) => JSON.stringify(s).replace(/</g, "\\u003c").replace(/>/g, "\\u003e").replace(/&/g, "\\u0026");
    await page.route(PANEL, async (r) => {
      const html = await (await r.fetch()).text();
      const at = html.indexOf("const INIT = ") + "const INIT = ".length;
      const end = html.indexOf(";\n", at);
      r.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: html.slice(0, at) + json(leftOpen(JSON.parse(html.slice(at, end)))) + html.slice(end) });
    });
    await page.route("**/api/state*", async (r) => r.fulfill({ json: leftOpen(await (await r.fetch()).json()) }));
    await page.route("**/api/events*", async (r) => r.fulfill({
      status: 200, contentType: "text/event-stream", body: "data: " + json(leftOpen(await agent.state())) + "\n\n",
    }));
    await page.goto(PANEL);
    await expectValue(banner, { cls: "warn", title: LEFT_OPEN, line: "Ciérralo si ya no lo estás usando." }, "banner");
    await expectText(page, "#tDrw", "Cajón abierto");
    await expectHasClass(page, "#tDrwSt", "warn");
    await expectValue(() => firstEntry("actShort"),
      { title: "Apertura del cajón", line: "Desde este ordenador · el cajón no se abrió", warn: true, bad: false }, "drawer entry");
    assert.deepEqual(await axeFindings(page), [], "axe with the drawer left open");
    await screenshot(page, "cajon-abierto-5-minutos");
    await page.unrouteAll({ behavior: "ignoreErrors" });
  });
});
