// The segmentation requests: text, box and point prompts on the open image.
#include <optional>
#include <string>
#include <vector>

#include "desktop/contract/event_payloads.h"
#include "desktop/worker/mask_png.h"
#include "desktop/worker/point_rule.h"
#include "desktop/worker/request_handlers.h"

namespace spotra {
namespace {

constexpr float POINT_BOX_SIZE = 0.06f;

void answer_failure(const RequestScope& scope, uint64_t id, const std::string& error) {
  scope.emit(EVENT_RESULT, segment_result_payload(id, false, "text", {}, error));
}

// The common frame: segment the open image with `prompt`, keep what `choose` selects of the
// detections (all of them when it is empty), make them the open image's detections and answer.
template <typename Choose>
void run_segmentation(const RequestScope& scope, uint64_t id, const Prompt& prompt, const char* kind, Choose choose) {
  if (!scope.loaded) {
    answer_failure(scope, id, "no image open");
    return;
  }
  scope.set_state("working");
  auto found = scope.engine.segment(scope.loaded->features, prompt);
  if (!found.ok()) {
    answer_failure(scope, id, found.error().message());
  } else {
    std::vector<Detection> kept = choose(std::move(found).value());
    auto masks = masks_to_png(kept);
    if (!masks.ok()) {
      answer_failure(scope, id, masks.message());  // the open image's detections stay
    } else {
      std::vector<Instance> instances(kept.size());
      for (size_t i = 0; i < kept.size(); ++i) {
        instances[i] = {i, kept[i].score, kept[i].bbox, std::move((*masks)[i])};
      }
      scope.loaded->detections = std::move(kept);
      scope.emit(EVENT_RESULT, segment_result_payload(id, true, kind, instances, std::nullopt));
    }
  }
  scope.set_state("ready");
}

std::vector<Detection> keep_all(std::vector<Detection> detections) { return detections; }

}  // namespace

void handle_segment_text(const SegmentTextRequest& request, const RequestScope& scope) {
  run_segmentation(scope, request.id, Prompt::text_prompt(request.text), "text", keep_all);
}

void handle_segment_box(const SegmentBoxRequest& request, const RequestScope& scope) {
  const PromptBox box{request.x, request.y, request.w, request.h};
  const Prompt prompt = request.text ? Prompt::text_and_box(*request.text, box) : Prompt::box_prompt(box);
  run_segmentation(scope, request.id, prompt, "box", keep_all);
}

void handle_segment_point(const SegmentPointRequest& request, const RequestScope& scope) {
  const Prompt prompt = Prompt::box_prompt({request.x, request.y, POINT_BOX_SIZE, POINT_BOX_SIZE});
  run_segmentation(scope, request.id, prompt, "point", [&](std::vector<Detection> detections) {
    std::vector<Detection> kept;
    if (auto chosen = pick_point_detection(detections, request.x, request.y)) {
      kept.push_back(std::move(detections[*chosen]));
    }
    return kept;
  });
}

}  // namespace spotra
