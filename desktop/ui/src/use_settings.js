// The settings dialog's state and operations: whether it is open, the GPU choice (read from
// get_settings at start-up, saved by set_settings), and the AI agents section (the last mcp_info
// answer, asked on every opening, and the section's message line). It lives beside the dialog, so
// closing the dialog loses nothing.
import { useEffect, useState } from "preact/hooks";
import * as C from "./contract.js";
import * as T from "./texts.js";
import { show_error } from "./footer.jsx";

// Writes text with the web view's own clipboard; rejects when there is none or it refuses.
function write_clipboard(text) {
  try {
    return Promise.resolve(navigator.clipboard.writeText(text));
  } catch (e) {
    return Promise.reject(e);
  }
}

// dispatch: the page reducer's.
export function use_settings(dispatch) {
  const [open, set_open] = useState(false);
  const [use_gpu, set_use_gpu] = useState(true);
  const [mcp_info, set_mcp_info] = useState(null);
  const [mcp_message, set_mcp_message] = useState("");

  useEffect(() => {
    C.get_settings().then((s) => set_use_gpu(!(s && s.gpu === "off")), () => {});
  }, []);

  // Resolves (never rejects) once mcp_info holds the answer, or null after a failure.
  const refresh_mcp_info = () => C.mcp_info().then(set_mcp_info, () => set_mcp_info(null));

  useEffect(() => {
    if (open) refresh_mcp_info();
  }, [open]);

  return {
    open, use_gpu, mcp_info, mcp_message, set_use_gpu,
    show: () => set_open(true),
    close: () => set_open(false),

    save() {
      C.set_settings({ gpu: use_gpu ? "auto" : "off" }).then(
        () => set_open(false),
        (e) => dispatch(show_error(e)),
      );
    },

    connect() {
      set_mcp_message("");
      C.mcp_add_claude().then(
        () => refresh_mcp_info().then(() => set_mcp_message(T.CONNECTED_MESSAGE)),
        (e) => set_mcp_message(e),
      );
    },

    disconnect() {
      set_mcp_message("");
      C.mcp_remove_claude().then(
        () => refresh_mcp_info(),
        (e) => set_mcp_message(e),
      );
    },

    copy_config() {
      const snippet = mcp_info && mcp_info.snippet;
      if (typeof snippet !== "string" || snippet === "") return;
      write_clipboard(snippet).then(
        () => set_mcp_message(T.COPIED_CONFIG),
        () => set_mcp_message(T.COPY_CONFIG_FAILED),
      );
    },
  };
}
