// The panel of a paired agent, driven in a real browser: the banner for each
// state, live updates through the event stream, the drawer button, the pin
// cards, the activity list with its relative times, and the two-press buttons.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import {
  PANEL, ORG, AGENT_NAME, POLL_MS, QUIET_MS, STATE_ANSWER_MS, RERENDER_MS, startSim, startAgent, pairAndFinishSetup, openBrowser, screenshot, tempDir, waitFor, pauseClock,
  expectText, expectVisible, expectHasClass, expectValue, unexpectedConsoleErrors, foreignRequests, sizeOf, tail, axeFindings,
} from "./harness.mjs";

const pulse = (m) => Buffer.from([0x1b, 0x70, m, 0x19, 0xfa]);

describe("panel de un agente vinculado", () => {
  let sim, agent, b, page;
  const prnDir = tempDir("velanu-prn-");
  const printerFile = path.join(prnDir, "salida.bin");
  const missing = path.join(prnDir, "no-existe", "lp0");

  const banner = async () => ({
    cls: (await page.getAttribute("#banner", "class")).replace("banner", "").trim(),
    title: await page.textContent("#bT"),
    line: await page.textContent("#bD"),
    action: (await page.locator("#bAct").isVisible()) ? await page.textContent("#bAct") : null,
  });
  const shownView = () => page.$$eval("section.view.on", (vs) => vs.map((v) => v.id));
  const firstEntry = (list) => page.$eval(`#${list} li`, (li) => ({
    title: li.querySelector(".at") ? li.querySelector(".at").textContent : null,
    line: li.querySelector(".al") ? li.querySelector(".al").textContent : null,
    time: li.querySelector(".tm") ? li.querySelector(".tm").textContent : null,
    bad: !!li.querySelector(".ai.bad"),
    icon: li.querySelector("use") ? li.querySelector("use").getAttribute("href") : null,
  }));

  before(async () => {
    sim = await startSim();
    agent = await startAgent(sim);
    b = await openBrowser({ clock: true });
    page = b.page;
    await page.goto(PANEL);
  });
  after(async () => {
    if (b) await b.close();
    if (agent) await agent.stop();
    if (sim) await sim.stop();
  });

  test("los tiempos de la página son los que suponen las pruebas", async () => {
    assert.deepEqual(await page.evaluate(() => ({ POLL_MS, QUIET_MS, STATE_ANSWER_MS, RERENDER_MS })),
      { POLL_MS, QUIET_MS, STATE_ANSWER_MS, RERENDER_MS });
  });

  test("el aviso de Inicio sigue el estado del agente, sin recargar", async () => {
    const serverShown = sim.url.replace(/^http:\/\//, "");
    // Each step changes the agent from outside the page; the page hears it on the stream.
    const steps = [
      {
        name: "sin vincular",
        act: async () => {},
        banner: { cls: "warn", title: "Falta vincular este ordenador", line: "Necesitas el código de Ajustes → Nubo e impresora en Velanu.", action: "Vincular" },
        pill: ["warn", "Sin vincular"],
      },
      {
        name: "sin impresora",
        act: () => pairAndFinishSetup(agent),
        banner: { cls: "warn", title: "Falta la impresora", line: "Enchúfala por USB, enciéndela y búscala.", action: "Buscar impresora" },
        pill: ["ok", "Conectado"],
        tiles: { "#tPrn": "Sin elegir", "#tPrnP": "Ve a Impresora para elegirla", "#tConnP": serverShown, "#qPrn": "Sin elegir" },
        goes: "v-impresora",
      },
      {
        name: "impresora no lista",
        act: () => agent.api("POST", "/api/printer", { target: missing }),
        banner: { cls: "warn", title: "Revisa la impresora", line: "Ruta no disponible.", action: "Ver impresora" },
        pill: ["ok", "Conectado"],
        tiles: { "#tPrn": "Ruta no disponible", "#tPrnP": missing, "#qPrn": "Ruta no disponible" },
        goes: "v-impresora",
      },
      {
        name: "todo listo",
        act: () => agent.api("POST", "/api/printer", { target: printerFile }),
        banner: { cls: "ok", title: "Todo listo", line: "La impresora y el cajón responden a Velanu.", action: null },
        pill: ["ok", "Conectado"],
        tiles: { "#tPrn": "Lista", "#tPrnP": printerFile, "#tConn": "Conectado", "#hName": AGENT_NAME, "#sOrg": ORG },
      },
    ];
    for (const s of steps) {
      await s.act();
      await expectValue(banner, s.banner, "banner when " + s.name, 15000);
      await expectHasClass(page, "#conn", s.pill[0]);
      await expectText(page, "#connTxt", s.pill[1]);
      for (const [sel, text] of Object.entries(s.tiles || {})) await expectText(page, sel, text);
      if (s.goes) {
        await page.click("#bAct");
        assert.deepEqual(await shownView(), [s.goes], "banner action of " + s.name);
        await page.click('#nav [data-v="inicio"]');
      }
    }
    assert.equal(await page.locator("#navPrn").evaluate((e) => getComputedStyle(e).backgroundColor), "rgba(0, 0, 0, 0)");
  });

  test("sin conexión con Velanu gana a un problema de impresora, y se recupera", async () => {
    const checkPrinter = { cls: "warn", title: "Revisa la impresora", line: "Ruta no disponible.", action: "Ver impresora" };
    await agent.api("POST", "/api/printer", { target: missing });
    await expectValue(banner, checkPrinter, "banner with the printer missing");
    // Two failed polls in a row make the agent offline. The service fails until it is told
    // otherwise, so the page stays offline for as long as it is looked at.
    await sim.post("/_sim/fault", { path: "/api/pos-agent/jobs", status: 502, body: "<html>caído</html>", content_type: "text/html", count: -1, delay_ms: 0, mode: "status" });
    try {
      await expectValue(banner, { cls: "bad", title: "Sin conexión con Velanu", line: "Revisa internet. El cajón se puede abrir igualmente desde aquí.", action: null }, "offline banner", 20000);
      assert.equal(await page.textContent("#tConnP"), "Se reintenta solo");
      assert.equal(await page.textContent("#connTxt"), "Sin conexión");
      await expectHasClass(page, "#conn", "bad");
      await expectHasClass(page, "#tConnSt", "bad");
      await screenshot(page, "inicio-sin-conexion");
    } finally {
      await sim.post("/_sim/reset");
    }
    // The next poll, after the agent's back-off, succeeds.
    await expectValue(banner, checkPrinter, "banner after recovery", 60000);
    assert.equal(await page.textContent("#tConnP"), sim.url.replace("http://", ""));
    await agent.api("POST", "/api/printer", { target: printerFile });
    await expectValue(banner, { cls: "ok", title: "Todo listo", line: "La impresora y el cajón responden a Velanu.", action: null }, "banner with the printer back");
  });

  test("un trabajo de Velanu se imprime y aparece en la actividad al momento", async () => {
    const start = sizeOf(printerFile);
    await sim.post("/_sim/jobs", { id: "j1", kind: "ticket", payload: Buffer.from("Hola desde Velanu\n").toString("base64") });
    await expectValue(() => firstEntry("actShort"), { title: "Ticket", line: "Desde Velanu", time: "ahora", bad: false, icon: "#i-receipt" }, "newest entry", 15000);
    assert.equal(tail(printerFile, start).toString(), "Hola desde Velanu\n");
    const results = await waitFor(async () => (await sim.results()).j1, { what: "result of j1" });
    assert.equal(results.at(-1).ok, true);
  });

  test("«Abrir cajón» muestra «Cajón abierto» durante 1,8 segundos", async () => {
    const start = sizeOf(printerFile);
    await pauseClock(page);
    await page.click("#btnDrawer");
    await expectText(page, "#btnDrawer .lbl", "Cajón abierto");
    await expectHasClass(page, "#btnDrawer", "done");
    assert.deepEqual(tail(printerFile, start), pulse(0));
    await page.clock.runFor(1790);
    assert.equal(await page.textContent("#btnDrawer .lbl"), "Cajón abierto");
    await page.clock.runFor(20);
    await expectText(page, "#btnDrawer .lbl", "Abrir cajón");
    await expectHasClass(page, "#btnDrawer", "done", false);
    await page.clock.resume();
    await expectValue(() => firstEntry("actShort"), { title: "Apertura del cajón", line: "Desde este ordenador", time: "ahora", bad: false, icon: "#i-drawer" }, "drawer entry");
  });

  test("tarjetas de apertura: «Probar» no cambia la elegida, «Usar esta» sí", async () => {
    await page.click('#nav [data-v="cajon"]');
    const cards = () => page.$$eval(".pin", (cs) => cs.map((c) => ({
      id: c.id,
      on: c.classList.contains("on"),
      badge: !c.querySelector(".badge").hidden,
      use: !c.querySelector("[data-use]").hidden,
    })));
    assert.deepEqual(await cards(), [
      { id: "pin0", on: true, badge: true, use: false },
      { id: "pin1", on: false, badge: false, use: true },
    ]);
    await screenshot(page, "cajon");

    let start = sizeOf(printerFile);
    await page.click('[data-try="1"]');
    await expectText(page, "#toastTxt", "Orden enviada: ¿se ha abierto?");
    assert.deepEqual(tail(printerFile, start), pulse(1));
    assert.equal((await agent.state()).drawer_pin, 0);

    await page.click('[data-use="1"]');
    await expectText(page, "#toastTxt", "Guardado también en Velanu");
    await expectValue(cards, [
      { id: "pin0", on: false, badge: false, use: true },
      { id: "pin1", on: true, badge: true, use: false },
    ], "pin cards after choosing B");
    await expectText(page, "#tPin", "Por la impresora · apertura B");
    const pins = (await sim.requests()).filter((r) => r.path === "/api/pos-agent/drawer-pin").map((r) => JSON.parse(r.body).pin);
    assert.deepEqual(pins, [1]);

    // The drawer button now uses the saved pin.
    await page.click('#nav [data-v="inicio"]');
    start = sizeOf(printerFile);
    await page.click("#btnDrawer");
    await expectText(page, "#btnDrawer .lbl", "Cajón abierto");
    assert.deepEqual(tail(printerFile, start), pulse(1));
  });

  test("actividad: cinco en Inicio, todas en Actividad, fallos en rojo", async () => {
    await page.click("#btnTest");
    await expectText(page, "#toastTxt", "Ticket de prueba enviado");
    await agent.api("POST", "/api/printer", { target: missing });
    await page.click("#btnTest");
    await expectHasClass(page, "#toast", "bad");
    const err = await expectText(page, "#toastTxt", /^No existe: .*no-existe\/lp0$/);
    await agent.api("POST", "/api/printer", { target: printerFile });

    const st = await agent.state();
    assert.ok(st.recent.length >= 6, "enough entries: " + st.recent.length);
    await expectValue(() => page.$$eval("#actShort li", (l) => l.length), 5, "entries in actShort");
    await expectValue(() => page.$$eval("#actFull li", (l) => l.length), st.recent.length, "entries in actFull");
    await expectValue(() => firstEntry("actFull"), { title: "Página de prueba", line: "No se pudo: " + err, time: "ahora", bad: true, icon: "#i-receipt" }, "failed entry");
    const titles = await page.$$eval("#actFull .at", (t) => t.map((x) => x.textContent));
    const kinds = { test: "Página de prueba", drawer: "Apertura del cajón", ticket: "Ticket" };
    assert.deepEqual(titles, st.recent.map((e) => kinds[e.kind]));
    await page.click('#nav [data-v="actividad"]');
    await screenshot(page, "actividad");
  });

  test("hora: «ahora», minutos y hora del día en sus límites", async () => {
    const at = Date.parse((await agent.state()).recent[0].at);
    const local = new Date(at + 330 * 60000); // Asia/Kolkata, the browser's zone here
    const clockTime = String(local.getUTCHours()).padStart(2, "0") + ":" + String(local.getUTCMinutes()).padStart(2, "0");
    const cases = [
      [0, "ahora"], [44000, "ahora"], [44499, "ahora"], [44500, "hace 1 min"], [45000, "hace 1 min"],
      [89000, "hace 1 min"], [90000, "hace 2 min"], [1800000, "hace 30 min"], [3599000, "hace 60 min"],
      [3600000, clockTime], [7200000, clockTime],
    ];
    const shownTime = () => page.$eval("#actFull li .tm", (e) => e.textContent);
    // Several cases in a row show the same text. Every render draws the list anew, so the time
    // shown is blanked once the clock is set: what the case reads then can only have been drawn at
    // its own time, never left over from the case before.
    const blankTime = () => page.$eval("#actFull li .tm", (e) => { e.textContent = ""; });
    await pauseClock(page);
    for (const [age, want] of cases) {
      await page.clock.setSystemTime(at + age);
      await blankTime();
      // Any news from the agent renders the page again; setup-done is harmless here.
      await agent.api("POST", "/api/setup-done");
      await expectValue(shownTime, want, `time ${age} ms after the entry`);
    }
    // Without news, the page renders again every RERENDER_MS, counted from its load, so at a point
    // of the next RERENDER_MS that the test does not know. From 89.499 s on, the next
    // whole-millisecond tick already rounds to 90 s.
    await page.clock.setSystemTime(at + 89499);
    await blankTime();
    await agent.api("POST", "/api/setup-done");
    await expectValue(shownTime, "hace 1 min", "time 89.499 s after");
    // QUIET_MS after the agent's last word the page asks for the state, and draws the answer too
    // (honest.test.mjs): the clock stops short of that question. The time is blanked before each
    // move, and the render the page runs on its clock is part of the move, so what shows after it
    // was drawn by that render alone.
    await blankTime();
    await page.clock.runFor(QUIET_MS - 1);
    if ((await shownTime()) === "") {
      // The render is due in the rest of RERENDER_MS: a word from the agent now puts the question
      // past it.
      await agent.api("POST", "/api/setup-done");
      await expectValue(shownTime, "hace 2 min", "the agent's word at 114.498 s");
      await blankTime();
      await page.clock.runFor(RERENDER_MS - (QUIET_MS - 1));
    }
    assert.equal(await shownTime(), "hace 2 min", "after the periodic render");
    await page.clock.setSystemTime(Date.now());
    await page.clock.resume();
  });

  test("vistas de Impresora y Ajustes", async () => {
    await page.click('#nav [data-v="impresora"]');
    await expectText(page, "#pName", printerFile);
    await expectText(page, "#pBadge", "Lista");
    await expectHasClass(page, "#pBadge", "ok");
    await expectText(page, "#pList p", "No hay ninguna impresora USB enchufada. Enchufa la de tickets, enciéndela y pulsa «Volver a buscar».");
    await expectVisible(page, "#pPath");
    await screenshot(page, "impresora");

    // The manual path of this view: a refused value, a ready one, and one not ready that replaces
    // the working printer only when confirmed, with a way back.
    await page.fill("#pPath", "   ");
    await page.click("#btnPath");
    await expectText(page, "#pPathMsg", "elige una impresora");
    await expectHasClass(page, "#pPathMsg", "err");
    const other = path.join(prnDir, "otra.bin");
    await page.fill("#pPath", other);
    await page.press("#pPath", "Enter");
    await expectText(page, "#toastTxt", "Impresora elegida");
    await expectText(page, "#pName", other);
    await expectText(page, "#pPathMsg", "");
    assert.equal((await agent.state()).printer_target, other);
    await agent.api("POST", "/api/printer", { target: printerFile });
    await expectText(page, "#pName", printerFile);

    await page.fill("#pPath", missing);
    await page.press("#pPath", "Enter");
    await expectText(page, "#pAskTxt", `«${missing}» no está lista: Ruta no disponible. ¿La eliges igualmente?`);
    assert.equal((await agent.state()).printer_target, printerFile, "nothing replaced before the answer");
    assert.deepEqual(await axeFindings(page), [], "axe on the question about a typed printer");
    await page.click('#pAsk [data-action="typed-yes"]');
    await expectText(page, "#pPathMsg", "Elegida, pero no está lista: Ruta no disponible");
    await expectText(page, "#pName", missing);
    await expectText(page, "#pBack", "Volver a la anterior: " + printerFile);
    assert.deepEqual(await axeFindings(page), [], "axe on a chosen printer that is not ready");
    await screenshot(page, "impresora-elegida-no-lista");
    await page.click("#pBack");
    await expectText(page, "#pName", printerFile);
    await expectVisible(page, "#pBack", false);
    assert.equal((await agent.state()).printer_target, printerFile);

    await page.click('#nav [data-v="ajustes"]');
    const rows = () => page.$$eval("#v-ajustes .rows > div", (rs) => rs.filter((r) => !r.hidden).map((r) => [r.children[0].textContent, r.children[1].textContent]));
    const st = await agent.state();
    const sys = await agent.api("GET", "/api/system");
    assert.equal(sys.log, path.join(agent.dataDir, "velanu-nubo.log"));
    // What this computer has: no package here unless the package check left one behind.
    const common = [
      ["Negocio", ORG], ["Este ordenador en Velanu", AGENT_NAME], ["Nombre del equipo", st.host || "—"],
      ["Servidor", sim.url.replace("http://", "")], ["Arranca al iniciar la sesión", sys.autostart ? "Sí, con la sesión" : "No"],
      ["Para volver a este panel", "Menú de aplicaciones → Velanu Nubo"], ["Versión", "0.1.1"],
    ];
    const removal = sys.package ? [["Para desinstalarlo", "sudo apt remove velanu-nubo"]] : [];
    await expectValue(rows, [...common, ...removal, ["Registro", sys.log]], "settings rows");
    // Here the package uninstalls the agent and the browser holds the panel: no buttons for those.
    await expectVisible(page, "#btnUninstall", false);
    await expectVisible(page, "#btnHide", false);
    // With the package, how to uninstall it, selectable.
    await page.route("**/api/system", (r) => r.fulfill({ json: { ...sys, package: "0.1.1" } }));
    await page.evaluate(() => loadFacts());
    await expectValue(rows, [...common, ["Para desinstalarlo", "sudo apt remove velanu-nubo"], ["Registro", sys.log]], "settings rows with the package");
    assert.equal(await page.$eval("#aRemove code", (c) => getComputedStyle(c).userSelect), "text");
    assert.deepEqual(await axeFindings(page), [], "axe in Ajustes with the uninstall row");
    await page.unroute("**/api/system");

    // No view speaks of another platform.
    for (const v of ["inicio", "impresora", "cajon", "actividad", "ajustes"]) {
      await page.click(`#nav [data-v="${v}"]`);
      const text = await page.evaluate(() => document.getElementById("app").innerText);
      assert.doesNotMatch(text, /Windows|junto al reloj|pulsa «Sí»|instalar la impresora/, v);
    }
    await page.click('#nav [data-v="ajustes"]');
    await screenshot(page, "ajustes");
    await page.click('#nav [data-v="inicio"]');
    await screenshot(page, "inicio");
  });

  test("el aviso dura 3,2 s desde la última llamada y se va con su color", async () => {
    await page.click('#nav [data-v="inicio"]');
    await pauseClock(page);
    const toastOn = () => page.$eval("#toast", (t) => t.classList.contains("on"));
    await page.click("#btnTest");
    await expectText(page, "#toastTxt", "Ticket de prueba enviado");
    await page.clock.runFor(2000);
    await agent.api("POST", "/api/printer", { target: missing });
    await expectText(page, "#tPrn", "Ruta no disponible");
    await page.click("#btnTest");
    await expectHasClass(page, "#toast", "bad");
    await page.clock.runFor(3100);
    assert.equal(await toastOn(), true, "the second toast keeps its own 3.2 s");
    await page.clock.runFor(150);
    assert.equal(await toastOn(), false);
    await expectHasClass(page, "#toast", "bad");
    await page.clock.resume();
    await agent.api("POST", "/api/printer", { target: printerFile });
    await expectText(page, "#tPrn", "Lista");
  });

  test("foco visible con el teclado y vistas sin animación si se pide menos movimiento", async () => {
    await page.click('#nav [data-v="inicio"]');
    await page.focus('#nav [data-v="inicio"]');
    await page.keyboard.press("Tab");
    const ring = await page.evaluate(() => {
      const e = document.activeElement;
      const cs = getComputedStyle(e);
      return { v: e.dataset.v, outline: `${cs.outlineWidth} ${cs.outlineStyle} ${cs.outlineColor}`, offset: cs.outlineOffset };
    });
    assert.deepEqual(ring, { v: "impresora", outline: "3px solid rgb(184, 176, 255)", offset: "2px" });
    await page.keyboard.press("Enter");
    assert.deepEqual(await shownView(), ["v-impresora"]);

    const animationsAfterSwitch = async (view) => {
      await page.click(`#nav [data-v="${view}"]`);
      return page.$eval(`#v-${view}`, (v) => v.getAnimations().length);
    };
    for (const [motion, view, animated] of [["no-preference", "cajon", true], ["reduce", "actividad", false], ["reduce", "inicio", false]]) {
      await page.emulateMedia({ reducedMotion: motion });
      assert.equal((await animationsAfterSwitch(view)) > 0, animated, `${view} with ${motion}`);
    }
    await page.emulateMedia({ reducedMotion: "no-preference" });
  });

  test("botón de dos pulsaciones: desvincular", async () => {
    await page.click('#nav [data-v="ajustes"]');
    await pauseClock(page);
    const cases = [
      {
        sel: "#btnUnpair", route: "api/unpair", idle: "Desvincular este ordenador", armed: "¿Seguro? Pulsa otra vez",
        // Unpaired, the page hides the button once the stream brings the new state.
        staysVisible: false,
        done: () => waitFor(async () => (await agent.state()).paired === false, { what: "unpaired" }),
      },
    ];
    for (const c of cases) {
      await page.click(c.sel);
      assert.equal(await page.textContent(c.sel), c.armed);
      await page.clock.runFor(4000);
      assert.equal(await page.textContent(c.sel), c.idle, c.sel + " disarms after 4 s");
      await page.click(c.sel);
      assert.equal(await page.textContent(c.sel), c.armed, c.sel + " arms again");
      assert.equal((await agent.state()).paired, true, "a first press does nothing");
      await page.click(c.sel);
      await c.done();
      if (c.staysVisible) {
        // The press that ran the action disarmed the button: one more press only arms it.
        const sent = () => b.requests.filter((u) => u === PANEL + c.route).length;
        const before = sent();
        await page.click(c.sel);
        await new Promise((r) => setTimeout(r, 300));
        assert.equal(sent(), before, c.sel + " pressed after its action");
        assert.equal(await page.textContent(c.sel), c.armed);
      }
    }
    await page.clock.resume();
    await expectVisible(page, "#wizard");
    await expectVisible(page, "#w1");
    await expectVisible(page, "#btnUnpair", false);
    await expectText(page, "#sOrg", "Sin vincular");
    await expectText(page, "#bT", "Falta vincular este ordenador");
  });

  test("solo peticiones al agente y sin errores de consola", async () => {
    assert.deepEqual(foreignRequests(b), []);
    assert.deepEqual(b.pageErrors, []);
    assert.deepEqual(unexpectedConsoleErrors(b, ["/api/test", "/api/printer", "/api/printer-check", "/api/uninstall"]), []);
  });
});
