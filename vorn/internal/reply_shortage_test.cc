// A JSON reply of nested data sent and dropped while memory runs out. nlohmann's destructor
// allocates to take nested values apart and may not throw, so a nested value copied halfway or
// destroyed during a shortage ends the process. This binary replaces operator new
// (platform/testing/failing_new.cc) so that allocations can be failed; each trial runs in a
// child process.

#include <new>
#include <string>

#include "gtest/gtest.h"
#include "platform/testing/failing_allocations.h"
#include "vorn/internal/fake_response_writer.h"
#include "vorn/reply.h"

using platform::testing::FailingAllocations;

namespace vorn::internal {
namespace {

// The camera list as the station sends it: objects of texts, numbers and flags in a list.
nlohmann::ordered_json Cameras() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (int node = 1; node <= 3; ++node) {
    list.push_back(
        {{"node", node},
         {"name", "camera " + std::to_string(node)},
         {"url", "rtsp://127.0.0.1:8554/camera-with-a-long-name-" + std::to_string(node)},
         {"conn", node % 2 == 0}});
  }
  return list;
}

std::string Sent(Reply& reply) {
  testing::FakeResponseWriter w;
  reply.Emit(w);
  return w.body;
}

int Trial(long k, bool lasting) {
  const std::string want = [] {
    Reply reply = vorn::Reply(200).WithOrderedData(Cameras());
    return Sent(reply);
  }();
  {
    Reply ordered = vorn::Reply(200).WithOrderedData(Cameras());
    Reply sorted = vorn::Reply(200).WithData(nlohmann::json(Cameras()));
    FailingAllocations::Arm(k, lasting);
    for (Reply* reply : {&ordered, &sorted}) {
      try {
        (void)Sent(*reply);
      } catch (const std::bad_alloc&) {
      }
    }
  }  // the replies go while the shortage lasts
  if (!FailingAllocations::Disarm()) return FailingAllocations::kNotReached;
  Reply again = vorn::Reply(200).WithOrderedData(Cameras());
  return Sent(again) == want ? FailingAllocations::kRecovered : FailingAllocations::kStillBroken;
}

TEST(ReplyShortageTest, NestedDataIsSentAndDroppedWithoutEndingTheProcess) {
  EXPECT_EQ(FailingAllocations::RunTrials(Trial), "");
}

}  // namespace
}  // namespace vorn::internal
