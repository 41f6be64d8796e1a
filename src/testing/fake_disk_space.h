// Free space as a test sets it: every path below a given prefix lies on that
// prefix's file system, with the free bytes the test chose. Paths under no
// prefix are an error, so a test names every file system its run touches.
// A sync only records the path: nothing reaches the disk.
// Single-threaded use.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "stage/free_space.h"

namespace testing_support {

class FakeDiskSpace final : public base::DiskSpace {
 public:
  // Paths starting with `prefix` lie on one file system with `free` bytes.
  void Mount(const std::string& prefix, uint64_t free) { free_[prefix] = free; }
  // From the query numbered `query` (the first is 0) on, every file system has
  // `free` bytes: space that something else took while the run went on.
  void FreeFromQuery(int query, uint64_t free) {
    later_query_ = query;
    later_free_ = free;
  }

  base::Result<base::FilesystemSpace> Query(const std::string& path) const override {
    const int query = queries_++;
    // The longest prefix wins, as a nested mount would.
    const std::string* best = nullptr;
    for (const auto& [prefix, free] : free_) {
      if (path.starts_with(prefix) && (best == nullptr || prefix.size() > best->size())) {
        best = &prefix;
      }
    }
    if (best == nullptr) return base::Fail("no file system for " + path);
    const uint64_t free = later_query_ >= 0 && query >= later_query_ ? later_free_ : free_.at(*best);
    return base::FilesystemSpace{std::hash<std::string>{}(*best), free};
  }

  // Every path handed to Sync, in order. `on_sync`, when set, runs at each
  // call and gives its answer, so a test sees what the disk held at that point.
  base::Error Sync(const std::string& path) const override {
    synced_.push_back(path);
    return on_sync ? on_sync(path) : base::Error();
  }
  const std::vector<std::string>& synced() const { return synced_; }
  std::function<base::Error(const std::string& path)> on_sync;

  int queries() const { return queries_; }

 private:
  std::map<std::string, uint64_t> free_;
  mutable int queries_ = 0;
  mutable std::vector<std::string> synced_;
  int later_query_ = -1;
  uint64_t later_free_ = 0;
};

}  // namespace testing_support
