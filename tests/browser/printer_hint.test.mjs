// The hint under the printer when the agent may not use it, and only then. A read-only file of
// the kernel's system folder refuses writing even to root, who runs these tests, so the real
// agent reports the permission problem itself.
import { after, before, describe, test } from "node:test";
import fs from "node:fs";
import path from "node:path";
import {
  PANEL, startSim, startAgent, pairAndFinishSetup, openBrowser, tempDir, expectText, expectVisible,
  unexpectedConsoleErrors,
} from "./harness.mjs";
import assert from "node:assert/strict";

const REFUSING = "/sys/kernel/uevent_seqnum";
const NO_PERMISSION = "Sin permiso para usar la impresora";

function refusesWriting(p) {
  try {
    fs.closeSync(fs.openSync(p, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK));
    return false;
  } catch (e) {
    return e.code === "EACCES";
  }
}

describe("impresora sin permiso", { skip: !refusesWriting(REFUSING) && `${REFUSING} takes writes here` }, () => {
  let sim, agent, b, page;
  const printerFile = path.join(tempDir("velanu-prn-"), "salida.bin");

  before(async () => {
    sim = await startSim();
    agent = await startAgent(sim);
    await pairAndFinishSetup(agent);
    b = await openBrowser();
    page = b.page;
    await page.goto(PANEL);
    await page.click('#nav [data-v="impresora"]');
  });
  after(async () => {
    if (b) await b.close();
    if (agent) await agent.stop();
    if (sim) await sim.stop();
  });

  test("la vista de Impresora dice cómo dar permiso, solo cuando falta", async () => {
    await agent.api("POST", "/api/printer", { target: REFUSING });
    await expectText(page, "#pDetail", NO_PERMISSION);
    await expectVisible(page, "#pHint");
    await expectText(page, "#pHint", /sudo usermod -aG lp \$USER» y vuelve a iniciar sesión\.$/);

    await agent.api("POST", "/api/printer", { target: printerFile });
    await expectText(page, "#pDetail", "Lista");
    await expectVisible(page, "#pHint", false);

    await agent.api("POST", "/api/printer", { target: path.join(path.dirname(printerFile), "no-existe", "lp0") });
    await expectText(page, "#pDetail", "Ruta no disponible");
    await expectVisible(page, "#pHint", false);
    assert.deepEqual(unexpectedConsoleErrors(b), []);
  });
});
