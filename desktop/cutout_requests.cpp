// The Export and Copy requests. Placeholder: cut-out export and the clipboard copy are not built
// yet; both answer with a failure on "spotra:export" and leave the status unchanged.
#include "desktop/event_payloads.h"
#include "desktop/request_handlers.h"

namespace spotra {

void handle_export(const ExportRequest& request, const RequestScope& scope) {
  scope.emit("spotra:export", export_result_payload(request.id, false, std::nullopt, "export is not available yet"));
}

void handle_copy(const CopyRequest& request, const RequestScope& scope) {
  scope.emit("spotra:export", export_result_payload(request.id, false, std::nullopt, "copy is not available yet"));
}

}  // namespace spotra
