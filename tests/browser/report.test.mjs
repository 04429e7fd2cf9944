// What support gets: the log says, in Spanish, each ticket printed (id, bytes, time taken), each
// test ticket, drawer opening, printer change, printer status change and pairing attempt; the
// settings view says where the log is; "Descargar informe para soporte" saves a tar.gz made now,
// without a secret in it.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {
  PANEL, PAIR_CODE, startSim, startAgent, openBrowser, tempDir, waitFor, axeFindings,
  expectText, expectVisible, unexpectedConsoleErrors, foreignRequests,
} from "./harness.mjs";

// The log's lines without their date and time.
const logLines = (agent) => fs.readFileSync(path.join(agent.dataDir, "velanu-nubo.log"), "utf8")
  .split("\n").filter(Boolean).map((l) => l.slice(20));

describe("registro e informe para soporte", () => {
  let sim, agent, b, page;
  const prnDir = tempDir("velanu-prn-");
  const printerFile = path.join(prnDir, "salida.bin");
  const missing = path.join(prnDir, "no-existe", "lp0");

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

  test("el registro dice cada cosa que hace el agente, en español y con su causa", async () => {
    await assert.rejects(agent.api("POST", "/api/pair", { code: "999999" }));
    await agent.api("POST", "/api/pair", { code: PAIR_CODE });
    await agent.api("POST", "/api/setup-done");
    await agent.api("POST", "/api/printer", { target: printerFile });
    await agent.api("POST", "/api/test");
    await agent.api("POST", "/api/drawer", { pin: 1 });
    await agent.api("POST", "/api/printer", { target: missing });
    await agent.api("POST", "/api/printer", { target: printerFile });
    await sim.post("/_sim/jobs", { id: "t-42", kind: "ticket", payload: Buffer.from("Hola\n").toString("base64") });
    await waitFor(() => logLines(agent).some((l) => l.startsWith("trabajo t-42")), { what: "the ticket's line" });

    const lines = logLines(agent);
    const expect = [
      /^vinculando con un código de Velanu$/,
      /^vincular: Código no válido$/,
      /^vinculado a "Panadería Núñez" como "Caja 1"$/,
      new RegExp(`^impresora elegida en el panel: "${printerFile}" \\(antes ""\\)$`),
      new RegExp(`^impresora "${printerFile}": Lista$`),
      new RegExp(`^ticket de prueba impreso en "${printerFile}": \\d+ bytes en \\d+ ms$`),
      /^cajón abierto desde este ordenador \(apertura B\): Prueba desde el ordenador$/,
      new RegExp(`^impresora "${missing}": Ruta no disponible$`),
      /^trabajo t-42 \(ticket\) impreso: 5 bytes en \d+ ms$/,
    ];
    let at = 0;
    for (const re of expect) {
      const found = lines.findIndex((l, i) => i >= at && re.test(l));
      assert.ok(found >= 0, `${re} after line ${at} in:\n${lines.join("\n")}`);
      at = found + 1;
    }
    // The code itself is never written down.
    assert.ok(!lines.some((l) => l.includes(PAIR_CODE) || l.includes("999999")));
  });

  test("Ajustes dice dónde está el registro y descarga el informe, sin secretos", async () => {
    await page.goto(PANEL);
    await page.click('#nav [data-v="ajustes"]');
    const log = path.join(agent.dataDir, "velanu-nubo.log");
    await expectText(page, "#aLog", log);
    assert.equal(await page.$eval("#aLog", (e) => getComputedStyle(e).userSelect), "text");
    assert.deepEqual(await axeFindings(page), [], "axe in Ajustes");

    const saved = page.waitForEvent("download");
    await page.click("#btnReport");
    const download = await saved;
    assert.match(download.suggestedFilename(), /^velanu-nubo-informe-\d{8}-\d{6}\.tar\.gz$/);
    const file = path.join(tempDir("velanu-informe-"), download.suggestedFilename());
    await download.saveAs(file);
    await expectText(page, "#toastTxt", "Informe guardado en Descargas: " + download.suggestedFilename());

    const listed = execFileSync("tar", ["-tzf", file], { encoding: "utf8" }).split("\n").filter(Boolean).sort();
    assert.deepEqual(listed, ["LEEME.txt", "configuracion.json", "equipo.json", "estado.json", "impresora.json",
      "velanu-nubo.log", "versiones.txt"].map((n) => "velanu-nubo-informe/" + n));
    const all = execFileSync("tar", ["-xzOf", file], { encoding: "utf8" });
    // The panel's token, the hand-over secret and the bearer token, as stored and as it is.
    const stored = JSON.parse(fs.readFileSync(path.join(agent.dataDir, "config.json"), "utf8")).token_enc;
    const secrets = [agent.token, fs.readFileSync(path.join(agent.dataDir, "ipc.key"), "utf8"),
      stored, Buffer.from(stored, "base64").toString()];
    for (const s of secrets) {
      assert.ok(s && s.length > 8, "a secret to look for");
      assert.ok(!all.includes(s), "a secret in the report");
    }
    assert.match(all, /trabajo t-42 \(ticket\) impreso/);
    assert.match(all, /Velanu Nubo: 0\.1\.1/);
  });

  test("solo peticiones al agente y sin errores de consola", async () => {
    assert.deepEqual(foreignRequests(b).filter((u) => !u.startsWith("blob:")), []);
    assert.deepEqual(b.pageErrors, []);
    assert.deepEqual(unexpectedConsoleErrors(b), []);
  });
});
