/*
 * Builds one request from the agent's current settings, sends it through the shared client and
 * turns the reply into an error value. A bad URL or token returns before anything is sent.
 */
#include "cloud/cloud_link.h"

#include <string>

#include "cloud/cloud_client.h"
#include "core/app.h"

namespace nubo {

Error CloudLink::call(const Context& ctx, std::string_view method, std::string_view path,
                      const std::string* body,
                      const std::function<Error(std::string_view)>& decode) {
  // Copied once, so the token in the header and the sentToken flag given to replyOutcome agree
  // even if the pairing changes while the request is out.
  const std::string token = app_.token();
  CloudRequest request;
  request.method = std::string(method);
  request.url = joinURL(app_.serverURL(), path);
  if (Error e = checkURL(request.url)) return e;
  request.body = body;
  request.limit = app_.durations().requestLimit;
  if (body) request.headers.push_back("Content-Type: application/json");
  if (!token.empty()) {
    // A token that could end the header line would let the service's reply forge headers.
    if (!validHeaderValue(token)) return Error::msg("el token guardado no es válido para enviarlo");
    request.headers.push_back("Authorization: Bearer " + token);
  }
  request.headers.push_back(std::string("User-Agent: VelanuNubo/") + agentVersion);

  CloudReply reply;
  if (Error e = client_.perform(ctx, request, reply)) return e;
  return replyOutcome(reply.status, reply.body, !token.empty(), decode);
}

}  // namespace nubo
