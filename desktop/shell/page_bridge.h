// How the page's calls reach the shell, and why only the page's own top frame can make them.
//
// WebKit's script message handler does not say which frame posted a message, so the handler
// "spotra" is registered in a script world of its own (PAGE_BRIDGE_WORLD), which no page script
// can enter. Two user scripts, injected into the top frame only and only on the program's own
// pages, connect it to the page:
//   - page_port_script(), in that world: takes calls from the page and posts each to the handler
//     as JSON text, and hands the answer back;
//   - page_bridge_script(), in the page's world: defines window.webkit.messageHandlers.spotra
//     .postMessage(message) for the page (and window.__SPOTRA_SHELL__), turns the message into
//     JSON text before anything is posted (a message that cannot be turned into JSON is rejected
//     with a clear text), and settles every call exactly once: resolved with the answer parsed
//     from its JSON text (so records keep their member order), or rejected with the bare text.
// The two meet through events on the top document ("spotra-shell-call", "spotra-shell-reply")
// whose details are plain strings. Frames inside the page, other origins and sandboxed frames
// alike, have neither script: they have no handler to post to and cannot reach the top
// document's. (A frame of the program's own origin could reach the top frame through `parent`, as
// it can reach everything of the page; the content policy lets no script but the page's own run
// in one.)
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace spotra {

// The script world of the message handler and of page_port_script().
inline constexpr char PAGE_BRIDGE_WORLD[] = "spotra-shell";

// The script for the page's own world; `asset_base` is the local-file protocol's base address.
std::string page_bridge_script(std::string_view asset_base);

// The script for PAGE_BRIDGE_WORLD.
std::string page_port_script();

}  // namespace spotra
