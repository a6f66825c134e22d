// Pure helpers of the model setup screen and the settings dialog: the model line, the AI agents
// section's form and texts, the download's label and numbers.
import * as T from "./texts.js";
import { format_gigabytes, non_empty } from "./messages.js";

// The settings dialog's model line: {text, muted}.
export function model_line(model_status) {
  if (model_status == null) return { text: T.MODEL_UNKNOWN, muted: true };
  if (model_status.installed) return { text: `installed (${format_gigabytes(model_status.total)})`, muted: false };
  return {
    text: `not downloaded (${format_gigabytes(model_status.received)} of ${format_gigabytes(model_status.total)})`,
    muted: false,
  };
}

// The form of the AI agents section for the last mcp_info answer:
// "missing" (no server program), "connected", "connectable" or "no-claude".
export function mcp_form(info) {
  if (!info || !non_empty(info.exe)) return "missing";
  if (info.claudeConfigured === true) return "connected";
  return info.claudeInstalled === true ? "connectable" : "no-claude";
}

// The not-found text of the AI agents section; the server program has ".exe" only on Windows.
export function mcp_missing_text(platform) {
  const file = /^win/i.test(platform || "") ? "spotra-mcp.exe" : "spotra-mcp";
  return `The MCP server (${file}) was not found next to the app.`;
}

// The model setup screen's button label.
export function download_label(model_status) {
  return model_status && model_status.received > 0 ? T.RESUME_DOWNLOAD : T.DOWNLOAD_MODEL;
}

// The numbers of the progress bar: the last progress event, else the model status.
export function download_numbers(progress, model_status) {
  if (progress) return { received: progress.received, total: progress.total };
  if (model_status) return { received: model_status.received, total: model_status.total };
  return { received: 0, total: 0 };
}
