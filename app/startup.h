// The agent's entry point and its life from start to end.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace nubo {

inline constexpr const char* defaultServerURL = "https://nubo.velanu.com";
inline constexpr const char* kDataDirName = "velanu-nubo";

// Runs the agent with the arguments after the program name; returns the exit status.
int runAgent(const std::string& program, const std::vector<std::string>& args);

// The default data folder: "velanu-nubo" in the user's configuration folder.
std::string defaultDataDir();

// What came of asking the running agent to show its panel.
enum class HandOver {
  Shown,     // it answered that it shows its panel
  Refused,   // it answered, but refused: the key was missing or did not match
  NoAnswer,  // nothing usable answered in time
};

// Asks the agent that holds the panel port to show its panel, with the hand-over key secret
// (empty: none). Gives up after limit.
HandOver askRunningToShow(const std::string& secret, int port, std::chrono::milliseconds limit);

// Logs message, writes "Velanu Nubo: message" to standard error and ends with status 1.
[[noreturn]] void fatal(const std::string& message);

// Listens on 127.0.0.1:port with address reuse; returns the descriptor or -1.
int claimPort(int port);

}  // namespace nubo
