// While the agent cannot save its configuration, the panel says so and why, above everything
// else, and a change is answered with the cause instead of being shown as kept; the notice goes
// once a save works again. A folder in the place of the temporary file makes every save fail.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  PANEL, startSim, startAgent, pairAndFinishSetup, openBrowser, tempDir, expectText,
  unexpectedConsoleErrors,
} from "./harness.mjs";

describe("cambios que no se guardan", () => {
  let sim, agent, b, page;
  const prnDir = tempDir("velanu-prn-");

  before(async () => {
    sim = await startSim();
    agent = await startAgent(sim);
    await pairAndFinishSetup(agent);
    await agent.api("POST", "/api/printer", { target: path.join(prnDir, "uno.bin") });
    b = await openBrowser();
    page = b.page;
    await page.goto(PANEL);
  });
  after(async () => {
    if (b) await b.close();
    if (agent) await agent.stop();
    if (sim) await sim.stop();
  });

  test("el aviso sale con la causa mientras dura, y se va al guardar", async () => {
    const tmp = path.join(agent.dataDir, "config.json.tmp");
    fs.mkdirSync(tmp);
    const cause = "Es una carpeta: " + tmp;
    await assert.rejects(agent.api("POST", "/api/printer", { target: path.join(prnDir, "dos.bin") }),
      (e) => e.message.includes(JSON.stringify({ error: cause })));
    await expectText(page, "#bT", "Los cambios no se están guardando");
    await expectText(page, "#bD", cause + ".");
    assert.equal((await agent.state()).save_error, cause);

    fs.rmdirSync(tmp);
    await agent.api("POST", "/api/printer", { target: path.join(prnDir, "tres.bin") });
    await expectText(page, "#bT", "Todo listo");
    assert.deepEqual(unexpectedConsoleErrors(b), []);
  });
});
