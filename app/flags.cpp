/*
 * Turns the argument list into a Flags value and builds the help text, both from the single table
 * kFlags. parseFlags looks each name up there, isBool decides where the value comes from, and
 * assign stores it in the matching field. A repeated flag overwrites the earlier value. The first
 * error or help request ends the parse at once.
 */
#include "app/flags.h"

#include <optional>

namespace nubo {

namespace {

struct FlagDef {
  const char* name;
  // True lets the name stand alone; false makes a value compulsory, inline or as the next
  // argument.
  bool isBool;
  const char* help;
};

// In the order in which they are defined.
const FlagDef kFlags[] = {
    {"server", false, "URL de Velanu (solo para pruebas)"},
    {"no-tray", true, "sin abrir el panel en el navegador (pruebas)"},
    {"background", true,
     "arrancar en silencio: sin abrir el panel si ya está vinculado y con impresora (lo usa el "
     "arranque automático de la sesión)"},
    {"data-dir", false, "carpeta de datos (pruebas)"},
    {"setup-printer", false,
     "busca la impresora USB, escribe el resultado en este fichero y termina, sin arrancar el "
     "agente"},
    {"portable", true, "sin efecto; se mantiene por compatibilidad"},
    {"version", true, "muestra la versión y termina"},
};

// Accepts only these exact spellings: "tRUE", "yes" and the empty text of "-no-tray=" all give
// nullopt, which parseFlags reports as Bad.
std::optional<bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    return false;
  }
  return std::nullopt;
}

// Text flags ignore b and boolean flags ignore text. A new kFlags entry needs a branch here too,
// otherwise it parses without error and its value is dropped.
void assign(Flags& f, const std::string& name, const std::string& text, bool b) {
  if (name == "server")
    f.server = text;
  else if (name == "no-tray")
    f.noTray = b;
  else if (name == "background")
    f.background = b;
  else if (name == "data-dir")
    f.dataDir = text;
  else if (name == "setup-printer")
    f.setupPrinter = text;
  else if (name == "portable")
    f.portable = b;
  else if (name == "version")
    f.version = b;
}

}  // namespace

std::string usageText(const std::string& program) {
  std::string out = "Uso de " + program + ":\n";
  for (const FlagDef& d : kFlags) {
    out += "  -";
    out += d.name;
    if (!d.isBool) out += " texto";
    out += "\n    \t";
    out += d.help;
    out += "\n";
  }
  return out;
}

FlagParse parseFlags(const std::vector<std::string>& args) {
  FlagParse result;
  // Flags assigned before the error stay in the result, so callers must check outcome first.
  auto bad = [&](std::string complaint) {
    result.outcome = FlagParse::Outcome::Bad;
    result.complaint = std::move(complaint);
    return result;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag ends the flags
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return bad("sintaxis de opción incorrecta: " + arg);
    }
    std::string name = body;
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const FlagDef* def = nullptr;
    for (const FlagDef& d : kFlags) {
      if (name == d.name) def = &d;
    }
    if (!def) {
      // Checked only after the table lookup fails, so help needs no entry in kFlags.
      if (name == "h" || name == "help") {
        result.outcome = FlagParse::Outcome::Help;
        return result;
      }
      return bad("opción no definida: -" + name);
    }
    if (def->isBool) {
      bool b = true;
      if (value) {
        auto parsed = parseBool(*value);
        if (!parsed) return bad("valor booleano no válido \"" + *value + "\" para -" + name);
        b = *parsed;
      }
      assign(result.flags, name, "", b);
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return bad("la opción necesita un valor: -" + name);
        // Advancing i keeps the loop from reading the value again as a flag.
        value = args[++i];
      }
      assign(result.flags, name, *value, false);
    }
  }
  return result;
}

}  // namespace nubo
