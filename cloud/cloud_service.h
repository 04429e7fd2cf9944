// The service as the rest of the agent calls it: one request, its reply turned into an error
// value. CloudLink (cloud_link.h) is the real one; the loop tests use a scripted fake.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace nubo {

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

}  // namespace nubo
