// The asset route, "GET /assets/": the fonts and the icon built into the program. Public, no
// tests: nothing in them is secret.
#pragma once

#include "panel/http_message.h"

namespace nubo {

// "/assets/NAME" answers the embedded file NAME; "/assets/" itself a listing; anything else 404.
// Lookup is by exact name, so no path can reach beyond the embedded set.
HttpResponse handleAsset(const HttpRequest& request);

}  // namespace nubo
