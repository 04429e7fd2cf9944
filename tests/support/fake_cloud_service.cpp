/*
 * Records a call first and answers it afterwards, so a call whose context is already done, or
 * whose scripted answer is an error, still shows in calls() and callsTo(). Both return copies
 * taken under mu_.
 */
#include "tests/support/fake_cloud_service.h"

namespace nubo::test {

Error FakeCloudService::call(const Context& ctx, std::string_view method, std::string_view path,
                             const std::string* body,
                             const std::function<Error(std::string_view)>& decode) {
  Call c{std::string(method), std::string(path), body ? *body : std::string()};
  {
    std::lock_guard lock(mu_);
    calls_.push_back(c);
  }
  if (ctx.done()) return ctx.err();
  // mu_ is free here, so a script may ask calls() or callsTo() and finds the present call in the
  // list.
  Answer a = script_(c);
  if (a.err) return a.err;
  if (decode) return decode(a.body);
  return {};
}

std::vector<FakeCloudService::Call> FakeCloudService::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakeCloudService::Call> FakeCloudService::callsTo(std::string_view method,
                                                              std::string_view pathPrefix) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const Call& c : calls_) {
    if (c.method == method && c.path.starts_with(pathPrefix)) out.push_back(c);
  }
  return out;
}

}  // namespace nubo::test
