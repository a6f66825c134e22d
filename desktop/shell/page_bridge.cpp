/*
 * Builds the text of the two user scripts. In the page's world, postMessage turns the message into
 * JSON and rejects it if it is too long or holds something JSON cannot carry. It then numbers the
 * call, keeps its resolve and reject by that number, and dispatches a cancelable
 * "spotra-shell-call" event whose detail is "id\ntext". The port script cancels that event, posts
 * the text to WebKit's handler and answers with a "spotra-shell-reply" event carrying [id, ok,
 * text]. The bridge removes the call's entry, then resolves with the parsed text or rejects with
 * the bare text. A call whose event nobody cancels is rejected and removed at once.
 */
#include "desktop/shell/page_bridge.h"

#include "common/json.h"
#include "desktop/shell/page_calls.h"

namespace spotra {
namespace {

// In the page's world. MAX_BYTES is filled in below.
constexpr char BRIDGE[] = R"JS((() => {
  "use strict";
  const MAX_BYTES = @MAX_BYTES@;
  const pending = new Map();
  let next = 1;

  function text_of(e) {
    return typeof e === "string" ? e : (e && e.message) || String(e);
  }
  // What JSON cannot carry and JSON.stringify would drop or mangle without a word.
  function unsendable(value) {
    if (typeof value === "function") return "a function";
    if (typeof value === "symbol") return "a Symbol";
    if (typeof Node === "function" && value instanceof Node) return "a page element";
    if (typeof Window === "function" && value instanceof Window) return "a window";
    return null;
  }
  function encode(message) {
    let kind = null;
    let text;
    try {
      text = JSON.stringify(message, (key, value) => {
        kind = unsendable(value);
        if (kind !== null) throw new TypeError(kind);
        return value;
      });
    } catch (e) {
      throw kind !== null ? kind + " cannot be turned into JSON" : "it cannot be turned into JSON: " + text_of(e);
    }
    if (typeof text !== "string") throw "it cannot be turned into JSON";
    return text;
  }

  document.addEventListener("spotra-shell-reply", (event) => {
    if (typeof event.detail !== "string") return;
    let reply;
    try {
      reply = JSON.parse(event.detail);
    } catch (e) {
      return;
    }
    const waiter = Array.isArray(reply) && pending.get(reply[0]);
    if (!waiter) return;
    pending.delete(reply[0]);
    if (reply[1] !== true) return waiter.reject(String(reply[2]));
    try {
      waiter.resolve(JSON.parse(reply[2]));
    } catch (e) {
      waiter.reject("invalid answer from the program");
    }
  });

  function postMessage(message) {
    return new Promise((resolve, reject) => {
      let text;
      try {
        text = encode(message);
      } catch (why) {
        return reject("invalid page message: " + text_of(why));
      }
      if (text.length > MAX_BYTES) return reject("invalid page message: larger than " + MAX_BYTES + " bytes");
      const id = next++;
      pending.set(id, { resolve, reject });
      const call = new CustomEvent("spotra-shell-call", { detail: id + "\n" + text, cancelable: true });
      // The port takes a call by cancelling its event; a call nobody took is answered here.
      if (document.dispatchEvent(call)) {
        pending.delete(id);
        reject("the program's bridge is not available");
      }
    });
  }

  const handlers = Object.freeze({ spotra: Object.freeze({ postMessage }) });
  Object.defineProperty(window, "webkit", { value: Object.freeze({ messageHandlers: handlers }) });
  window.__SPOTRA_SHELL__ = Object.freeze({ assetBase: @ASSET_BASE@ });
})();
)JS";

// In PAGE_BRIDGE_WORLD, where window.webkit.messageHandlers.spotra is WebKit's own handler.
constexpr char PORT[] = R"JS((() => {
  "use strict";
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.spotra;
  if (!port) return;
  const text_of = (e) => (typeof e === "string" ? e : (e && e.message) || String(e));
  const reply = (id, ok, text) =>
    document.dispatchEvent(new CustomEvent("spotra-shell-reply", { detail: JSON.stringify([id, ok, text]) }));

  document.addEventListener("spotra-shell-call", (event) => {
    const detail = event.detail;
    if (typeof detail !== "string") return;
    const cut = detail.indexOf("\n");
    const id = Number(detail.slice(0, cut));
    if (cut < 1 || !Number.isSafeInteger(id)) return;
    event.preventDefault();
    let answer;
    try {
      answer = port.postMessage(detail.slice(cut + 1));
    } catch (e) {
      return reply(id, false, text_of(e));
    }
    Promise.resolve(answer).then(
      (value) => reply(id, typeof value === "string", typeof value === "string" ? value : "invalid answer from the program"),
      (e) => reply(id, false, text_of(e)));
  });
})();
)JS";

// Returns `text` with each occurrence of `placeholder` replaced by `value`, scanning left to
// right.
std::string replace_all(std::string text, std::string_view placeholder, std::string_view value) {
  // The next search starts after the inserted value, so a value that itself contains the
  // placeholder is not replaced again and the loop still ends.
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

}  // namespace

std::string page_bridge_script(std::string_view asset_base) {
  // The page-side limit is the same number that check_page_message_size enforces (16u << 20 =
  // 16777216), so the page refuses an oversized message before posting it.
  std::string script = replace_all(BRIDGE, "@MAX_BYTES@", std::to_string(MAX_PAGE_MESSAGE_BYTES));
  // The asset base goes in as a JSON string literal, quoted and escaped, so whatever it contains
  // stays a string in the script. MAX_BYTES is substituted first, so an asset base that happens to
  // contain "@MAX_BYTES@" is never rescanned.
  return replace_all(std::move(script), "@ASSET_BASE@", dump_compact(nlohmann::json(std::string(asset_base))));
}

// The port script has no placeholders and is returned as a copy of the constant.
std::string page_port_script() { return PORT; }

}  // namespace spotra
