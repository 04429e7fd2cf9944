// A fake of the service for tests without a network: it answers from a script and records every
// call.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_service.h"

namespace nubo::test {

// Answers each call through a script: the first scripted answer whose method and path match,
// else the fallback. Every call is recorded.
class FakeCloudService final : public CloudService {
 public:
  struct Call {
    std::string method, path, body;
  };
  // A reply body handed to the caller's decode when err is success, or the error.
  struct Answer {
    Error err;
    std::string body = "{}";
  };
  using Script = std::function<Answer(const Call&)>;

  explicit FakeCloudService(Script script) : script_(std::move(script)) {}

  Error call(const Context& ctx, std::string_view method, std::string_view path,
             const std::string* body,
             const std::function<Error(std::string_view)>& decode = nullptr) override;

  std::vector<Call> calls() const;
  std::vector<Call> callsTo(std::string_view method, std::string_view pathPrefix) const;

 private:
  mutable std::mutex mu_;
  Script script_;
  std::vector<Call> calls_;
};

}  // namespace nubo::test
