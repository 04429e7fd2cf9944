// The panel's pairing routes: POST /api/pair and POST /api/unpair. The panel's router and
// request guard sit in front of them.
#pragma once

#include <boost/json/object.hpp>
#include <string>

#include "core/app.h"
#include "panel/http_message.h"
#include "panel/panel_parts.h"

namespace nubo {

inline constexpr const char* kCodeLengthText = "el código tiene 6 números";

// Body {"code": ...}: {"ok":true} once paired, else 400 with the reason. A code that is not six
// digits is refused without asking the service. The attempt ends after app.durations.pairLimit
// or when the browser drops the request, whichever comes first.
HttpResponse handlePair(const PanelParts& parts, const HttpRequest& request);

// Forgets the pairing here (the service is not told); always {"ok":true}.
HttpResponse handleUnpair(const PanelParts& parts, const HttpRequest& request);

// The ASCII digits of the body's "code" member: text as typed, a number in its shortest plain
// form; any other value has none.
std::string pairCodeDigits(const boost::json::object& body);

}  // namespace nubo
