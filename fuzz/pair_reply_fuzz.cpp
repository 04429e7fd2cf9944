// The service's answer to a pairing request. A reply that is accepted must give a token that
// can travel in a request header (nothing that could end the header line), and the pairing
// stored from it must come back whole from config.json after a restart: the same fields that
// pairing stores, saved with the token in its encoded form, decoded again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"

// The code under test.
#include "cloud/pairing.h"
#include "core/base64.h"
#include "core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nubo::fuzz::broken;
  using nubo::fuzz::shown;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  nubo::PairReply reply;
  if (nubo::decodePairReply(body, reply)) return 0;
  if (reply.Token.empty()) broken("an accepted reply without a token", shown(body));
  for (unsigned char c : reply.Token) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      broken("an accepted token that cannot go in a header", shown(reply.Token));
    }
  }

  nubo::Config stored;
  stored.Token = reply.Token;
  stored.AgentID = reply.Agent.ID;
  stored.AgentName = reply.Agent.Name;
  stored.OrgName = reply.Org.Name;
  stored.DrawerPin = reply.Agent.DrawerPin;
  stored.TokenEnc = nubo::base64Encode(stored.Token);
  const std::string file = nubo::encodeConfig(stored);

  nubo::Config loaded;
  if (nubo::Error e = nubo::decodeConfig(file, loaded)) {
    broken("the stored pairing does not read back", e.text() + "\n" + shown(file));
  }
  auto token = nubo::base64Decode(loaded.TokenEnc);
  if (!token || *token != reply.Token) broken("the token does not survive a restart", shown(file));
  loaded.Token = *token;
  if (!(loaded == stored)) broken("the pairing does not survive a restart", shown(file));
  return 0;
}
