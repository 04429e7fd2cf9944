// The state as the page reads it: the one-off "GET /api/state" and the opening of the live
// stream "GET /api/events". The stream's loop itself lives in the server, which owns the
// connection; this file holds what it sends.
#pragma once

#include <string>
#include <string_view>

#include "core/app.h"
#include "panel/http_message.h"
#include "panel/guard.h"

namespace nubo {

// The snapshot as the whole body, without a line feed.
HttpResponse handleState(App& app, const HttpRequest& request);

// The checks and headers of a new stream: a 403 "token no válido" refusal for a wrong Host or a
// wrong "t", otherwise the 200 reply whose headers start the stream (empty body).
HttpResponse openEventStream(App& app, const AllowedHosts& hosts, const HttpRequest& request);

// One snapshot event: "data: " + snapshot + two line feeds. The snapshot is one line, so the
// framing cannot break.
std::string streamEvent(std::string_view snapshot);

// The comment that keeps an idle stream open.
inline constexpr std::string_view kKeepAliveComment = ": sigo aquí\n\n";

}  // namespace nubo
