// The handlers of the worker's image requests, one per request kind, each with what the worker
// needs to know of its kind (RequestKind): the event that carries the outcome, the payload that
// answers the request when serving it threw, and whether serving it moves the engine status
// ("working", then "ready"). A handler runs on the worker thread inside the main loop (an engine
// is loaded), reports its outcome in its own event and leaves nothing pending.
//
// Uses: desktop/worker/request_scope.h, desktop/contract/ (event names and payloads).
// Thread safety: worker thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "desktop/contract/event_payloads.h"
#include "desktop/contract/page_protocol.h"
#include "desktop/worker/request_scope.h"
#include "desktop/worker/worker_request.h"

namespace spotra {

// Why a cut-out is not written to the file the worker has open (after "could not save {}: ").
inline constexpr char OPEN_IMAGE_TARGET[] = "it is the open image";

// The failure of writing a cut-out to `file`: "could not save {file}: {why}".
Status could_not_save(const std::filesystem::path& file, const Status& why);

// Whether the file `target` (the identity of an output file's entry; nothing when there is none yet)
// is the open image itself, under any name or link: replacing the photo being edited with a cut-out
// of it would lose the photo.
bool is_open_image(const std::optional<FileIdentity>& target, const LoadedImage& open);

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

// Each image request kind in one place: its handler (`serve`), the event of its outcome (`EVENT`,
// also used to answer it while no engine is loaded), its answer when serving threw (`thrown`),
// and whether serving it moves the status (export and copy leave it as it was).
template <typename Request>
struct RequestKind;

// A failed segmentation, whatever its prompt.
inline std::string thrown_segmentation(uint64_t id, const std::string& text) {
  return segment_result_payload(id, false, "text", {}, text);
}

template <>
struct RequestKind<OpenRequest> {
  static constexpr const char* EVENT = EVENT_OPENED_ERROR;
  static constexpr bool MOVES_STATUS = true;
  static void serve(const OpenRequest& r, const RequestScope& s) { handle_open(r, s); }
  static std::string thrown(const OpenRequest& r, const std::string& text) { return open_failure_payload(r.id, text); }
};

template <>
struct RequestKind<SegmentTextRequest> {
  static constexpr const char* EVENT = EVENT_RESULT;
  static constexpr bool MOVES_STATUS = true;
  static void serve(const SegmentTextRequest& r, const RequestScope& s) { handle_segment_text(r, s); }
  static std::string thrown(const SegmentTextRequest& r, const std::string& text) {
    return thrown_segmentation(r.id, text);
  }
};

template <>
struct RequestKind<SegmentBoxRequest> {
  static constexpr const char* EVENT = EVENT_RESULT;
  static constexpr bool MOVES_STATUS = true;
  static void serve(const SegmentBoxRequest& r, const RequestScope& s) { handle_segment_box(r, s); }
  static std::string thrown(const SegmentBoxRequest& r, const std::string& text) {
    return thrown_segmentation(r.id, text);
  }
};

template <>
struct RequestKind<SegmentPointRequest> {
  static constexpr const char* EVENT = EVENT_RESULT;
  static constexpr bool MOVES_STATUS = true;
  static void serve(const SegmentPointRequest& r, const RequestScope& s) { handle_segment_point(r, s); }
  static std::string thrown(const SegmentPointRequest& r, const std::string& text) {
    return thrown_segmentation(r.id, text);
  }
};

template <>
struct RequestKind<ExportRequest> {
  static constexpr const char* EVENT = EVENT_EXPORT;
  static constexpr bool MOVES_STATUS = false;
  static void serve(const ExportRequest& r, const RequestScope& s) { handle_export(r, s); }
  static std::string thrown(const ExportRequest& r, const std::string& text) {
    return export_result_payload(r.id, false, std::nullopt, text);
  }
};

template <>
struct RequestKind<CopyRequest> {
  static constexpr const char* EVENT = EVENT_EXPORT;
  static constexpr bool MOVES_STATUS = false;
  static void serve(const CopyRequest& r, const RequestScope& s) { handle_copy(r, s); }
  static std::string thrown(const CopyRequest& r, const std::string& text) {
    return export_result_payload(r.id, false, std::nullopt, text);
  }
};

template <>
struct RequestKind<BatchRequest> {
  static constexpr const char* EVENT = EVENT_BATCH_DONE;
  static constexpr bool MOVES_STATUS = true;
  static void serve(const BatchRequest& r, const RequestScope& s) { handle_batch(r, s); }
  static std::string thrown(const BatchRequest& r, const std::string& text) { return not_loaded_payload(r.id, text); }
};

}  // namespace spotra
