// A ticket seen again and printed again from the panel: a job printed through the simulated
// service opens from the activity list as its picture, 384 dots across, with the renderer's text
// as its text alternative; «Reimprimir», once confirmed, sends the kept bytes without the drawer
// pulse, and the service hears no second result and no drawer opening. A ticket whose bytes are
// gone says so, before or at the reprint, and «Reimprimir» waits for a ready printer.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  PANEL, startSim, startAgent, pairAndFinishSetup, openBrowser, tempDir, waitFor, axeFindings, screenshot,
  expectText, expectVisible, expectValue, unexpectedConsoleErrors, foreignRequests, sizeOf, tail,
} from "./harness.mjs";

const PULSE = Buffer.from([0x1b, 0x70, 0x00, 0x19, 0xfa]);
// A sale as a point of sale sends it: text, the drawer's pulse, more text and a cut.
const BEFORE = Buffer.concat([Buffer.from([0x1b, 0x40]), Buffer.from("PANADERIA\nPan de trigo  2,40\n", "latin1")]);
const AFTER = Buffer.concat([Buffer.from("TOTAL        2,40\n\n\n", "latin1"), Buffer.from([0x1d, 0x56, 0x01])]);
const SALE = Buffer.concat([BEFORE, PULSE, AFTER]);

/** Width and height of a PNG, from its header. */
function pngSize(buf) {
  assert.equal(buf.subarray(1, 4).toString("latin1"), "PNG", "a PNG");
  return { width: buf.readUInt32BE(16), height: buf.readUInt32BE(20) };
}

describe("ver un ticket y reimprimirlo", () => {
  let sim, agent, b, page;
  const prnDir = tempDir("velanu-prn-");
  const printerFile = path.join(prnDir, "salida.bin");
  const missing = path.join(prnDir, "no-existe", "lp0");

  const entryButton = (id) => `#actFull button.row[data-id="${id}"]`;
  const drawerCount = async () => ({
    service: (await sim.get("/_sim/state")).drawer_logs.length,
    activity: ((await agent.state()).recent || []).filter((e) => e.kind === "drawer").length,
  });

  before(async () => {
    sim = await startSim();
    agent = await startAgent(sim);
    await pairAndFinishSetup(agent);
    await agent.api("POST", "/api/printer", { target: printerFile });
    b = await openBrowser();
    page = b.page;
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto(PANEL);
    await page.evaluate(() => document.fonts.ready);
  });
  after(async () => {
    if (b) await b.close();
    if (agent) await agent.stop();
    if (sim) await sim.stop();
  });

  test("un trabajo impreso se abre desde la actividad, se reimprime sin abrir el cajón y se descarga", async () => {
    let start = sizeOf(printerFile);
    await sim.post("/_sim/jobs", { id: "venta-1", kind: "ticket", payload: SALE.toString("base64") });
    await waitFor(async () => (await sim.results())["venta-1"], { timeout: 15000, what: "result of venta-1" });
    assert.deepEqual(tail(printerFile, start), SALE, "the job as sent");
    const drawersBefore = await drawerCount();

    // Opened from the keyboard: the activity view's entry is a button.
    await page.click('#nav [data-v="actividad"]');
    await expectVisible(page, entryButton("venta-1"));
    await page.focus(entryButton("venta-1"));
    await page.keyboard.press("Enter");
    await expectValue(() => page.evaluate(() => document.getElementById("ticketView").open), true, "ticket view open");
    assert.equal(await page.evaluate(() => document.activeElement.id), "tkTitle");
    await expectValue(() => page.$eval("#tkImg", (i) => (i.complete && !i.hidden ? i.naturalWidth : 0)), 384, "picture width in dots");
    const info = await agent.api("GET", "/api/ticket?id=venta-1");
    assert.match(info.text, /Pan de trigo/);
    assert.equal(await page.getAttribute("#tkImg", "alt"), info.text);
    assert.equal(await page.$eval("#tkImg", (i) => i.naturalHeight), info.height);
    assert.equal(await page.$eval("#tkImg", (i) => getComputedStyle(i).imageRendering), "pixelated");
    assert.equal(await page.textContent("#tkTitle"), "Ticket");
    assert.equal(await page.textContent("#tkOutcome"), "Impreso");
    assert.equal(await page.isHidden("#tkErrRow"), true);
    assert.equal(await page.isHidden("#tkGone"), true);

    // At 800×600 the view fits the window, with its picture at one dot a pixel and its buttons in
    // reach, and axe finds nothing serious in it.
    await page.setViewportSize({ width: 800, height: 600 });
    const fit = await page.evaluate(() => {
      const r = (id) => document.getElementById(id).getBoundingClientRect();
      const inside = (x) => x.left >= 0 && x.top >= 0 && x.right <= innerWidth && x.bottom <= innerHeight;
      return {
        view: inside(r("ticketView")),
        buttons: ["tkReprint", "tkDownload"].map((id) => inside(r(id))),
        shownWidth: Math.round(r("tkImg").width),
      };
    });
    assert.deepEqual(fit, { view: true, buttons: [true, true], shownWidth: 384 });
    assert.deepEqual(await axeFindings(page), [], "axe on the opened ticket");
    await screenshot(page, "ticket-abierto-800x600");

    // «Reimprimir» asks first; nothing is printed until the answer is yes.
    start = sizeOf(printerFile);
    await page.click("#tkReprint");
    await expectVisible(page, "#tkAsk");
    assert.equal(await page.evaluate(() => document.activeElement.id), "tkYes");
    assert.equal(sizeOf(printerFile), start, "nothing printed before the confirmation");
    assert.deepEqual(await axeFindings(page), [], "axe on the confirmation");
    await page.click("#tkYes");
    await expectText(page, "#tkMsg", "Reimpresión enviada a la impresora. El cajón no se abre.");
    assert.deepEqual(tail(printerFile, start), Buffer.concat([BEFORE, AFTER]), "the same bytes without the pulse");
    await expectVisible(page, "#tkAsk", false);

    // «Descargar»: the picture itself.
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#tkDownload")]);
    assert.equal(download.suggestedFilename(), "ticket-venta-1.png");
    const saved = path.join(prnDir, "descargado.png");
    await download.saveAs(saved);
    assert.deepEqual(pngSize(fs.readFileSync(saved)), { width: 384, height: info.height });

    // Escape closes the view and the focus goes back to the entry it came from.
    await page.keyboard.press("Escape");
    await expectValue(() => page.evaluate(() => document.getElementById("ticketView").open), false, "ticket view closed");
    await expectValue(() => page.evaluate(() => document.activeElement.dataset.id || document.activeElement.id), "venta-1", "focus after closing");

    // The activity shows the reprint, which itself is not a ticket to open.
    await expectValue(() => page.$eval("#actFull li:first-child .at", (e) => e.textContent), "Reimpresión", "newest entry");
    assert.equal(await page.$$eval("#actFull li:first-child button", (bs) => bs.length), 0);
    await screenshot(page, "actividad-reimpresion");

    // The service hears of a later job; by then a second result of venta-1 would have come first.
    await sim.post("/_sim/jobs", { id: "venta-2", kind: "ticket", payload: Buffer.from("OTRA\n").toString("base64") });
    await waitFor(async () => (await sim.results())["venta-2"], { timeout: 15000, what: "result of venta-2" });
    assert.equal((await sim.results())["venta-1"].length, 1, "one result for venta-1");
    assert.deepEqual(await drawerCount(), drawersBefore, "no drawer opening");
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  test("«Reimprimir» espera a una impresora lista, y dice por qué", async () => {
    await page.click(entryButton("venta-1"));
    await expectValue(() => page.$eval("#tkImg", (i) => (i.complete && !i.hidden ? i.naturalWidth : 0)), 384, "picture shown");
    assert.equal(await page.isDisabled("#tkReprint"), false);
    await agent.api("POST", "/api/printer", { target: missing });
    await expectValue(() => page.isDisabled("#tkReprint"), true, "disabled while not ready");
    await expectText(page, "#tkWhy", "No se puede reimprimir: la impresora no está lista (Ruta no disponible).");
    assert.equal(await page.$eval("#tkReprint", (e) => e.getAttribute("aria-describedby")), "tkWhy");
    await agent.api("POST", "/api/printer", { target: printerFile });
    await expectValue(() => page.isDisabled("#tkReprint"), false, "enabled again");
    await expectVisible(page, "#tkWhy", false);
    await page.click('[data-action="ticket-close"]');
  });

  test("un ticket sin sus bytes lo dice, en lugar de una imagen rota y al reimprimirlo", async () => {
    // A payload that cannot be decoded never reaches the printer, so nothing of it is kept.
    await sim.post("/_sim/jobs", { id: "roto", kind: "ticket", payload: "¡no es base64!" });
    await waitFor(async () => (await sim.results()).roto, { timeout: 15000, what: "result of roto" });
    await page.click(entryButton("roto"));
    await expectVisible(page, "#tkGone");
    await expectText(page, "#tkGoneT", "Este ticket ya no está guardado");
    assert.equal(await page.isHidden("#tkImg"), true);
    assert.equal(await page.isHidden("#tkBtns"), true, "nothing to print or save");
    assert.equal(await page.textContent("#tkOutcome"), "No se pudo imprimir");
    assert.equal(await page.isVisible("#tkErrRow"), true);
    assert.deepEqual(await axeFindings(page), [], "axe on a ticket that is gone");
    await page.click('[data-action="ticket-close"]');

    // Bytes lost while the ticket is shown: the reprint says so, and prints nothing.
    await page.click(entryButton("venta-1"));
    await expectValue(() => page.$eval("#tkImg", (i) => (i.complete && !i.hidden ? i.naturalWidth : 0)), 384, "picture shown");
    const folder = path.join(agent.dataDir, "tickets");
    const kept = fs.readdirSync(folder).filter((f) => JSON.parse(fs.readFileSync(path.join(folder, f), "latin1").split("\n")[0]).id === "venta-1");
    assert.equal(kept.length, 1, "venta-1 kept in one file");
    fs.rmSync(path.join(folder, kept[0]));
    const start = sizeOf(printerFile);
    const entries = (await agent.state()).recent.length;
    await page.click("#tkReprint");
    await page.click("#tkYes");
    await expectText(page, "#tkMsg", "No se pudo reimprimir: este ticket ya no está guardado");
    assert.equal(await page.getAttribute("#tkMsg", "class"), "msg err");
    assert.equal(sizeOf(printerFile), start, "nothing printed");
    assert.equal((await agent.state()).recent.length, entries, "no activity entry for a reprint of nothing");
    await page.click('[data-action="ticket-close"]');
  });

  test("solo peticiones al agente y sin errores de consola", async () => {
    assert.deepEqual(foreignRequests(b), []);
    assert.deepEqual(b.pageErrors, []);
    assert.deepEqual(unexpectedConsoleErrors(b, ["/api/ticket", "/api/ticket-png", "/api/reprint"]), []);
  });
});
