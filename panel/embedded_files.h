// The page and the asset folder, compiled into the binary from panel/page.html and assets/ so
// the program needs no files beside it. Read-only, fixed before the server starts.
#pragma once

#include <span>
#include <string_view>

namespace nubo {

struct EmbeddedFile {
  std::string_view name;  // bare file name, as served under "/assets/"
  std::string_view bytes;
};

// The page text with its three placeholders.
std::string_view panelPage();

// The files served under "/assets/", in a fixed order.
std::span<const EmbeddedFile> assetFiles();

}  // namespace nubo
