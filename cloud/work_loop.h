// The pieces of the job loop that stand on their own: the poll reply and how it is read, the
// result path and body, and how the loops react when the service drops the pairing. The loops
// themselves are App::workLoop, App::runJob (work_loop.cpp) and App::heartbeatLoop
// (heartbeat.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace nubo {

class App;

inline constexpr const char* kJobsPollPath = "/api/pos-agent/jobs?wait=15";
// The reason given to unpairLocal when the service no longer knows our token.
inline constexpr const char* kDroppedByService = "Se ha desvinculado desde el panel de Velanu";
// How long a printed job's id keeps a second copy of it from being printed.
inline constexpr std::chrono::hours kDoneIDsKeep{1};

struct Job {
  std::string ID;       // "id"
  std::string Kind;     // "kind"
  std::string Payload;  // "payload": standard base64 of the bytes to print
};

struct JobsReply {
  std::vector<Job> Jobs;             // "jobs": absent or null means none
  std::optional<int64_t> DrawerPin;  // "drawer_pin": absent or null means no change
};

// Reads a poll reply. Keys match without regard to letter case, unknown keys are ignored, null
// counts as absent; a "drawer_pin" that is not an integer, a job that is not an object or a
// member of the wrong type makes the whole reply a failure.
Error decodeJobsReply(std::string_view body, JobsReply& out);

// "/api/pos-agent/jobs/ID/result" with the id as one escaped path segment: the id comes from
// the service and must not be able to point the post at another endpoint.
std::string jobResultPath(std::string_view id);

// {"ok":true} or {"ok":false,"error":text}.
std::string jobResultBody(const Error& jobError);

// The token now held; empty while unpaired.
std::string currentToken(App& app);

// Reaction to errUnpaired for a request sent with tokenSent: forgets the pairing, unless a new
// pairing has replaced that token while the request was in flight.
void forgetDroppedPairing(App& app, const std::string& tokenSent);

}  // namespace nubo
