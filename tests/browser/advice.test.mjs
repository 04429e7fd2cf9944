// A printer that cannot be used is never a dead end: the Impresora view and the wizard's printer
// step give the same advice (selectable, with a "Copiar" button, naming the account, what needs no
// administrator first), a check at once, and never a green line for it. A read-only file of the
// kernel's system folder refuses writing even to root, who runs these tests, so the real agent
// reports the permission problem itself.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  PANEL, PAIR_CODE, startSim, startAgent, pairAndFinishSetup, openBrowser, startFakePrinter, tempDir, axeFindings,
  screenshot, expectText, expectVisible, expectHasClass, expectValue, unexpectedConsoleErrors,
} from "./harness.mjs";

const REFUSING = "/sys/kernel/uevent_seqnum";
const NO_PERMISSION = "Sin permiso para usar la impresora";
const ACCOUNT = os.userInfo().username;

function refusesWriting(p) {
  try {
    fs.closeSync(fs.openSync(p, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK));
    return false;
  } catch (e) {
    return e.code === "EACCES";
  }
}

/** The advice as its box shows it: the title and each step's text, commands included. */
const adviceOf = (page, box) => page.$eval(box, (b) => ({
  title: b.querySelector("p").textContent,
  steps: [...b.querySelectorAll("li")].map((li) => li.textContent),
  selectable: getComputedStyle(b).userSelect,
}));

describe("impresora que no se puede usar", { skip: !refusesWriting(REFUSING) && `${REFUSING} takes writes here` }, () => {
  let sim, agent, b, page, printer;
  const printerFile = path.join(tempDir("velanu-prn-"), "salida.bin");

  before(async () => {
    sim = await startSim();
    agent = await startAgent(sim);
    printer = await startFakePrinter();
    b = await openBrowser();
    page = b.page;
    await b.ctx.grantPermissions(["clipboard-read", "clipboard-write"], { origin: PANEL.slice(0, -1) });
    await page.emulateMedia({ reducedMotion: "reduce" });
  });
  after(async () => {
    if (b) await b.close();
    if (agent) await agent.stop();
    if (printer) await printer.stop();
    if (sim) await sim.stop();
  });

  test("el paso 2 del asistente da el consejo, comprueba al momento y nunca pinta de verde una impresora inservible", async () => {
    await agent.api("POST", "/api/pair", { code: PAIR_CODE });
    await agent.api("POST", "/api/printer", { target: REFUSING });
    // A search that "finds" the refused printer: its line is not green, since it cannot be used.
    await page.route("**/api/setup", (r) => r.fulfill({ json: { target: REFUSING, created: false, message: "Impresora en " + REFUSING } }));
    await page.goto(PANEL);
    await expectVisible(page, "#w2");
    await page.click("#w2search");
    await expectText(page, "#w2msg", "Impresora en " + REFUSING);
    await expectHasClass(page, "#w2msg", "ok", false);
    await page.unroute("**/api/setup");

    await expectValue(() => page.getAttribute("#w2found", "class"), "found bad", "found box");
    await expectText(page, "#w2d", NO_PERMISSION);
    await expectVisible(page, "#w2Advice");
    // The advice names the account once the agent has said which it is (a request of its own).
    await expectValue(async () => (await adviceOf(page, "#w2AdviceTxt")).title,
      `La cuenta «${ACCOUNT}» no tiene permiso para usar la impresora.`, "advice title");
    const advice = await adviceOf(page, "#w2AdviceTxt");
    assert.equal(advice.selectable, "text");
    assert.ok(advice.steps.at(-1).endsWith("sudo usermod -aG lp " + ACCOUNT), advice.steps.at(-1));
    assert.equal(await page.isDisabled("#w2next"), true);
    await expectVisible(page, "#w2why");
    assert.equal(await page.getAttribute("#w2next", "aria-describedby"), "w2why");
    assert.deepEqual(await axeFindings(page), [], "axe in step 2 with the advice");
    await screenshot(page, "wizard-2-sin-permiso");

    // "Comprobar de nuevo" asks the agent at once; the answer is not green while still refused.
    await page.click("#w2check");
    await expectText(page, "#w2msg", "Sigue sin estar lista: " + NO_PERMISSION);
    await expectHasClass(page, "#w2msg", "ok", false);

    // The printer comes right without the agent knowing: one check and the step goes on.
    await printer.set("ready");
    await agent.api("POST", "/api/printer", { target: printer.path });
    await expectValue(() => page.getAttribute("#w2found", "class"), "found ok", "found box");
    await printer.set("out");
    await page.click("#w2check");
    await expectText(page, "#w2msg", "Sigue sin estar lista: Sin papel");
    await expectText(page, "#w2d", "Sin papel");
    await expectText(page, "#w2AdviceTxt p", "La impresora no tiene papel.");
    await printer.set("ready");
    await page.click("#w2check");
    await expectText(page, "#w2msg", "La impresora está lista.");
    await expectHasClass(page, "#w2msg", "ok");
    // The button follows the state, which the stream may bring a moment after the check's reply.
    await expectValue(() => page.isDisabled("#w2next"), false, "w2next enabled");
    await expectVisible(page, "#w2Advice", false);
    await expectVisible(page, "#w2why", false);
    await agent.api("POST", "/api/setup-done");
    await expectVisible(page, "#wizard", false);
  });

  test("la vista Impresora da el mismo consejo, seleccionable y con «Copiar», y «Comprobar ahora»", async () => {
    await agent.api("POST", "/api/printer", { target: REFUSING });
    await page.click('#nav [data-v="impresora"]');
    await expectText(page, "#pDetail", NO_PERMISSION);
    await expectVisible(page, "#pAdvice");
    const advice = await adviceOf(page, "#pAdviceTxt");
    assert.equal(advice.title, `La cuenta «${ACCOUNT}» no tiene permiso para usar la impresora.`);
    assert.equal(advice.selectable, "text");

    await page.click('#pAdvice [data-action="copy"]');
    await expectText(page, "#toastTxt", "Copiado");
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied.split("\n")[0], advice.title);
    assert.ok(copied.includes("sudo usermod -aG lp " + ACCOUNT), copied);

    // "Comprobar ahora" learns at once what the printer says now.
    await agent.api("POST", "/api/printer", { target: printer.path });
    await expectText(page, "#pDetail", "Lista");
    await expectVisible(page, "#pAdvice", false);
    await printer.set("cover");
    await page.click("#btnCheck");
    await expectText(page, "#pDetail", "Tapa abierta");
    await expectValue(() => b.toasts.at(-1), { text: "Sigue sin estar lista: Tapa abierta", bad: true }, "toast");
    await printer.set("ready");
    await page.click("#btnCheck");
    await expectText(page, "#pDetail", "Lista");
    await expectValue(() => b.toasts.at(-1), { text: "La impresora está lista", bad: false }, "toast");
    assert.deepEqual(await axeFindings(page), [], "axe in the printer view");
  });

  test("el consejo empieza por lo que no necesita a quien administra el ordenador", async () => {
    await agent.api("POST", "/api/printer", { target: REFUSING });
    const unplug = "Desenchufa la impresora, espera unos segundos y vuelve a enchufarla: así la cuenta que usa este ordenador recibe el permiso. Luego vuelve a comprobarla.";
    const logout = `La cuenta «ana» ya está en el grupo lp, pero esta sesión empezó antes: cierra la sesión y vuelve a entrar.`;
    const owner = `La cuenta «ana» ya está en el grupo lp y aun así no puede usarla: quien administre este ordenador puede ver de quién es con esta orden:ls -l ${REFUSING}`;
    const admin = "Si sigue sin permiso, quien administre este ordenador puede dárselo con esta orden; después cierra la sesión y vuelve a entrar:sudo usermod -aG lp ana";
    const cases = [
      { name: "con la regla del paquete", facts: { udev_rule: true, lp_listed: false, lp_active: false }, steps: [unplug, admin] },
      { name: "ya en lp, sesión vieja", facts: { udev_rule: false, lp_listed: true, lp_active: false }, steps: [logout] },
      { name: "regla y lp por estrenar", facts: { udev_rule: true, lp_listed: true, lp_active: false }, steps: [unplug, logout] },
      { name: "sin nada", facts: { udev_rule: false, lp_listed: false, lp_active: false }, steps: [admin] },
      { name: "en lp y en esta sesión", facts: { udev_rule: false, lp_listed: true, lp_active: true }, steps: [owner] },
    ];
    for (const c of cases) {
      // The agent's facts as another computer would give them.
      await page.route("**/api/system", (r) => r.fulfill({ json: { account: "ana", autostart: true, log: "/x", package: "", ...c.facts } }));
      await page.reload();
      await page.click('#nav [data-v="impresora"]');
      await expectValue(async () => (await adviceOf(page, "#pAdviceTxt")).steps, c.steps, c.name);
      assert.equal((await adviceOf(page, "#pAdviceTxt")).title, "La cuenta «ana» no tiene permiso para usar la impresora.");
      await page.unroute("**/api/system");
    }
    await agent.api("POST", "/api/printer", { target: printerFile });
    assert.deepEqual(unexpectedConsoleErrors(b, ["/api/setup"]), []);
  });
});
