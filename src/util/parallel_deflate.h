// Deflate for the backup archive on every core. The files of one archive are
// cut into fixed blocks; worker threads compress the blocks ahead of the
// archive writer, which takes each file's raw Deflate stream in order. A block
// is compressed on its own with the 32 KiB of the same file before it as the
// dictionary and ends byte-aligned, so the blocks of a file join into one valid
// stream, and the bytes depend only on the data: any number of workers gives
// the same archive. At most a fixed number of blocks is in flight, whatever the
// data's size. The writer side (Read, Crc, CompressedSize) belongs to one
// thread; Add and Start come before it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace util {

// The Deflate level of every archive entry: the usual one of zip tools, which
// packs about three times faster than 9 for a few per cent more bytes.
inline constexpr int kDeflateLevel = 6;

// Workers never exceed this, whatever the machine reports: a hub has 2 to 4
// cores, and each worker holds about 0.6 MiB.
inline constexpr unsigned kMaxDeflateWorkers = 8;

// One worker per core, at least 1 and at most kMaxDeflateWorkers.
unsigned DefaultDeflateWorkers();

class DeflatePipeline {
 public:
  // Bytes of input per block; the last block of a file may be shorter.
  static constexpr size_t kBlockSize = 256 * 1024;

  explicit DeflatePipeline(unsigned workers = DefaultDeflateWorkers());
  DeflatePipeline(const DeflatePipeline&) = delete;
  DeflatePipeline& operator=(const DeflatePipeline&) = delete;
  // Stops the workers and closes every file added.
  ~DeflatePipeline();

  // Takes over `fd`, a regular file of `size` bytes named `name` in errors, and
  // returns its entry number (0, 1, ... in the order added).
  size_t Add(int fd, uint64_t size, std::string name);
  // Starts the workers. No Add after it.
  void Start();

  // Up to `len` bytes of entry's Deflate stream; 0 at its end. Entries are read
  // in the order added; skipping ahead drops the rest of the entries before.
  [[nodiscard]] Result<size_t> Read(size_t entry, char* buf, size_t len);
  // CRC-32 and compressed size of an entry that has been read to its end.
  uint32_t Crc(size_t entry) const;
  uint64_t CompressedSize(size_t entry) const;
  // The first read failure of a worker, if any.
  Error FirstError() const;

 private:
  struct Entry {
    int fd;
    uint64_t size;
    std::string name;
    size_t first_job;
    size_t jobs;
    uint32_t crc = 0;
    uint64_t compressed = 0;
  };
  struct Slot {
    bool done = false;
    std::string out;
    uint32_t crc = 0;
    size_t in_len = 0;
    Error error;
  };

  void Work();
  void Compress(size_t job, void* stream, std::string& in, Slot& result);
  size_t EntryOf(size_t job) const;

  const unsigned workers_;
  std::vector<Entry> entries_;
  size_t total_jobs_ = 0;
  std::vector<std::thread> threads_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;   // Guarded by mu_; job j lives in slot j % size.
  size_t next_job_ = 0;       // Guarded by mu_: the next job a worker takes.
  size_t consumed_ = 0;       // Guarded by mu_: jobs the reader is done with.
  bool stop_ = false;         // Guarded by mu_.
  Error first_error_;         // Guarded by mu_.

  // Reader side, touched by the reading thread only.
  size_t read_job_ = 0;
  size_t read_offset_ = 0;
};

}  // namespace util
