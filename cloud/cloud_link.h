// The real service link: the shared HTTP client, the agent's server URL and its stored token.
#pragma once

#include "cloud/cloud_service.h"

namespace nubo {

class App;
class CloudClient;

// Calls the service at the agent's server URL with the token held in the agent state.
class CloudLink final : public CloudService {
 public:
  CloudLink(App& app, CloudClient& client) : app_(app), client_(client) {}
  Error call(const Context& ctx, std::string_view method, std::string_view path,
             const std::string* body,
             const std::function<Error(std::string_view)>& decode = nullptr) override;

 private:
  App& app_;
  CloudClient& client_;
};

}  // namespace nubo
