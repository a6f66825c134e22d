// The settings dialog: GPU use, the model line and the AI agents section (connect the MCP server
// to Claude Desktop, or copy its configuration for another client). Its state and operations are
// use_settings.js's.
import * as H from "./helpers.js";
import * as T from "./texts.js";
import { IsolatedText } from "./isolated_text.jsx";

function platform() {
  return (navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || "";
}

// settings: the dialog's area (use_settings.js); model_status: the model files' last status.
export function SettingsDialog({ settings, model_status }) {
  const { use_gpu, mcp_info, mcp_message } = settings;

  const model = H.model_line(model_status);
  const form = H.mcp_form(mcp_info);

  return (
    <div class="modal-backdrop" onClick={settings.close}>
      <div class="modal" role="dialog" aria-modal="true" onClick={(e) => e.stopPropagation()}>
        <h3>{T.SETTINGS_TITLE}</h3>
        <label class="option">
          <input type="checkbox" checked={use_gpu} onChange={(e) => settings.set_use_gpu(e.currentTarget.checked)} />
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
                  <button type="button" onClick={settings.disconnect}>
                    {T.DISCONNECT}
                  </button>
                </div>
              ) : (
                <div class="mcp-row">
                  <button type="button" disabled={form === "no-claude"} onClick={settings.connect}>
                    {T.CONNECT}
                  </button>
                  {form === "no-claude" && <span class="mcp-hint">{T.CLAUDE_MISSING}</span>}
                </div>
              )}
              <details class="mcp-details">
                <summary>{T.CONFIG_SUMMARY}</summary>
                <pre class="mcp-snippet">
                  <IsolatedText text={mcp_info.snippet} title={H.visible_text(mcp_info.snippet)} />
                </pre>
                <button type="button" onClick={settings.copy_config}>
                  {T.COPY_CONFIG}
                </button>
              </details>
            </>
          )}
          {typeof mcp_message === "string" && mcp_message !== "" && (
            <p class="mcp-hint mcp-message" title={H.visible_text(mcp_message)}>
              <IsolatedText text={mcp_message} />
            </p>
          )}
        </div>
        <div class="modal-buttons">
          <button type="button" class="primary" onClick={settings.save}>
            {T.SAVE}
          </button>
          <button type="button" onClick={settings.close}>
            {T.CANCEL}
          </button>
        </div>
        <p class="hint about">{T.ABOUT}</p>
      </div>
    </div>
  );
}
