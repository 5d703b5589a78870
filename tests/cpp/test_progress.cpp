/*
 * Tests the progress-state types: reset withdraws cancellation and restores counters and stage
 * text, chunk statuses move through phases via publish and finish calls, and concurrent adds from
 * several threads lose no count.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/progress.hpp"

using namespace planeseg;

TEST(Progress, ResetWithdrawsCancellationAndSetsTotal) {
  FeaturesProgressState p;
  p.request_cancel();
  p.add(5);
  // Reset after request_cancel and add(5) clears the cancel, zeroes done and sets the total to 10.
  p.reset(10);
  EXPECT_FALSE(p.cancelled());
  EXPECT_EQ(p.done(), 0);
  EXPECT_EQ(p.total(), 10);
  p.add(3);
  // finish sets done to the total, so 3 becomes 10.
  p.finish();
  EXPECT_EQ(p.done(), 10);
}

TEST(Progress, QuarvoResetRestoresStageAndCounters) {
  QuarvoProgressState p;
  EXPECT_EQ(p.stage(), "Idle");
  p.publish("Searching", 3, 100, 42);
  EXPECT_EQ(p.stage(), "Searching");
  EXPECT_EQ(p.current_best_support(), 42);
  // The reset argument becomes active_points_remaining (7); planes found and best support return
  // to zero.
  p.reset(7);
  EXPECT_EQ(p.stage(), "Idle");
  EXPECT_EQ(p.planes_found(), 0);
  EXPECT_EQ(p.active_points_remaining(), 7);
  EXPECT_EQ(p.current_best_support(), 0);
}

TEST(Progress, MendolinResetRestoresStage) {
  MendolinProgressState p;
  p.set_stage("Merging");
  p.reset(1);
  EXPECT_EQ(p.stage(), "Idle");
}

TEST(Progress, TesselChunkUpdatesAfterAResetAreSkipped) {
  TesselProgressState p;
  std::vector<ChunkStatus> out;
  // Before init_chunks, try_chunk_statuses succeeds with an empty list.
  ASSERT_TRUE(p.try_chunk_statuses(out));
  EXPECT_TRUE(out.empty());
  p.init_chunks(3, ChunkStatus{});
  // A final false leaves the chunk in phase 0; true moves it to phase 1 and finish_chunk to phase
  // 2.
  p.publish_chunk(1, 9, 2, 30, 0.5, 0.9, false);
  ASSERT_TRUE(p.try_chunk_statuses(out));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].attempts, 9);
  EXPECT_EQ(out[1].phase, 0);
  p.publish_chunk(1, 10, 2, 30, 0.5, 0.9, true);
  ASSERT_TRUE(p.try_chunk_statuses(out));
  EXPECT_EQ(out[1].phase, 1);
  p.finish_chunk(1);
  ASSERT_TRUE(p.try_chunk_statuses(out));
  EXPECT_EQ(out[1].phase, 2);
  // After reset(4) the chunk list stays empty; reset creates no entries from its argument.
  p.reset(4);
  p.publish_chunk(1, 9, 2, 30, 0.5, 0.9, true);  // the entries were emptied: nothing to update
  p.finish_chunk(1);
  ASSERT_TRUE(p.try_chunk_statuses(out));
  EXPECT_TRUE(out.empty());
}

TEST(Progress, CountersAreSafeUnderConcurrentAdds) {
  TesselProgressState p;
  p.reset(40000);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&p] {
      for (int i = 0; i < 10000; ++i) {
        p.add(1);
        p.publish_chunk(0, i, 0, 0, 0.0, 0.9, false);
      }
    });
  for (auto& w : workers) w.join();
  // Four threads of 10000 adds each must sum to exactly 40000.
  EXPECT_EQ(p.done(), 40000);
}
