// First run of the panel against the real agent: the page at load, the setup
// wizard from the pairing code to "Empezar", the manual printer path and the
// test ticket reaching the printer file.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  PANEL, ORG, AGENT_NAME, startSim, startAgent, openBrowser, screenshot, pasteInto, tempDir, waitFor,
  expectText, expectVisible, expectHasClass, expectValue, unexpectedConsoleErrors, foreignRequests, sizeOf, tail, axeFindings,
} from "./harness.mjs";

const ESC = 0x1b;
const pulse = (m) => Buffer.from([ESC, 0x70, m, 0x19, 0xfa]);

describe("asistente de primera configuración", () => {
  let sim, agent, b, page;
  const prnDir = tempDir("velanu-prn-");
  const ticketFile = path.join(prnDir, "ticket.bin");
  const box = (n) => `#code input:nth-child(${n})`;
  const boxValues = () => page.$$eval("#code input", (els) => els.map((e) => e.value));
  const focusedLabel = () => page.evaluate(() => document.activeElement && document.activeElement.getAttribute("aria-label"));
  const pairRequests = async () => (await sim.requests()).filter((r) => r.method === "POST" && r.path === "/api/pos-agent/pair");

  before(async () => {
    sim = await startSim();
    agent = await startAgent(sim);
    b = await openBrowser();
    page = b.page;
  });
  after(async () => {
    if (b) await b.close();
    if (agent) await agent.stop();
    if (sim) await sim.stop();
  });

  test("la primera carga muestra solo Inicio y el asistente en el paso 1", async () => {
    const resp = await page.goto(PANEL);
    assert.equal(resp.status(), 200);
    const html = await resp.text();
    for (const ph of ["__TOKEN__", "__STATE__", "__VERSION__"]) assert.ok(!html.includes(ph), ph + " left in the served page");

    const shown = await page.$$eval("section.view", (vs) => vs.filter((v) => getComputedStyle(v).display !== "none").map((v) => v.id));
    assert.deepEqual(shown, ["v-inicio"]);
    const navOn = await page.$$eval("#nav .on", (bs) => bs.map((x) => x.dataset.v));
    assert.deepEqual(navOn, ["inicio"]);
    assert.equal(await page.locator("#toast").evaluate((t) => getComputedStyle(t).opacity), "0");
    assert.equal(await page.textContent("#aVer"), "0.1.1");

    await expectVisible(page, "#wizard");
    const panels = await page.$$eval(".wp", (ps) => ps.filter((p) => !p.hidden).map((p) => p.id));
    assert.deepEqual(panels, ["w1"]);
    const rows = await page.$$eval("#steps li", (ls) => ls.map((l) => [l.className.trim(), l.querySelector(".n").textContent]));
    assert.deepEqual(rows, [["on", "1"], ["", "2"], ["", "3"], ["", "4"]]);
    await expectValue(focusedLabel, "Número 1", "focus after load");

    // The page behind the wizard already shows the unpaired state.
    await expectText(page, "#connTxt", "Sin vincular");
    await expectHasClass(page, "#conn", "warn");
    assert.equal(await page.textContent("#sOrg"), "Sin vincular");
    assert.equal(await page.textContent("#hSub"), "Sin vincular");
    assert.equal(await page.locator("#btnUnpair").isHidden(), true);
    await screenshot(page, "wizard-1");
  });

  test("las casillas del código: letras, avance, retroceso y pegado parcial", async () => {
    await page.locator(box(1)).focus();
    await page.keyboard.type("a");
    assert.deepEqual(await boxValues(), ["", "", "", "", "", ""]);
    assert.equal(await focusedLabel(), "Número 1");

    await page.keyboard.type("12");
    assert.deepEqual(await boxValues(), ["1", "2", "", "", "", ""]);
    assert.equal(await focusedLabel(), "Número 3");

    await page.keyboard.press("Backspace");
    assert.equal(await focusedLabel(), "Número 2");
    assert.deepEqual(await boxValues(), ["1", "", "", "", "", ""]);

    await pasteInto(page.locator(box(2)), "7-8 9");
    assert.deepEqual(await boxValues(), ["7", "8", "9", "", "", ""]);
    assert.equal(await focusedLabel(), "Número 4");
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(b.requests.filter((u) => u === PANEL + "api/pair").length, 0, "an incomplete code must not be sent");

    // Backspace in a box with a digit only deletes it; in an empty box it walks back
    // and empties the box before.
    await page.locator(box(3)).focus();
    for (const [label, values] of [
      ["Número 3", ["7", "8", "", "", "", ""]],
      ["Número 2", ["7", "", "", "", "", ""]],
      ["Número 1", ["", "", "", "", "", ""]],
    ]) {
      await page.keyboard.press("Backspace");
      assert.equal(await focusedLabel(), label);
      assert.deepEqual(await boxValues(), values);
    }
  });

  test("un código rechazado vacía las casillas y marca la fila", async () => {
    await page.locator(box(1)).focus();
    await page.keyboard.type("999999");
    await expectText(page, "#w1msg", "Código no válido");
    await expectHasClass(page, "#w1msg", "err");
    await expectHasClass(page, "#code", "err");
    assert.deepEqual(await boxValues(), ["", "", "", "", "", ""]);
    assert.equal(await focusedLabel(), "Número 1");
    const sent = await pairRequests();
    assert.equal(sent.length, 1);
    assert.equal(JSON.parse(sent[0].body).code, "999999");
    assert.equal((await agent.state()).paired, false);
    await screenshot(page, "wizard-1-error");
  });

  test("pegar «12-34 56» vincula y pasa al paso 2, que busca la impresora solo", async () => {
    await pasteInto(page.locator(box(3)), "12-34 56");
    await expectVisible(page, "#w2", true, 15000);
    const sent = await pairRequests();
    assert.equal(JSON.parse(sent.at(-1).body).code, "123456");
    const rows = await page.$$eval("#steps li", (ls) => ls.map((l) => [l.className.trim(), l.querySelector(".n").textContent]));
    assert.deepEqual(rows, [["done", "✓"], ["on", "2"], ["", "3"], ["", "4"]]);

    if (fs.existsSync("/dev/usb/lp0")) {
      await expectText(page, "#w2msg", "Impresora en /dev/usb/lp0", 10000);
      return;
    }
    await expectText(page, "#w2msg", "No hay ninguna impresora USB enchufada: enchúfala y enciéndela, o escribe su ruta aquí debajo", 10000);
    await expectHasClass(page, "#w2msg", "err");
    await expectVisible(page, "#w2path");
    assert.equal(await page.getAttribute("#w2path", "placeholder"), "/dev/usb/lp0");
    assert.equal(await page.textContent("#w2use"), "Usar esta ruta");
    // The search's failure is said before the state it asks for next is drawn.
    await expectText(page, "#w2t", "Sin impresora todavía");
    assert.equal(await page.isDisabled("#w2test"), true);
    assert.equal(await page.isDisabled("#w2next"), true);
    assert.equal(await page.locator("#w2ic").getAttribute("class"), "ic", "the search icon stops spinning");
    await screenshot(page, "wizard-2");
  });

  test("la ruta a mano: vacía, sin forma de impresora, no lista (se pregunta) y válida", async () => {
    const missing = path.join(prnDir, "no-existe", "lp0");
    const notAForm = "la impresora se escribe como una ruta que empieza por / (como /dev/usb/lp0) o como tcp://equipo:9100";
    // Refused at once, with the reason, and nothing stored. Two cases in a row share a reason, and
    // the message stays on screen until the next reply is drawn: each case waits for the agent's
    // answer to its own path, and then for the form to finish with it, before it reads the message.
    for (const [target, msg] of [["", "elige una impresora"], ["COM3", notAForm], ["lp0", notAForm],
      ["tcp://caja:99999", "puerto no válido en tcp://caja:99999: va de 1 a 65535"]]) {
      await page.fill("#w2path", target);
      const answered = page.waitForResponse((r) => r.url() === PANEL + "api/printer-check" && r.request().postDataJSON()?.target === target);
      await page.click("#w2use");
      await answered;
      // The button is busy from before the question until the reply has been drawn.
      await expectValue(() => page.getAttribute("#w2use", "aria-busy"), null, `w2use busy with «${target}»`);
      await expectText(page, "#w2msg", msg);
      await expectHasClass(page, "#w2msg", "err");
      await expectVisible(page, "#w2Ask", false);
      assert.equal((await agent.state()).printer_target, "", target);
    }

    // Well formed but not ready: asked first; "Cancelar" keeps things as they were.
    await page.fill("#w2path", missing);
    await page.click("#w2use");
    await expectVisible(page, "#w2Ask");
    await expectText(page, "#w2AskTxt", `«${missing}» no está lista: Ruta no disponible. ¿La eliges igualmente?`);
    assert.deepEqual(await axeFindings(page), [], "axe on the question about a typed printer");
    await screenshot(page, "wizard-2-pregunta");
    await page.click('#w2Ask [data-action="typed-no"]');
    await expectVisible(page, "#w2Ask", false);
    assert.equal((await agent.state()).printer_target, "");

    // Confirmed, it is chosen and the step says it is not ready.
    await page.click("#w2use");
    await page.click('#w2Ask [data-action="typed-yes"]');
    await expectText(page, "#w2msg", "Elegida, pero no está lista: Ruta no disponible");
    await expectHasClass(page, "#w2msg", "err", false);
    assert.deepEqual(await axeFindings(page), [], "axe on a chosen printer that is not ready");
    assert.equal((await agent.state()).printer_target, missing);
    await expectValue(() => page.getAttribute("#w2found", "class"), "found bad", "found box");
    await expectValue(() => page.isDisabled("#w2test"), false, "w2test disabled");
    await expectValue(() => page.isDisabled("#w2next"), true, "w2next disabled");

    // A ready one is chosen at once.
    await page.fill("#w2path", ticketFile);
    await page.click("#w2use");
    await expectText(page, "#toastTxt", "Impresora elegida");
    await expectText(page, "#w2msg", "");
    await expectValue(() => page.getAttribute("#w2found", "class"), "found ok", "found box");
    await expectText(page, "#w2t", ticketFile);
    await expectText(page, "#w2d", "Lista");
    await expectValue(() => page.isDisabled("#w2next"), false, "w2next disabled");
    assert.equal((await agent.state()).printer_target, ticketFile);
    await screenshot(page, "wizard-2-lista");
  });

  test("la prueba del paso 2 llega al fichero de la impresora", async () => {
    const before = sizeOf(ticketFile);
    await page.click("#w2test");
    await expectText(page, "#w2msg", "Enviado. Debería salir un ticket corto.");
    await expectHasClass(page, "#w2msg", "ok");
    await expectText(page, "#toastTxt", "Ticket de prueba enviado");
    const bytes = await waitFor(() => { const t = tail(ticketFile, before); return t.length ? t : null; }, { what: "test ticket in the file" });
    const text = bytes.toString("latin1");
    assert.deepEqual([...bytes.subarray(0, 2)], [ESC, 0x40]);
    assert.deepEqual([...bytes.subarray(-3)], [ESC, 0x64, 0x04]);
    assert.match(text, /VELANU NUBO\n/);
    assert.match(text, /Negocio: {3}Panaderia Nunez\n/);
    assert.match(text, new RegExp("Equipo: {4}" + AGENT_NAME + "\n"));
    assert.ok(text.includes("Impresora: " + ticketFile + "\n"));
  });

  test("paso 3: probar las dos aperturas y guardar la que abre", async () => {
    await page.click("#w2next");
    await expectVisible(page, "#w3");
    await screenshot(page, "wizard-3");
    const cases = [
      { pin: 0, no: "Prueba ahora con la apertura B." },
      { pin: 1, no: "Revisa el cable RJ11 y la llave del cajón (posición central) y vuelve a probar." },
    ];
    for (const c of cases) {
      const start = sizeOf(ticketFile);
      await page.click(`[data-wtry="${c.pin}"]`);
      await expectVisible(page, "#w3ask");
      await expectHasClass(page, `#wpin${c.pin}`, "on");
      await expectHasClass(page, `#wpin${1 - c.pin}`, "on", false);
      assert.deepEqual(tail(ticketFile, start), pulse(c.pin), "pulse for pin " + c.pin);
      if (c.pin === 1) await screenshot(page, "wizard-3-pregunta");
      await page.click("#w3no");
      await expectVisible(page, "#w3ask", false);
      await expectText(page, "#w3msg", c.no);
    }
    await page.click('[data-wtry="1"]');
    await expectVisible(page, "#w3ask");
    await page.click("#w3yes");
    await expectVisible(page, "#w4");
    const st = await agent.state();
    assert.equal(st.drawer_pin, 1);
    const pinReqs = (await sim.requests()).filter((r) => r.path === "/api/pos-agent/drawer-pin");
    assert.deepEqual(pinReqs.map((r) => JSON.parse(r.body).pin), [1]);
    const rows = await page.$$eval("#steps li", (ls) => ls.map((l) => [l.className.trim(), l.querySelector(".n").textContent]));
    assert.deepEqual(rows, [["done", "✓"], ["done", "✓"], ["done", "✓"], ["on", "4"]]);
    await screenshot(page, "wizard-4");
  });

  test("«Empezar» cierra el asistente y deja la configuración hecha", async () => {
    // Words true here: the panel lives in the browser and comes back from the menu.
    const lead = await page.textContent("#w4 .lead");
    assert.doesNotMatch(lead, /reloj|Windows|enciendas el ordenador/);
    assert.match(lead, /abre «Velanu Nubo» desde el menú de aplicaciones/);
    await page.click("#w4done");
    await expectVisible(page, "#wizard", false);
    const shown = await page.$$eval("section.view", (vs) => vs.filter((v) => v.classList.contains("on")).map((v) => v.id));
    assert.deepEqual(shown, ["v-inicio"]);
    await waitFor(async () => (await agent.state()).setup_done === true, { what: "setup_done" });
    await expectText(page, "#hName", AGENT_NAME);
    await expectText(page, "#sOrg", ORG);
    await expectText(page, "#tPin", "Por la impresora · apertura B");
    // A reload keeps the wizard closed: the agent remembers the setup.
    await page.reload();
    await expectText(page, "#hName", AGENT_NAME);
    assert.equal(await page.locator("#wizard").isHidden(), true);
  });

  test("solo peticiones al agente, sin errores de consola y fuentes de /assets/", async () => {
    assert.deepEqual(foreignRequests(b), []);
    assert.deepEqual(b.pageErrors, []);
    assert.deepEqual(unexpectedConsoleErrors(b, ["/api/pair", "/api/setup", "/api/printer-check"]), []);
    for (const w of [400, 600, 700]) {
      const r = b.responses.find((x) => x.url === `${PANEL}assets/sora-${w}.woff2`);
      assert.ok(r, "font " + w + " requested");
      assert.equal(r.status, 200, "font " + w);
    }
    const loaded = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.family.replace(/"/g, "") === "Sora" && f.status === "loaded").map((f) => f.weight).sort();
    });
    assert.deepEqual(loaded, ["400", "600", "700"]);
  });
});
