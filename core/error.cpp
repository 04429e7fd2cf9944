#include "core/error.h"

#include <cerrno>
#include <cstring>

#include "core/ascii.h"

namespace nubo {

std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  return asciiLower(strerror_r(errnum, buf, sizeof buf));
}

namespace {

// The Spanish words of the causes a shop meets at the counter; empty for the rest.
const char* plainCause(int errnum) {
  switch (errnum) {
    case EACCES:
    case EPERM:
      return "Sin permiso";
    case ENOENT:
      return "No existe";
    case ENXIO:
    case ENODEV:
      return "El dispositivo no responde";
    case EISDIR:
      return "Es una carpeta";
    case ENOTDIR:
      return "Una parte de la ruta no es una carpeta";
    case ELOOP:
      return "Demasiados enlaces encadenados";
    case ENAMETOOLONG:
      return "La ruta es demasiado larga";
    case EBUSY:
      return "Está ocupado";
    case EINVAL:
      return "Ruta no válida";
    case ENOSPC:
      return "No queda espacio en el disco";
    case EROFS:
      return "Solo se puede leer";
    case EIO:
      return "Error de lectura o escritura";
    case EPIPE:
    case ECONNRESET:
      return "La conexión se ha cortado";
    case ECONNREFUSED:
      return "No responde";
    case ETIMEDOUT:
      return "No responde a tiempo";
    default:
      return "";
  }
}

}  // namespace

Error pathError(const std::string& op, const std::string& path, int errnum) {
  std::string text = op + " " + path + ": " + errnoText(errnum);
  const std::string plain = plainCause(errnum);
  if (plain.empty()) return Error::msg(std::move(text));
  return Error::withUserText(std::move(text), plain + ": " + path);
}

}  // namespace nubo
