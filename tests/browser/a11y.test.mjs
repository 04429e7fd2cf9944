// The panel for everyone: the wizard keeps the keyboard and screen readers to
// itself while it covers the panel, every view passes an axe-core scan without
// serious or critical findings, and a small window cuts no status word.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {
  PANEL, startSim, startAgent, openBrowser, tempDir, axeFindings,
  expectText, expectVisible, expectHasClass, expectValue, unexpectedConsoleErrors, foreignRequests,
} from "./harness.mjs";

/** WCAG contrast ratio of two opaque CSS colours given as rgb(r, g, b). */
function contrast(a, b) {
  const lum = (css) => {
    const [r, g, bl] = css.match(/\d+(\.\d+)?/g).slice(0, 3).map((x) => {
      const c = Number(x) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe("el panel para todos", () => {
  let sim, agent, b, page;
  const prnDir = tempDir("velanu-prn-");
  const printerFile = path.join(prnDir, "salida.bin");
  const missing = path.join(prnDir, "no-existe", "lp0");

  const expectNoFindings = async (where) => assert.deepEqual(await axeFindings(page), [], "axe in " + where);

  const focused = () => page.evaluate(() => {
    const a = document.activeElement;
    const name = a.id || a.getAttribute("aria-label") || (a.dataset.skip ? "skip" + a.dataset.skip : "")
      || (a.dataset.wtry ? "wtry" + a.dataset.wtry : "") || a.tagName;
    return { name, inWizard: document.getElementById("wizard").contains(a) };
  });
  const panelCovered = () => page.evaluate(() => {
    const app = document.getElementById("app");
    const drawer = document.getElementById("btnDrawer");
    drawer.focus();
    return { inert: app.inert, ariaHidden: app.getAttribute("aria-hidden"), focusable: document.activeElement === drawer };
  });

  before(async () => {
    sim = await startSim();
    agent = await startAgent(sim);
    b = await openBrowser();
    page = b.page;
    // Views fade in; the scans look at them settled.
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto(PANEL);
    await page.evaluate(() => document.fonts.ready);
  });
  after(async () => {
    if (b) await b.close();
    if (agent) await agent.stop();
    if (sim) await sim.stop();
  });

  test("con el asistente abierto el panel de detrás es inerte y el tabulador no sale del asistente", async () => {
    const lp0 = fs.existsSync("/dev/usb/lp0");
    const steps = [
      {
        step: "w1",
        stops: ["Número 1", "Número 2", "Número 3", "Número 4", "Número 5", "Número 6"],
        reach: async () => {},
      },
      {
        step: "w2",
        stops: lp0 ? ["w2search", "w2test", "w2net", "skip3", "w2next"] : ["w2search", "w2net", "w2path", "w2use", "skip3"],
        reach: async () => {
          await page.locator("#code input").first().focus();
          await page.keyboard.type("123456");
          await expectVisible(page, "#w2", true, 15000);
          // The search starts by itself; its button is busy until it ends.
          await expectText(page, "#w2msg", lp0 ? "Impresora en /dev/usb/lp0"
            : "No hay ninguna impresora USB enchufada: enchúfala y enciéndela, o escribe su ruta aquí debajo", 10000);
          // The message comes before the state it asks for next; the button is free after that.
          await expectValue(() => page.isDisabled("#w2search"), false, "the search button once the search has ended");
        },
      },
      {
        step: "w3",
        stops: ["wtry0", "wtry1", "w3no", "w3yes", "skip4"],
        reach: async () => {
          // With a printer the pulse goes out and the question box joins the step.
          await agent.api("POST", "/api/printer", { target: printerFile });
          await page.click('[data-skip="3"]');
          await page.click('[data-wtry="0"]');
          await expectVisible(page, "#w3ask");
        },
      },
      { step: "w4", stops: ["w4done"], reach: () => page.click('[data-skip="4"]') },
    ];
    const titles = { w1: "Vincula este ordenador", w2: "Impresora de tickets", w3: "Cajón portamonedas", w4: "Todo listo" };
    for (const s of steps) {
      await s.reach();
      await expectVisible(page, "#" + s.step);
      // Each step is announced; the focus goes to its heading (step 1: to its first box, whose
      // group the heading names; step 3 here: to the pin just tried).
      const n = s.step.slice(1);
      assert.equal(await page.textContent("#wSay"), `Paso ${n} de 4: ${titles[s.step]}`);
      // Step 1 moves the focus a moment after it is shown.
      await expectValue(() => page.evaluate(() => document.activeElement.id || document.activeElement.getAttribute("aria-label") || document.activeElement.dataset.wtry),
        { w1: "Número 1", w2: "w2h", w3: "0", w4: "w4h" }[s.step], s.step + " focus");
      if (s.step === "w1") assert.equal(await page.getAttribute("#code", "aria-labelledby"), "w1h");
      assert.deepEqual(await panelCovered(), { inert: true, ariaHidden: "true", focusable: false }, s.step);
      await expectNoFindings(s.step);
      // axe cannot tell the side column's background under its glow, so the step list is measured here.
      const rows = await page.$$eval("#steps li", (ls) => ls.map((l) => ({
        s: l.dataset.s, color: getComputedStyle(l).color, bg: getComputedStyle(l.closest(".wside")).backgroundColor,
      })));
      for (const r of rows) assert.ok(contrast(r.color, r.bg) >= 4.5, `${s.step}: step ${r.s} ${r.color} on ${r.bg}: ${contrast(r.color, r.bg).toFixed(2)}`);

      for (const key of ["Tab", "Shift+Tab"]) {
        const seen = [];
        for (let i = 0; i < s.stops.length + 2; i++) {
          await page.keyboard.press(key);
          seen.push(await focused());
        }
        assert.deepEqual(seen.filter((f) => !f.inWizard), [], `${s.step} ${key} left the wizard`);
        assert.deepEqual([...new Set(seen.map((f) => f.name))].sort(), [...s.stops].sort(), `${s.step} ${key} goes round every control`);
      }
    }
  });

  test("al cerrar el asistente el panel vuelve a ser usable", async () => {
    await page.click("#w4done");
    await expectVisible(page, "#wizard", false);
    assert.deepEqual(await panelCovered(), { inert: false, ariaHidden: null, focusable: true });
    // The panel's own controls take the keyboard again: from the drawer button on to the next.
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "btnTest");
  });

  test("cada vista pasa axe-core sin fallos graves ni críticos", async () => {
    const views = ["inicio", "impresora", "cajon", "actividad", "ajustes"];
    const states = [
      { name: "impresora no lista", set: () => agent.api("POST", "/api/printer", { target: missing }), tPrn: "Ruta no disponible" },
      { name: "impresora lista", set: () => agent.api("POST", "/api/printer", { target: printerFile }), tPrn: "Lista" },
    ];
    for (const st of states) {
      await st.set();
      await page.click('#nav [data-v="inicio"]');
      await expectText(page, "#tPrn", st.tPrn);
      // A toast over the view: red while the printer is not ready, else the usual one.
      await page.click("#btnTest");
      await expectHasClass(page, "#toast", "on");
      await expectNoFindings(st.name + ", inicio with a toast");
      for (const v of views) {
        await page.click(`#nav [data-v="${v}"]`);
        await expectHasClass(page, "#v-" + v, "on");
        assert.deepEqual(await page.$$eval("#nav [aria-current]", (bs) => bs.map((x) => [x.dataset.v, x.getAttribute("aria-current")])), [[v, "page"]]);
        await expectNoFindings(`${st.name}, ${v}`);
      }
    }
    // Headings in order in the drawer view: the view's title, then one level down for each card.
    assert.deepEqual(await page.$$eval("#v-cajon :is(h1, h2, h3, h4)", (hs) => hs.map((h) => h.tagName)), ["H1", "H2", "H2"]);
  });

  test("el anillo de foco contrasta 3:1 con lo que tiene debajo", async () => {
    await page.click('#nav [data-v="inicio"]');
    // The colour under the ring: the first ancestor with a background of its own (the drawer
    // card is a gradient between two colours, both measured).
    const under = async (sel) => page.$eval(sel, (e) => {
      for (let p = e.parentElement; p; p = p.parentElement) {
        const cs = getComputedStyle(p);
        if (cs.backgroundImage.startsWith("linear-gradient")) return cs.backgroundImage.match(/rgb\([^)]*\)/g);
        if (cs.backgroundColor !== "rgba(0, 0, 0, 0)") return [cs.backgroundColor];
      }
      return ["rgb(255, 255, 255)"];
    });
    for (const [view, sel] of [["inicio", "#btnTest"], ["inicio", "#btnDrawer"], ["inicio", '#nav [data-v="cajon"]'],
      ["impresora", "#btnSetup"], ["impresora", "#pPath"], ["cajon", '[data-try="0"]'], ["ajustes", "#btnUnpair"]]) {
      await page.click(`#nav [data-v="${view}"]`);
      // From the keyboard, as the ring is drawn only for it.
      await page.keyboard.press("Shift");
      await page.focus(sel);
      const ring = await page.$eval(sel, (e) => ({ visible: e.matches(":focus-visible"), color: getComputedStyle(e).outlineColor, width: getComputedStyle(e).outlineWidth }));
      assert.equal(ring.visible, true, sel);
      assert.equal(ring.width, "3px", sel);
      for (const bg of await under(sel)) {
        assert.ok(contrast(ring.color, bg) >= 3, `${sel}: ring ${ring.color} on ${bg}: ${contrast(ring.color, bg).toFixed(2)}`);
      }
    }
  });

  test("un botón ocupado deja el foco en su grupo y lo devuelve al terminar", async () => {
    await page.click('#nav [data-v="inicio"]');
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route("**/api/test", async (r) => { await held; await r.continue(); });
    await page.keyboard.press("Shift");
    await page.focus("#btnTest");
    await page.keyboard.press("Enter");
    await expectValue(() => page.evaluate(() => document.activeElement.className), "quick", "focus while busy");
    assert.equal(await page.isDisabled("#btnTest"), true);
    release();
    await expectValue(() => page.evaluate(() => document.activeElement.id), "btnTest", "focus after");
    await page.unroute("**/api/test");
  });

  test("a 800×600 ninguna palabra de estado de Inicio queda cortada", async () => {
    await page.setViewportSize({ width: 800, height: 600 });
    await page.click('#nav [data-v="inicio"]');
    // Every word the tiles can show, drawn from the agent's own state with one field changed
    // at a time; the layout is read in the same task, so no news from the agent comes between.
    const st = await agent.state();
    const notReady = { ...st.printer, ok: false, detail: "Ruta no disponible" };
    const cases = [
      { name: "sin vincular", s: { paired: false }, words: ["Sin vincular", "Lista", "Listo"] },
      { name: "conectando", s: { conn: "connecting" }, words: ["Conectando…", "Lista", "Listo"] },
      { name: "sin conexión", s: { conn: "offline" }, words: ["Sin conexión", "Lista", "Listo"] },
      { name: "sin impresora", s: { conn: "ok", printer_target: "" }, words: ["Conectado", "Sin elegir", "Sin impresora"] },
      { name: "impresora no lista", s: { conn: "ok", printer: notReady }, words: ["Conectado", "Ruta no disponible", "No disponible"] },
      { name: "poco papel", s: { conn: "ok", printer: { ...st.printer, ok: true, detail: "Queda poco papel" } }, words: ["Conectado", "Queda poco papel", "Listo"] },
    ];
    const seen = await page.evaluate(({ base, cases }) => {
      const out = [];
      for (const c of cases) {
        render({ ...base, ...c.s });
        out.push({
          name: c.name,
          words: [...document.querySelectorAll("#v-inicio .tile .tv span")].map((w) => w.textContent),
          cut: [...document.querySelectorAll("#v-inicio .tile")].flatMap((tile) => {
            const w = tile.querySelector(".tv span");
            const box = w.getBoundingClientRect();
            const edge = tile.getBoundingClientRect();
            const fits = w.scrollWidth <= w.clientWidth && w.scrollHeight <= w.clientHeight && box.right <= edge.right && box.bottom <= edge.bottom;
            return fits ? [] : [w.textContent];
          }),
        });
      }
      render(base);
      return out;
    }, { base: st, cases });
    for (const [i, c] of cases.entries()) {
      assert.deepEqual(seen[i], { name: c.name, words: c.words, cut: [] });
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  // Another account of this computer that opens the panel's address gets a page of its own; it is
  // fetched as that account ("nobody"), then scanned as it is.
  test("la página que ve otra cuenta pasa axe-core", { skip: process.getuid() !== 0 && "needs root to ask as another account" }, async () => {
    const got = spawnSync("setpriv", ["--reuid=65534", "--regid=65534", "--clear-groups",
      "curl", "-sS", "--max-time", "10", "-w", "\n%{http_code}", PANEL], { encoding: "utf8" });
    assert.equal(got.status, 0, got.stderr);
    const body = got.stdout.slice(0, got.stdout.lastIndexOf("\n"));
    assert.equal(got.stdout.slice(body.length + 1), "403");
    assert.match(body, /Velanu Nubo está abierto en otra cuenta de este ordenador/);
    const other = await b.ctx.newPage();
    try {
      await other.setContent(body);
      assert.deepEqual(await axeFindings(other), [], "axe on the other account's page");
    } finally {
      await other.close();
    }
  });

  test("solo peticiones al agente y sin errores de consola", async () => {
    assert.deepEqual(foreignRequests(b), []);
    assert.deepEqual(b.pageErrors, []);
    assert.deepEqual(unexpectedConsoleErrors(b, ["/api/setup", "/api/drawer", "/api/test", "/api/printer"]), []);
  });
});
