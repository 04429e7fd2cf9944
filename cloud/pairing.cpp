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
  // The service spends the code on the first answer: while changes are not being kept the
  // pairing could not be either, so the code is not sent.
  if (Error notKept = app.saveAgain()) {
    return Error::withUserText(
        "no se vincula: no se guardan los cambios: " + notKept.text(),
        "No se puede vincular mientras no se guardan los cambios: " + notKept.userText());
  }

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
  // first poll would show "connecting" for as long as that long poll waits for work. Said with
  // the token, so that the word of a poll made with the new token is never overwritten.
  Config before;
  Connection connBefore;
  Error saved = app.updateState([&](Config& c, Connection& conn) {
    before = c;
    connBefore = conn;
    c.Token = reply.Token;
    c.AgentID = reply.Agent.ID;
    c.AgentName = reply.Agent.Name;
    c.OrgName = reply.Org.Name;
    c.DrawerPin = reply.Agent.DrawerPin;
    conn = {kConnOK, ""};
  });
  if (saved) {
    // Paired in memory only, the agent would lose the token at the next start, the code already
    // spent: it goes back to what it was, and the user pairs again with a new code once the
    // disk takes changes.
    app.updateState([&](Config& c, Connection& conn) {
      if (c.Token != reply.Token) return;  // replaced meanwhile
      c.Token = before.Token;
      c.AgentID = before.AgentID;
      c.AgentName = before.AgentName;
      c.OrgName = before.OrgName;
      c.DrawerPin = before.DrawerPin;
      conn = connBefore;
    });
    logf("vinculación con %q sin guardar, se deshace: %v", reply.Org.Name, saved);
    return Error::withUserText("vinculación sin guardar: " + saved.text(),
                               "No se ha podido guardar la vinculación (" + saved.userText() +
                                   "). Vincula de nuevo con un código nuevo cuando se pueda "
                                   "guardar");
  }
  logf("vinculado a %q como %q", reply.Org.Name, reply.Agent.Name);
  app.kick();
  return {};
}

Error unpairLocal(App& app, const std::string& reason) {
  // Logged first: whoever sees the agent unpaired finds the line already there.
  logf("desvinculado: %s", reason);
  Error saved = app.updateState([&reason](Config& c, Connection& conn) {
    c.Token.clear();
    c.AgentID.clear();
    c.AgentName.clear();
    c.OrgName.clear();
    conn = {kConnUnpaired, reason};
  });
  // Unpaired in memory even when the save failed: what belonged to the pairing goes all the same.
  app.runUnpairHook();
  return saved;
}

}  // namespace nubo
