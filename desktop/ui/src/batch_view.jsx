// Placeholder for the Batch tab: one prompt over many images. Receives the batch state and setters
// from the page component; drops on the Batch tab are already routed into batchPaths there.
export function BatchView() {
  return <section class="batch" />;
}
