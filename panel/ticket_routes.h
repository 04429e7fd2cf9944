// The panel routes of the kept tickets: a ticket's facts and text, its picture, and printing it
// again. The ticket is named by the activity entry's id in the query ("?id=..."), since ids come
// from the service and may hold any character.
#pragma once

#include "panel/http_message.h"
#include "panel/panel_parts.h"

namespace nubo {

// The reprint's document name and its activity kind.
inline constexpr const char* kReprintKind = "reprint";

// GET /api/ticket?id=ID: {"id","kind","at","ok","error","size","width","height","text"}, the
// text being the renderer's text form (the picture's text alternative).
HttpResponse handleTicket(const PanelParts& parts, const HttpRequest& request);
// GET /api/ticket-png?id=ID: the ticket drawn as the printer printed it, a PNG of 384 dots across.
HttpResponse handleTicketPicture(const PanelParts& parts, const HttpRequest& request);
// POST /api/reprint {"id": ID}: prints the kept bytes again without their drawer pulses, through
// the printer gate; an activity entry of kind "reprint". Never a job's result, never in the
// record of printed jobs.
HttpResponse handleReprint(const PanelParts& parts, const HttpRequest& request);

}  // namespace nubo
