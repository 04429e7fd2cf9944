/*
 * Lifts the process's soft RLIMIT_NOFILE to its hard limit, logging either call's failure.
 */
#include "app/open_files.h"

#include <sys/resource.h>

#include <cerrno>

#include "core/error.h"
#include "core/log.h"

namespace nubo {

void raiseOpenFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
    logf("límite de archivos abiertos: %v", errnoText(errno));
    return;
  }
  // With the soft limit already at the maximum, setrlimit is skipped.
  if (files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
    logf("límite de archivos abiertos: %v", errnoText(errno));
  }
}

}  // namespace nubo
