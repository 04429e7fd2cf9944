// The agent's entry point and its life from start to end.
#pragma once

#include <string>
#include <vector>

#include "core/app.h"

namespace nubo {

inline constexpr const char* defaultServerURL = "https://nubo.velanu.com";
inline constexpr const char* kDataDirName = "velanu-nubo";

// Runs the agent with the arguments after the program name; returns the exit status.
int runAgent(const std::string& program, const std::vector<std::string>& args);

// The default data folder: "velanu-nubo" in the user's configuration folder.
std::string defaultDataDir();

// Asks the agent that holds the panel port to show its panel, with the secret read from
// ipcKeyPath. Silent whatever happens; gives up after limit.
void askRunningToShow(const std::string& ipcKeyPath, int port, std::chrono::milliseconds limit);

// Starts "xdg-open" with url as its only argument, without a shell and without waiting.
void openBrowser(const std::string& url);

// Logs message, writes "Velanu Nubo: message" to standard error and ends with status 1.
[[noreturn]] void fatal(const std::string& message);

// Listens on 127.0.0.1:port with address reuse; returns the descriptor or -1.
int claimPort(int port);

}  // namespace nubo
