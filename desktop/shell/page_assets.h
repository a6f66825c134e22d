// The page's files compiled into the program (written by the build from the page's output folder).
// Thread safety: the returned source is immutable.
#pragma once

#include <memory>

#include "desktop/shell/asset_source.h"

namespace spotra {

std::shared_ptr<const AssetSource> make_page_assets();

}  // namespace spotra
