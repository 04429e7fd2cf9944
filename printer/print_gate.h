// The one gate to the printer (App::print, App::refreshPrinter are declared in core/app.h).
#pragma once

#include <mutex>

namespace nubo {

// Held from just before a document is opened on the printer until it is closed, so cloud jobs,
// test tickets and drawer pulses never interleave on the paper. Never held together with
// App::mu: the target is read first, then App::mu is released, then this is taken.
extern std::mutex printMu;

// Error of a print while no printer is chosen.
inline constexpr const char* kNoPrinterText = "no hay impresora elegida en Velanu Nubo";

}  // namespace nubo
