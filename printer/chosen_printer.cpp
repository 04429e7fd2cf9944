#include "printer/chosen_printer.h"

#include <cerrno>
#include <vector>

#include "core/log.h"
#include "printer/printer_target.h"

namespace nubo {

std::string otherPrinterAtNodeText(const std::string& node) {
  return "la impresora elegida no está conectada (en " + node + " hay otra)";
}

ChosenPrinter followChosenPrinter(App& app, const DeviceRoots& roots, const ToldDevice& told) {
  const Config c = app.config();
  ChosenPrinter chosen{c.Printer, {}};
  const auto toldBy = [&](const std::string& target) {
    return told && !target.empty() ? told(target) : PrinterDevice{};
  };
  const std::string name = usbNodeName(roots, c.Printer);
  if (c.PrinterIdentity.empty() || name.empty()) {
    app.setPrinterDevice(toldBy(c.Printer));
    return chosen;
  }
  const UsbIdentity& wanted = c.PrinterIdentity;
  std::vector<UsbPrinterNode> same;
  std::optional<UsbPrinterNode> atNode;
  for (UsbPrinterNode& node : usbPrinterNodes(roots)) {
    if (node.name == name) atNode = node;
    if (node.identity && samePrinter(wanted, *node.identity)) same.push_back(std::move(node));
  }
  PrinterDevice device{makerOf(wanted), modelOf(wanted), serialOf(wanted), same.size() > 1};
  if (device.Maker.empty() && device.Model.empty()) {
    // Nothing in its identity names it: what the printer told, when it was asked, does.
    const PrinterDevice said = toldBy(c.Printer);
    device.Maker = said.Maker;
    device.Model = said.Model;
    if (device.Serial.empty()) device.Serial = said.Serial;
  }
  app.setPrinterDevice(std::move(device));

  // The node is kept when it holds the printer, and when the system folder does not say what it
  // holds (as before identities were kept). When identical printers cannot be told apart, the
  // node is kept too: which of them is the chosen one is not known.
  if (atNode && (!atNode->identity || samePrinter(wanted, *atNode->identity))) return chosen;
  if (same.size() == 1) {
    const std::string to = same.front().path;
    bool moved = false;
    app.updateConfig([&](Config& cfg) {
      if (cfg.Printer != c.Printer || cfg.PrinterIdentity != wanted) return;
      cfg.Printer = to;
      moved = true;
    });
    if (moved) logf("la impresora ha pasado de %s a %s", c.Printer, to);
    chosen.target = to;
    return chosen;
  }
  // Another printer at the node: a document for the chosen one must not reach it. No node: the
  // printer is unplugged, and nothing is made in its place.
  chosen.refusal = atNode ? Error::msg(otherPrinterAtNodeText(c.Printer))
                          : pathError("open", shownTarget(c.Printer), ENOENT);
  return chosen;
}

}  // namespace nubo
