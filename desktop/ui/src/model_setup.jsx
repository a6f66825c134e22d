// Placeholder for the model setup screen, shown on the Find stage while the engine failed because
// the model is missing. Receives modelStatus, downloading, downloadProgress and setError.
export function ModelSetup() {
  return <div class="dropzone" />;
}
