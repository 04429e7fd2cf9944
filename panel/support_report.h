// The report for support: a tar.gz made on demand with what a support person needs to see what
// the agent did and why (the log, the configuration, the state, the printer, the versions, the
// computer's facts) and nothing that can pair the till, print, or open the panel: the bearer
// token, the panel's token and the hand-over secret are taken out of every file, wherever they
// appear.
#pragma once

#include <string>
#include <vector>

#include "panel/http_message.h"
#include "panel/panel_parts.h"
#include "panel/system_facts.h"
#include "panel/tar_gz.h"

namespace nubo {

// What stands in a report where a secret was.
inline constexpr const char* kHiddenText = "[oculto]";

// text with every occurrence of each non-empty secret replaced by kHiddenText.
std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets);

// The report's files, secrets already taken out.
std::vector<ArchiveFile> supportReportFiles(const PanelParts& parts, const SystemRoots& roots = {});

// GET /api/report: the report as velanu-nubo-informe-YYYYMMDD-HHMMSS.tar.gz.
HttpResponse handleReport(const PanelParts& parts, const HttpRequest& request);
HttpResponse handleReportWith(const PanelParts& parts, const SystemRoots& roots);

}  // namespace nubo
