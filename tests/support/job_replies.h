// Poll answers of the service, as tests hand them to the agent: tickets given by id and bytes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/json_writer.h"

namespace nubo::test {

// {"jobs":[{"id":…,"kind":"ticket","payload":base64(bytes)}, …]}, with "drawer_pin" set to the
// raw JSON pinJSON when it is given.
inline std::string jobsReplyJSON(const std::vector<std::pair<std::string, std::string>>& idAndBytes,
                                 const char* pinJSON = nullptr) {
  JsonWriter w;
  w.beginObject().key("jobs").beginArray();
  for (const auto& [id, bytes] : idAndBytes) {
    w.beginObject()
        .member("id", id)
        .member("kind", "ticket")
        .member("payload", base64Encode(bytes))
        .endObject();
  }
  w.endArray();
  if (pinJSON) w.key("drawer_pin").raw(pinJSON);
  w.endObject();
  return w.take();
}

}  // namespace nubo::test
