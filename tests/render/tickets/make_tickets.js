// Makes the test tickets of the renderer with two ESC/POS encoders that other people wrote and
// many shops use: node-thermal-printer and escpos. Each ticket is written to a .bin file beside
// this script, through the encoder's own buffer (no printer). See README.md.
//
//   npm ci && node make_tickets.js
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { PNG } = require('pngjs');
const { ThermalPrinter, PrinterTypes, CharacterSet } = require('node-thermal-printer');
const escpos = require('escpos');

const here = __dirname;

// What the tests read back from the pictures; tickets.json keeps it beside the tickets.
const expected = {
  qr: 'https://velanu.example/t/000123?total=12,40',
  escposQr: 'VELANU-ESCPOS-QR-42',
  ean13: '400638133393',  // the encoders add the check digit 1
  code128: 'VELANU-123',
  // escpos writes the length of a Code 128 as hexadecimal digits made bytes, which only works
  // from 16 characters on (the prefix {B counts); 14 characters in set B still fit 384 dots with
  // modules of 2 dots (escpos's width 1).
  escposCode128: 'ESCPOS-128-042',
};

// The logo: 128 x 64 dots, a frame four dots thick round a black band across the middle, so a
// test can find its edges in the picture.
function logoPng() {
  const width = 128, height = 64;
  const png = new PNG({ width, height });
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const frame = x < 4 || x >= width - 4 || y < 4 || y >= height - 4;
      const band = y >= 28 && y < 36 && x >= 16 && x < width - 16;
      const ink = frame || band;
      const i = (y * width + x) * 4;
      png.data[i] = png.data[i + 1] = png.data[i + 2] = ink ? 0 : 255;
      png.data[i + 3] = 255;
    }
  }
  return PNG.sync.write(png);
}

async function nodeThermalPrinterTicket(logo) {
  const p = new ThermalPrinter({ type: PrinterTypes.EPSON, width: 32 });
  p.setCharacterSet(CharacterSet.PC858_EURO);
  p.alignCenter();
  await p.printImageBuffer(logo);
  p.newLine();
  p.setTextQuadArea();
  p.println('PANADERÍA');
  p.setTextNormal();
  p.println('Calle Núñez de Arce 3');
  p.alignLeft();
  p.drawLine();
  const items = [
    ['Pan de masa madre', '3,20 €'], ['Croissant x2', '2,80 €'], ['Empanada de atún', '4,50 €'],
    ['Café con leche', '1,90 €'], ['Té rojo', '1,60 €'], ['Magdalenas x4', '2,00 €'],
    ['Tarta de Santiago', '6,50 €'], ['Baguette', '1,10 €'], ['Pan de centeno', '2,90 €'],
    ['Ensaimada', '1,80 €'], ['Roscón (ración)', '2,40 €'], ['Agua 50 cl', '0,90 €'],
  ];
  for (const [name, price] of items) p.leftRight(name, price);
  p.drawLine();
  p.bold(true);
  p.leftRight('TOTAL', '32,60 €');
  p.bold(false);
  p.underline(true);
  p.println('Subrayado de un punto');
  p.underline(false);
  p.underlineThick(true);
  p.println('Subrayado de dos puntos');
  p.underlineThick(false);
  p.invert(true);
  p.println(' INVERSO ');
  p.invert(false);
  p.setTypeFontB();
  p.println('Fuente B: ¿Desea factura? Señor Muñoz, 5 €');
  p.setTypeFontA();
  p.setTextDoubleHeight();
  p.println('Doble alto');
  p.setTextDoubleWidth();
  p.println('Doble ancho');
  p.setTextSize(3, 3);
  p.println('x4');
  p.setTextNormal();
  p.alignCenter();
  p.println('¿Mañana? Añada 5 € más');
  p.printQR(expected.qr, { cellSize: 5, correction: 'M', model: 2 });
  p.newLine();
  p.printBarcode(expected.ean13, 67, { hriPos: 2, height: 80, width: 2 });
  p.newLine();
  p.code128(expected.code128, { hriPos: 2, height: 60, width: 2 });
  p.newLine();
  p.println('Gracias por su visita');
  p.cut();
  p.openCashDrawer();
  return p.getBuffer();
}

// escpos writes through an adapter; this one only keeps the bytes.
class BufferAdapter {
  constructor() { this.chunks = []; }
  open(callback) { callback && callback(null); return this; }
  write(data, callback) { this.chunks.push(Buffer.from(data)); callback && callback(null); return this; }
  close(callback) { callback && callback(null); return this; }
  bytes() { return Buffer.concat(this.chunks); }
}

function loadImage(file) {
  return new Promise((resolve, reject) => {
    escpos.Image.load(file, 'image/png', (image) => {
      if (image instanceof Error) reject(image); else resolve(image);
    });
  });
}

function qrImage(printer, text) {
  return new Promise((resolve, reject) => {
    printer.qrimage(text, { type: 'png', mode: 'normal', size: 4, margin: 2 }, (err) => {
      if (err) reject(err); else resolve();
    });
  });
}

async function escposTicket(logoFile) {
  const adapter = new BufferAdapter();
  const printer = new escpos.Printer(adapter, { encoding: 'cp1252' });
  const logo = await loadImage(logoFile);
  printer.print(Buffer.from([0x1b, 0x74, 16]));  // ESC t 16: WPC1252, the table of cp1252
  printer.align('ct');
  printer.raster(logo);
  printer.text('');
  printer.font('a').style('b').size(1, 1);
  printer.text('BAR LA ESQUINA');
  printer.style('normal').size(0, 0);
  printer.text('Año 2025 - Peña Ñandú');
  printer.align('lt');
  printer.font('b');
  printer.text('Fuente B: ¿Cuánto? 12,40 €');
  printer.font('a');
  printer.style('u');
  printer.text('Caña y tapa      2,50 €');
  printer.style('u2');
  printer.text('Vermú            3,00 €');
  printer.style('normal');
  printer.align('ct');
  await printer.image(logo, 'd24');
  printer.barcode(expected.ean13, 'EAN13', { width: 2, height: 80, position: 'BLW', font: 'A' });
  printer.text('');
  printer.barcode('{B' + expected.escposCode128, 'CODE128', { width: 1, height: 60, position: 'BLW', font: 'B' });
  printer.text('');
  await qrImage(printer, expected.escposQr);
  printer.text('');
  // escpos sends the pulse as ESC p 0 without its two times; the printer takes the next two
  // bytes (line feeds of the cut) for them.
  printer.cashdraw(2);
  printer.cut(false, 3);
  await new Promise((resolve) => printer.flush(resolve));
  return adapter.bytes();
}

async function main() {
  const logo = logoPng();
  // escpos loads its images from a file.
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tickets-'));
  const logoFile = path.join(scratch, 'logo.png');
  try {
    fs.writeFileSync(logoFile, logo);
    fs.writeFileSync(path.join(here, 'node-thermal-printer.bin'), await nodeThermalPrinterTicket(logo));
    fs.writeFileSync(path.join(here, 'escpos.bin'), await escposTicket(logoFile));
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  fs.writeFileSync(path.join(here, 'tickets.json'), JSON.stringify(expected, null, 2) + '\n');
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
