// The number of files the agent may hold open. Every panel connection costs one, and the common
// default soft limit of 1,024 lets a few hundred idle local connections crowd out the agent's
// own page; the hard limit, which the process may take for itself, is usually far higher.
#pragma once

namespace nubo {

// Raises the soft limit of open files to the hard limit. A failure is logged and changes
// nothing: the panel server keeps a reserve within whatever limit there is.
void raiseOpenFileLimit();

}  // namespace nubo
