// Pairing with the service: trading a six-digit code for the bearer token (pair) and forgetting
// the pairing (unpairLocal).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace nubo {

// The service's answer to POST /api/pos-agent/pair.
struct PairReply {
  std::string Token;  // "token"
  struct {
    std::string ID;         // "id"
    std::string Name;       // "name"
    int64_t DrawerPin = 0;  // "drawer_pin", 0 when absent
  } Agent;                  // "agent"
  struct {
    std::string Name;  // "name"
  } Org;               // "org"
};

Error decodePairReply(std::string_view body, PairReply& reply);

// The reasons handed to unpairLocal; they become the connection message in the panel.
inline constexpr const char* kUnpairedHere = "Desvinculado desde este ordenador";
inline constexpr const char* kUnpairedByService = "Se ha desvinculado desde el panel de Velanu";

class App;
class CloudService;

// Trades code for a token and keeps the pairing (token, agent, organisation, drawer pin) on disk,
// with the connection word "connecting" in the same change. A pairing that cannot be saved is
// undone and fails; while changes are not being kept the code is not even sent.
Error pair(App& app, CloudService& cloud, const Context& ctx, const std::string& code);

// Forgets the pairing here, in memory at once; reason becomes the connection message, in the same
// change. The error is the save's: the file may still hold the pairing.
Error unpairLocal(App& app, const std::string& reason);

}  // namespace nubo
