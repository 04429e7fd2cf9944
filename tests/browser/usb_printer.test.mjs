// USB printers plugged in and pulled out, with the real agent and the real page. The agent runs
// in a mount namespace of its own whose /dev and /sys/class/usbmisc are folders of the test's: the
// test plugs printers in there as the kernel would (the system entry first, then the node), and
// the agent, which finds no udev daemon here, hears of them through its inotify watch of /dev.
// Mount namespaces need root: skipped, saying why, without it.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  PANEL, startSim, startAgent, pairAndFinishSetup, openBrowser, tempDir, waitFor, expectText, expectVisible,
  expectValue, unexpectedConsoleErrors,
} from "./harness.mjs";

const isRoot = process.getuid && process.getuid() === 0;

// Inside the namespace: /dev becomes ROOT/dev, holding the few devices the agent uses, and
// /sys/class/usbmisc becomes ROOT/sys/class/usbmisc; then the agent's command line is run.
const NAMESPACE_SCRIPT = `
set -e
root=$1; shift
for n in null zero full random urandom tty; do
  touch "$root/dev/$n"; mount --bind "/dev/$n" "$root/dev/$n"
done
mkdir -p "$root/dev/pts" "$root/dev/shm"
mount --bind /dev/pts "$root/dev/pts"; mount --bind /dev/shm "$root/dev/shm"
mount --bind "$root/dev" /dev
mount -t tmpfs tmpfs /sys/class
mkdir /sys/class/usbmisc
mount --bind "$root/sys/class/usbmisc" /sys/class/usbmisc
exec "$@"
`;

// The test's side of the same folders.
class UsbTree {
  constructor(root) {
    this.root = root;
    this.plugs = 0;
    fs.mkdirSync(path.join(root, "dev", "usb"), { recursive: true });
    fs.mkdirSync(path.join(root, "sys", "class", "usbmisc"), { recursive: true });
  }
  plug(name, printer) {
    const device = path.join(this.root, "sys", "devices", "usb1", `1-${++this.plugs}`);
    const iface = path.join(device, `1-${this.plugs}:1.0`);
    fs.mkdirSync(path.join(iface, "usbmisc", name), { recursive: true });
    fs.writeFileSync(path.join(iface, "ieee1284_id"), printer.deviceId + "\n");
    for (const [file, text] of Object.entries({ idVendor: printer.vendor, idProduct: printer.product, manufacturer: printer.maker, product: printer.model })) {
      fs.writeFileSync(path.join(device, file), text + "\n");
    }
    if (printer.serial) fs.writeFileSync(path.join(device, "serial"), printer.serial + "\n");
    fs.symlinkSync(iface, path.join(iface, "usbmisc", name, "device"));
    fs.symlinkSync(path.join(iface, "usbmisc", name), path.join(this.root, "sys", "class", "usbmisc", name));
    fs.writeFileSync(path.join(this.root, "dev", "usb", name), "");
  }
  unplug(name) {
    fs.rmSync(path.join(this.root, "dev", "usb", name), { force: true });
    const link = path.join(this.root, "sys", "class", "usbmisc", name);
    const iface = fs.realpathSync(path.join(link, "device"));
    fs.rmSync(link);
    fs.rmSync(path.dirname(iface), { recursive: true, force: true });
  }
}

const POS58 = {
  deviceId: "MFG:Approx;CMD:ESC/POS;MDL:appPOS58MU;CLS:PRINTER;", vendor: "0416", product: "5011",
  maker: "Approx", model: "POS58 Printer USB", serial: "",
};

describe("impresoras USB que se enchufan y se desenchufan", { skip: !isRoot && "mount namespaces need root" }, () => {
  let sim, agent, b, page, usb;
  const timings = {};

  // Waits for the agent's state to say what pred wants and notes how long it took from now.
  async function stateShows(what, pred) {
    const from = Date.now();
    const s = await waitFor(async () => { const st = await agent.state(); return pred(st) && st; }, { interval: 20, what });
    timings[what] = Date.now() - from;
    return s;
  }

  before(async () => {
    usb = new UsbTree(tempDir("velanu-usb-"));
    sim = await startSim();
    agent = await startAgent(sim, tempDir("velanu-data-"),
      ["unshare", "-m", "--propagation", "private", "sh", "-c", NAMESPACE_SCRIPT, "sh", usb.root]);
    await pairAndFinishSetup(agent);
    b = await openBrowser();
    page = b.page;
    await page.goto(PANEL);
  });
  after(async () => {
    if (b) await b.close();
    if (agent) await agent.stop();
    if (sim) await sim.stop();
    console.log("tiempos hasta /api/state (ms):", JSON.stringify(timings));
  });

  test("sin impresora elegida, la que se enchufa se ofrece y se elige desde el aviso", async () => {
    await expectText(page, "#bT", "Falta la impresora");
    usb.plug("lp0", POS58);
    await stateShows("enchufada", (s) => s.suggested_printer === "/dev/usb/lp0");
    await expectText(page, "#bT", "Impresora enchufada");
    await expectText(page, "#bAct", "Usar esta impresora");
    await page.click("#bAct");
    await stateShows("elegida", (s) => s.printer_target === "/dev/usb/lp0" && s.printer.ok);
    await page.click('#nav [data-v="impresora"]');
    await expectText(page, "#pModel", "Approx appPOS58MU");
    await expectText(page, "#pDetail", "Lista");
    await expectVisible(page, "#pTwins", false);
  });

  test("desenchufada se ve al momento, y vuelve con otro número sin hacer nada", async () => {
    usb.unplug("lp0");
    await stateShows("desenchufada", (s) => s.printer.detail === "Impresora desconectada");
    await expectText(page, "#pDetail", "Impresora desconectada");
    usb.plug("lp0", { ...POS58, deviceId: "MFG:HP;MDL:LaserJet 1020;", vendor: "03f0", product: "2b17", maker: "HP", model: "LaserJet" });
    usb.plug("lp1", POS58);
    await stateShows("de vuelta como lp1", (s) => s.printer_target === "/dev/usb/lp1" && s.printer.ok);
    await expectText(page, "#pName", "/dev/usb/lp1");
    await expectText(page, "#pDetail", "Lista");
    // The move is logged once, just after the state that shows it.
    const log = () => fs.readFileSync(path.join(agent.dataDir, "velanu-nubo.log"), "utf8");
    await expectValue(() => log().split("la impresora ha pasado de /dev/usb/lp0 a /dev/usb/lp1").length - 1, 1, "the move in the log");
    assert.match(log(), /las impresoras USB se siguen con (inotify|udev)/);
  });

  test("dos impresoras iguales sin número de serie: el panel dice que no las distingue", async () => {
    usb.plug("lp2", POS58);
    await stateShows("gemela", (s) => s.printer_device.twins === true);
    await expectVisible(page, "#pTwins");
    await expectText(page, "#pTwins", /no sabe cuál es cuál: sigue usando \/dev\/usb\/lp1\./);
    assert.deepEqual(unexpectedConsoleErrors(b), []);
  });
});
