#include "cloud/pairing.h"

#include <boost/json/value.hpp>

#include "cloud/cloud_client.h"
#include "core/json_decode.h"
#include "core/app.h"
#include "core/json_writer.h"
#include "core/log.h"

namespace nubo {

namespace json = boost::json;

Error decodePairReply(std::string_view body, PairReply& r) {
  Error err = decodeBody(body, [&](const json::value& v) {
    return decodeObject(v, {field("token", r.Token),
                            {"agent",
                             [&](const json::value& a) {
                               return decodeObject(
                                   a, "agent",
                                   {field("id", r.Agent.ID), field("name", r.Agent.Name),
                                    field("drawer_pin", r.Agent.DrawerPin)});
                             }},
                            {"org", [&](const json::value& o) {
                               return decodeObject(o, "org", {field("name", r.Org.Name)});
                             }}});
  });
  if (err) return err;
  // Storing an empty token would report a pairing while leaving the agent unpaired; one that
  // cannot travel in a header would fail every later request.
  if (r.Token.empty() || !validHeaderValue(r.Token))
    return Error::msg("Velanu no ha enviado un token válido");
  return {};
}

Error App::pair(const Context& ctx, const std::string& code) {
  JsonWriter w;
  w.beginObject()
      .member("code", code)
      .member("version", agentVersion)
      .member("host_name", hostName())
      .endObject();
  std::string body = w.take();

  PairReply reply;
  Error err = call(ctx, "POST", "/api/pos-agent/pair", &body,
                   [&reply](std::string_view b) { return decodePairReply(b, reply); });
  if (err) return err;

  {
    std::lock_guard lock(mu);
    cfg.Token = reply.Token;
    cfg.AgentID = reply.Agent.ID;
    cfg.AgentName = reply.Agent.Name;
    cfg.OrgName = reply.Org.Name;
    cfg.DrawerPin = reply.Agent.DrawerPin;
    saveLocked();
  }
  logf("vinculado a %q como %q", reply.Org.Name, reply.Agent.Name);
  setConn(kConnConnecting, "");
  kick();
  return {};
}

void App::unpairLocal(const std::string& reason) {
  {
    std::lock_guard lock(mu);
    cfg.Token.clear();
    cfg.AgentID.clear();
    cfg.AgentName.clear();
    cfg.OrgName.clear();
    saveLocked();
  }
  logf("desvinculado: %s", reason);
  setConn(kConnUnpaired, reason);
}

}  // namespace nubo
