/*
 * Checks the exact text each payload builder produces by comparing whole strings, so key order,
 * null for absent values and float formatting are all tested at once. Records must keep their
 * field order, and free objects must come out with sorted keys. Segment floats must use the
 * shortest text that reads back, with non-finite values written as null.
 */
#include "desktop/contract/event_payloads.h"

#include <gtest/gtest.h>

#include <limits>

namespace spotra {
namespace {

// A default EngineStatus gives state loading and two nulls, and quotes inside a message are
// escaped in the output.
TEST(EventPayloads, StatusKeepsFieldOrderAndWritesAbsentAsNull) {
  EXPECT_EQ(status_payload({}), R"({"state":"loading","message":null,"device":null})");
  EXPECT_EQ(status_payload({"ready", std::nullopt, "Cpu"}), R"({"state":"ready","message":null,"device":"Cpu"})");
  EXPECT_EQ(status_payload({"error", "GPU load failed (a \"b\"); CPU also failed: c", std::nullopt}),
            R"({"state":"error","message":"GPU load failed (a \"b\"); CPU also failed: c","device":null})");
}

TEST(EventPayloads, FreeObjectsHaveSortedKeys) {
  EXPECT_EQ(not_loaded_payload(3, "engine not loaded: x"),
            R"({"error":"engine not loaded: x","id":3,"message":"engine not loaded: x","ok":false})");
  // An id at the top of the uint64_t range must print in full as an unsigned integer.
  EXPECT_EQ(
      open_failure_payload(18446744073709551615ull, "could not open image: No such file or directory (os error 2)"),
      R"j({"id":18446744073709551615,"message":"could not open image: No such file or directory (os error 2)"})j");
  // The initializer follows BatchSummary's field order (cancelled, exported, failed, files, id),
  // so each value lands under the key shown.
  EXPECT_EQ(batch_summary_payload({true, 4, 1, 9, 2}),
            R"({"cancelled":true,"exported":4,"failed":1,"files":9,"id":2,"ok":true})");
}

TEST(EventPayloads, Records) {
  EXPECT_EQ(opened_payload({7, 4000, 3000, "/c/view/7.jpg"}),
            R"({"id":7,"width":4000,"height":3000,"previewPath":"/c/view/7.jpg"})");
  EXPECT_EQ(export_result_payload(5, true, "clipboard", std::nullopt),
            R"({"id":5,"ok":true,"dest":"clipboard","error":null})");
  EXPECT_EQ(export_result_payload(5, false, std::nullopt, "nothing selected"),
            R"({"id":5,"ok":false,"dest":null,"error":"nothing selected"})");
  EXPECT_EQ(batch_progress_payload({3, 0, 2, "/in/a.png", 4, std::nullopt}),
            R"({"id":3,"index":0,"total":2,"path":"/in/a.png","found":4,"error":null})");
  EXPECT_EQ(batch_progress_payload({3, 1, 2, "/in/b.txt", 0, "could not open: x"}),
            R"({"id":3,"index":1,"total":2,"path":"/in/b.txt","found":0,"error":"could not open: x"})");
}

// 0.30000001f is the same float as 0.3f, so its shortest round-trip text is 0.3. 1.0f keeps its
// .0, and both the NaN score and the -inf bbox corner become null.
TEST(EventPayloads, SegmentResultFloatsAreShortestAndNonFiniteIsNull) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<Instance> instances = {
      {0, 0.9f, {0.1f, 0.2f, 0.30000001f, 1.0f}, "AAAA"},
      {1, nan, {-inf, 0.0f, 0.5f, 0.25f}, "QQ=="},
  };
  EXPECT_EQ(segment_result_payload(12, true, "box", instances, std::nullopt),
            R"({"id":12,"ok":true,"kind":"box","instances":[)"
            R"({"index":0,"score":0.9,"bbox":[0.1,0.2,0.3,1.0],"maskPng":"AAAA"},)"
            R"({"index":1,"score":null,"bbox":[null,0.0,0.5,0.25],"maskPng":"QQ=="}],"error":null})");
  // A failed result with no instances still writes an empty instances list next to the error text.
  EXPECT_EQ(segment_result_payload(4, false, "text", {}, "no image open"),
            R"({"id":4,"ok":false,"kind":"text","instances":[],"error":"no image open"})");
}

}  // namespace
}  // namespace spotra
