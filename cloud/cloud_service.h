// The service as the rest of the agent calls it: one request, its reply turned into an error
// value. CloudLink is the real one (the shared HTTP client and the stored token); the loop tests
// use a scripted fake.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace nubo {

class App;
class CloudClient;

class CloudService {
 public:
  virtual ~CloudService() = default;
  // One request to the service. body is compact JSON, absent for none; decode receives the body
  // of a success reply and returns its decoding error; absent when the content is not used.
  // Fails with errUnpaired when the service no longer knows the token that was sent.
  virtual Error call(const Context& ctx, std::string_view method, std::string_view path,
                     const std::string* body,
                     const std::function<Error(std::string_view)>& decode = nullptr) = 0;
};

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
