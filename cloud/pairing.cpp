#include "cloud/pairing.h"

#include <boost/json/value.hpp>

#include "cloud/cloud_client.h"
#include "cloud/cloud_service.h"
#include "core/app.h"
#include "core/json_decode.h"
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
  if (r.Token.empty() || !validHeaderValue(r.Token)) {
    // Already the user's words.
    const std::string text = "Velanu no ha enviado un token válido";
    return Error::withUserText(text, text);
  }
  return {};
}

Error pair(App& app, CloudService& cloud, const Context& ctx, const std::string& code) {
  JsonWriter w;
  w.beginObject()
      .member("code", code)
      .member("version", agentVersion)
      .member("host_name", hostName())
      .endObject();
  std::string body = w.take();

  // The code itself stays out of the log: it pairs the till until the service forgets it.
  logf("vinculando con un código de Velanu");
  PairReply reply;
  Error err = cloud.call(ctx, "POST", "/api/pos-agent/pair", &body,
                         [&reply](std::string_view b) { return decodePairReply(b, reply); });
  if (err) {
    logf("vincular: %v", err);
    return err;
  }

  // The service has just answered with this token: the link works. Waiting for the job loop's
  // first poll would show "connecting" for as long as that long poll waits for work. Said before
  // the token is stored, so that the word of a poll made with the new token is never overwritten.
  app.setConn(kConnOK, "");
  app.updateConfig([&](Config& c) {
    c.Token = reply.Token;
    c.AgentID = reply.Agent.ID;
    c.AgentName = reply.Agent.Name;
    c.OrgName = reply.Org.Name;
    c.DrawerPin = reply.Agent.DrawerPin;
  });
  logf("vinculado a %q como %q", reply.Org.Name, reply.Agent.Name);
  app.kick();
  return {};
}

void unpairLocal(App& app, const std::string& reason) {
  app.updateConfig([](Config& c) {
    c.Token.clear();
    c.AgentID.clear();
    c.AgentName.clear();
    c.OrgName.clear();
  });
  logf("desvinculado: %s", reason);
  app.runUnpairHook();
  app.setConn(kConnUnpaired, reason);
}

}  // namespace nubo
