// The settings dialog: GPU use, the model line and the AI agents section (connect the MCP server
// to Claude Desktop, or copy its configuration for another client). Shown while the page
// component's `settingsOpen` is true; that component fetches mcp_info on every opening and keeps
// all the state shown here, so closing the dialog loses nothing.
import * as shell from "./shell.js";
import * as H from "./helpers.js";
import * as T from "./texts.js";
import { IsolatedText } from "./isolated_text.jsx";

function platform() {
  return (navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || "";
}

// Writes text with the web view's own clipboard; rejects when there is none or it refuses.
function write_clipboard(text) {
  try {
    return Promise.resolve(navigator.clipboard.writeText(text));
  } catch (e) {
    return Promise.reject(e);
  }
}

export function SettingsDialog(props) {
  const { useGpu, modelStatus, mcpInfo, mcpMessage, setMcpMessage, setError } = props;

  const save = () => {
    shell.invoke("set_settings", { settings: { gpu: useGpu ? "auto" : "off" } }).then(() => props.close(), setError);
  };

  const connect = () => {
    setMcpMessage("");
    shell.invoke("mcp_add_claude").then(
      () => props.refreshMcpInfo().then(() => setMcpMessage(T.CONNECTED_MESSAGE)),
      (e) => setMcpMessage(e),
    );
  };

  const disconnect = () => {
    setMcpMessage("");
    shell.invoke("mcp_remove_claude").then(
      () => props.refreshMcpInfo(),
      (e) => setMcpMessage(e),
    );
  };

  const copyConfig = () => {
    const snippet = mcpInfo && mcpInfo.snippet;
    if (typeof snippet !== "string" || snippet === "") return;
    write_clipboard(snippet).then(
      () => setMcpMessage(T.COPIED_CONFIG),
      () => setMcpMessage(T.COPY_CONFIG_FAILED),
    );
  };

  const model = H.model_line(modelStatus);
  const form = H.mcp_form(mcpInfo);

  return (
    <div class="modal-backdrop" onClick={props.close}>
      <div class="modal" role="dialog" aria-modal="true" onClick={(e) => e.stopPropagation()}>
        <h3>{T.SETTINGS_TITLE}</h3>
        <label class="option">
          <input type="checkbox" checked={useGpu} onChange={(e) => props.setUseGpu(e.currentTarget.checked)} />
          {T.USE_GPU}
        </label>
        <div class="hint">{T.USE_GPU_HINT}</div>
        <div class="model-line">
          <span>{T.AI_MODEL}</span>
          <span class={model.muted ? "muted" : undefined}>{model.text}</span>
        </div>
        <div class="mcp">
          <h4>{T.AGENTS_TITLE}</h4>
          <p class="mcp-hint">{T.AGENTS_HINT}</p>
          {form === "missing" ? (
            <p class="mcp-hint">{H.mcp_missing_text(platform())}</p>
          ) : (
            <>
              {form === "connected" ? (
                <div class="mcp-row">
                  <span class="mcp-tag">{T.CONNECTED_TAG}</span>
                  <button type="button" onClick={disconnect}>
                    {T.DISCONNECT}
                  </button>
                </div>
              ) : (
                <div class="mcp-row">
                  <button type="button" disabled={form === "no-claude"} onClick={connect}>
                    {T.CONNECT}
                  </button>
                  {form === "no-claude" && <span class="mcp-hint">{T.CLAUDE_MISSING}</span>}
                </div>
              )}
              <details class="mcp-details">
                <summary>{T.CONFIG_SUMMARY}</summary>
                <pre class="mcp-snippet">
                  <IsolatedText text={mcpInfo.snippet} />
                </pre>
                <button type="button" onClick={copyConfig}>
                  {T.COPY_CONFIG}
                </button>
              </details>
            </>
          )}
          {typeof mcpMessage === "string" && mcpMessage !== "" && (
            <p class="mcp-hint mcp-message" title={H.visible_text(mcpMessage)}>
              <IsolatedText text={mcpMessage} />
            </p>
          )}
        </div>
        <div class="modal-buttons">
          <button type="button" class="primary" onClick={save}>
            {T.SAVE}
          </button>
          <button type="button" onClick={props.close}>
            {T.CANCEL}
          </button>
        </div>
        <p class="hint about">{T.ABOUT}</p>
      </div>
    </div>
  );
}
