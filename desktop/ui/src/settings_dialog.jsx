// Placeholder for the settings dialog (GPU use, AI agents). The page component fetches mcp_info
// whenever the dialog opens and passes the state and setters in.
export function SettingsDialog() {
  return null;
}
