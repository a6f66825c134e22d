// The Batch request. Placeholder: batch runs are not built yet; the run answers at once with every
// file counted as failed.
#include "desktop/event_payloads.h"
#include "desktop/request_handlers.h"

namespace spotra {

void handle_batch(const BatchRequest& request, const RequestScope& scope) {
  scope.set_state("working");
  BatchSummary summary;
  summary.failed = request.paths.size();
  summary.files = request.paths.size();
  summary.id = request.id;
  scope.emit("spotra:batch-done", batch_summary_payload(summary));
  scope.set_state("ready");
}

}  // namespace spotra
