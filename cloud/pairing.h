// Pairing with the service: trading a six-digit code for the bearer token (App::pair) and
// forgetting the pairing (App::unpairLocal), both declared in core/app.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace nubo
