// The handlers of the worker's image requests. Each runs on the worker thread inside the main loop
// (an engine is loaded), reports its outcome in its own event and leaves nothing pending.
//
// Thread safety: worker thread only.
#pragma once

#include "desktop/engine_worker.h"
#include "desktop/worker_request.h"

namespace spotra {

// Why a cut-out is not written to the file the worker has open (after "could not save {}: ").
inline constexpr char OPEN_IMAGE_TARGET[] = "it is the open image";

// Decodes the file, writes its preview, encodes it and makes it the open image
// ("spotra:opened" / "spotra:opened-error").
void handle_open(const OpenRequest& request, const RequestScope& scope);

// Segmentation of the open image ("spotra:result").
void handle_segment_text(const SegmentTextRequest& request, const RequestScope& scope);
void handle_segment_box(const SegmentBoxRequest& request, const RequestScope& scope);
void handle_segment_point(const SegmentPointRequest& request, const RequestScope& scope);

// Cut-outs of the open image's instances ("spotra:export").
void handle_export(const ExportRequest& request, const RequestScope& scope);
void handle_copy(const CopyRequest& request, const RequestScope& scope);

// One prompt over many files ("spotra:batch-progress", "spotra:batch-done").
void handle_batch(const BatchRequest& request, const RequestScope& scope);

}  // namespace spotra
