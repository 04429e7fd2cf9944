// Whole-file reads and writes shared by the configuration store and start-up.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace nubo {

// Reads the whole file. The error names the step, the path and the system's cause ("open PATH: no
// such file or directory", "read PATH: is a directory"). Anything but a regular file is refused
// without waiting: a FIFO in a file's place would otherwise hold the reader for ever. When the
// file is longer than maxBytes, reading stops there and *tooLarge is set.
Error readFile(const std::string& path, std::string& out, std::size_t maxBytes = SIZE_MAX,
               bool* tooLarge = nullptr);

// Replaces path with content in one step: writes path + ".tmp" (made afresh as openFreshFile does,
// mode 0600), flushes it to disk, renames it over path and flushes the folder, so a power cut
// leaves either the old file or the new one, never a torn one.
Error writeFileDurably(const std::string& path, const std::string& content);

// Replaces to with a copy of the file from, as writeFileDurably replaces a file (mode 0600
// included). The copy is made piece by piece, so a file of any size can be kept.
Error copyFileDurably(const std::string& from, const std::string& to);

// Opens a file of the data folder to write in it where it stands (an append, say): flags plus
// O_NOFOLLOW, so that a link put in its place is never written through, and O_NONBLOCK, so that a
// FIFO in its place cannot hold the agent; then anything but a regular file is refused. The
// descriptor is close-on-exec and blocking again on return. -1 with err set on failure.
int openRegularFile(const std::string& path, int flags, unsigned mode, Error& err);

// The refusals of openRegularFile and readFile, for tests and for callers that check by
// themselves: "open PATH: es un enlace simbólico", "open PATH: no es un fichero normal".
Error linkRefusedError(const std::string& path);
Error notRegularError(const std::string& path);

// Opens path as a new file of the data folder for writing, with mode: whatever is in its place (a
// stale file, a link, a FIFO) is removed first, then the file is created with
// O_CREAT|O_EXCL|O_NOFOLLOW, so nothing but a new regular file is ever written. -1 with err set
// on failure ("open PATH: is a directory" for a folder in the place).
int openFreshFile(const std::string& path, unsigned mode, Error& err);

// Writes content into path made afresh by openFreshFile.
Error writeFreshFile(const std::string& path, const std::string& content, unsigned mode);

// Creates or empties path with the given mode and writes content, following a link (a path the
// user chose, such as the installer's result file). Close-on-exec like every
// descriptor of the agent.
Error writeFileWithMode(const std::string& path, const std::string& content, unsigned mode);

// Cleans a path lexically: doubled separators collapse, "." parts and a trailing separator go,
// ".." removes the part before it where there is one.
std::string cleanPath(const std::string& path);

// The path without its last element, cleaned; "." when there is no folder part.
std::string folderPart(const std::string& path);

// Whether the system can take path as given: 0, or EINVAL when a NUL inside it would cut it short
// at the system call (the call would then reach another file than the one named). Every text
// from outside (the configuration, a request) goes through this before it is handed to the system.
int systemPathError(std::string_view path);

// Writes every byte, retrying after interruptions and partial writes. Returns 0 or an errno.
int writeAllFd(int fd, const char* data, std::size_t size);

}  // namespace nubo
