/*
 * Checks the queue's order, its refusal when full, and both ways PopFor ends: at its deadline, or
 * with an item from a second thread.
 */
#include "base/bounded_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace base {
namespace {

using std::chrono::milliseconds;

TEST(BoundedQueue, KeepsOrderAndDropsWhatDoesNotFit) {
  BoundedQueue<std::string> queue(2);
  EXPECT_TRUE(queue.TryPush("a"));
  EXPECT_TRUE(queue.TryPush("b"));
  EXPECT_FALSE(queue.TryPush("c"));
  EXPECT_EQ(queue.TryPop(), "a");
  // Popping "a" freed one of the two places, so "d" fits behind "b".
  EXPECT_TRUE(queue.TryPush("d"));
  EXPECT_EQ(queue.PopFor(milliseconds(0)), "b");
  EXPECT_EQ(queue.TryPop(), "d");
  EXPECT_EQ(queue.TryPop(), std::nullopt);
}

TEST(BoundedQueue, PopForEndsEmptyAtItsDeadline) {
  BoundedQueue<int> queue(1);
  EXPECT_EQ(queue.PopFor(milliseconds(20)), std::nullopt);
}

TEST(BoundedQueue, PopForTakesWhatAnotherThreadPushes) {
  BoundedQueue<int> queue(1);
  // Either thread may go first: PopFor looks for an item before it waits.
  std::thread producer([&queue] { EXPECT_TRUE(queue.TryPush(7)); });
  // The wait ends on the push; the long deadline only stops a broken queue.
  EXPECT_EQ(queue.PopFor(std::chrono::seconds(30)), 7);
  producer.join();
}

}  // namespace
}  // namespace base
