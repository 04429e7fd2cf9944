// The page route, "GET /": the panel page with this run's token, the version and the current
// state filled in.
#pragma once

#include <string>
#include <string_view>

#include "core/app.h"
#include "panel/guard.h"
#include "panel/http_message.h"

namespace nubo {

// Fills the three placeholders in order (token, version, state), each on the result of the one
// before and only at its first occurrence. Every "</" of the state becomes "<\/" so nothing in it
// can close the page's script element.
std::string fillPage(std::string_view page, std::string_view token, std::string_view version,
                     std::string_view stateJson);

// Host test only: the page is what carries the token to the browser.
HttpResponse handlePage(App& app, const AllowedHosts& hosts, const HttpRequest& request);

// What a program of another account of this computer gets, whatever it asked: 403 with a short
// page that tells a person at a browser why, and nothing of this agent.
inline constexpr const char* kOtherAccountText =
    "Velanu Nubo está abierto en otra cuenta de este ordenador";
HttpResponse otherAccountRefusal();

}  // namespace nubo
