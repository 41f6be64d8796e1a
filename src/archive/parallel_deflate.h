// Deflate for the backup archive on every core. The files of one archive are
// cut into fixed blocks; worker threads compress the blocks ahead of the
// archive writer, which takes each file's raw Deflate stream in order. A block
// is compressed on its own with the 32 KiB of the same file before it as the
// dictionary and ends byte-aligned, so the blocks of a file join into one valid
// stream, and the bytes depend only on the data: any number of workers gives
// the same archive. A block that would not shrink (its bytes are as even as
// random data's and a quick trial finds no repeats) is written as stored
// blocks instead of being searched for matches, in the same stream, so
// incompressible data costs little more than a copy. At most a fixed number
// of blocks is in flight, whatever the
// data's size. The writer side (Read, Crc, CompressedSize, Size, Md5) belongs
// to one thread; Add and Start come before it.
//
// Every byte of a file is read once, block after block in file order (the
// workers take turns for the reads and compress in parallel), and that one
// read feeds the Deflate stream, the CRC, the dictionary of the next block and,
// when asked, the file's MD5. So an entry and its digest always describe the
// same bytes, also for a file that changes while it is read: one that grows is
// packed as far as it was long when added, one that shrinks ends where its
// reads found the end.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/file_io.h"

namespace archive {

// The Deflate level of every archive entry: the usual one of zip tools, which
// packs about three times faster than 9 for a few per cent more bytes.
inline constexpr int kDeflateLevel = 6;

// Workers never exceed this, whatever the machine reports: a hub has 2 to 4
// cores, and each worker holds about 0.6 MiB.
inline constexpr unsigned kMaxDeflateWorkers = 8;

// One worker per CPU the process may use (its affinity and CPU quota, see
// base::UsableCpus), at least 1 and at most kMaxDeflateWorkers: workers beyond
// those CPUs only take turns on them, each with its own buffers.
unsigned DefaultDeflateWorkers();

class DeflatePipeline {
 public:
  // openat(2)'s AT_FDCWD, without its header here.
  static constexpr int kWorkingDirectory = -100;

  // Bytes of input per block; the last block of a file may be shorter.
  static constexpr size_t kBlockSize = 256 * 1024;

  // A relative path given to AddPath is opened in the folder `folder` (an
  // open descriptor that must outlive the pipeline; AT_FDCWD: the working
  // directory), so a caller need not change the process's directory.
  explicit DeflatePipeline(unsigned workers = DefaultDeflateWorkers(),
                           int folder = kWorkingDirectory);
  DeflatePipeline(const DeflatePipeline&) = delete;
  DeflatePipeline& operator=(const DeflatePipeline&) = delete;
  // Stops the workers and closes every file added.
  ~DeflatePipeline();

  // Called before an entry's first byte is read, once every entry before it
  // has been read to its end (their Md5 is known then); an error fails the
  // entry. Runs on a worker thread, between the reads of other blocks.
  using BeforeRead = std::function<base::Error(const DeflatePipeline&)>;

  // Takes over `fd`, a regular file of at most `size` bytes named `name` in
  // errors, and returns its entry number (0, 1, ... in the order added). With
  // `digest`, the MD5 of the bytes packed is taken as they are read. The
  // descriptor is closed once its last block has been read.
  size_t Add(int fd, uint64_t size, std::string name, bool digest = false,
             BeforeRead before_read = nullptr);
  // The same for the file at `path` (also its name in errors), which is
  // opened only when its first block's turn to be read comes and closed after
  // its last: however many entries, one file is open at a time. What is there
  // then must be a regular file; a file that is gone leaves its entry empty
  // (see Vanished), any other failure to open it is the entry's read error.
  size_t AddPath(std::string path, uint64_t size, bool digest = false,
                 BeforeRead before_read = nullptr);
  // Makes room for `entries` entries at once, so that many small files do not
  // grow the table by copies. Before Start.
  void Reserve(size_t entries);
  // Starts the workers. No Add after it.
  void Start();

  // Up to `len` bytes of entry's Deflate stream; 0 at its end. Entries are read
  // in the order added; skipping ahead drops the rest of the entries before.
  [[nodiscard]] base::Result<size_t> Read(size_t entry, char* buf, size_t len);
  // CRC-32 and compressed size of an entry that has been read to its end.
  uint32_t Crc(size_t entry) const;
  uint64_t CompressedSize(size_t entry) const;
  // The bytes of an entry that has been read to its end: its size when added,
  // or less when the file shrank while it was read.
  uint64_t Size(size_t entry) const;
  // The name (or path) an entry was added with.
  const std::string& Name(size_t entry) const { return entries_[entry].name; }
  // The MD5 (32 lowercase hex digits) of an entry added with `digest`, once
  // its last block has been read: by the reader after Read gave 0 for it, or
  // by a later entry's BeforeRead. Empty otherwise.
  std::string Md5(size_t entry) const;
  // Whether the file of an entry added by path was gone when its turn to be
  // read came, once its stream has been read to its end or a later entry's
  // BeforeRead runs. Its stream is empty then.
  bool Vanished(size_t entry) const;
  // The first read failure of a worker, if any.
  base::Error FirstError() const;

  // Test seam: called after each block's read with the entry and the bytes of
  // it read so far, under the read turn (no other block is read meanwhile).
  void SetAfterBlockRead(std::function<void(size_t entry, uint64_t read)> hook) {
    after_block_read_ = std::move(hook);
  }

 private:
  struct Md5State;
  // What an entry keeps for all of the packing is small; its descriptor and
  // digest state live only from its first read turn to its last.
  struct Entry {
    uint64_t size;
    std::string name;
    size_t first_job;
    size_t jobs;
    // Only an entry with a hook pays for one (the manifest, among thousands).
    std::unique_ptr<BeforeRead> before_read{};
    bool digest_wanted = false;
    bool open_at_turn = false;  // Opened by name (AddPath) in its first turn.
    // Read side, under read_mu_: the file while its blocks are read, its
    // running digest, the bytes read so far, whether a read found the file's
    // end before `size`, and whether it was gone.
    base::UniqueFd fd{};
    std::unique_ptr<Md5State> md5{};
    uint64_t read = 0;
    bool ended = false;
    bool vanished = false;
    // The MD5 once the last block has been read; raw, as tens of thousands
    // of entries keep it until the manifest is written.
    std::array<unsigned char, 16> digest{};
    bool has_digest = false;
    // Writer side.
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t packed = 0;
  };
  struct Slot {
    bool done = false;
    std::string out;
    uint32_t crc = 0;
    size_t in_len = 0;
    base::Error error;
  };
  // One block as its turn to read gave it: where it lies in `in` and whether
  // it ends its entry's stream. `skip`: the file ended in an earlier block.
  struct Block {
    size_t dict = 0;
    size_t len = 0;
    bool last = false;
    bool skip = false;
  };

  size_t AddEntry(uint64_t size, std::string name, bool digest, BeforeRead before_read);
  base::Error StartEntry(Entry& e);
  void Work();
  base::Error ReadBlock(size_t job, std::string& in, Block& block);
  void Compress(size_t job, void* stream, std::string& in, const Block& block, Slot& result);
  size_t EntryOf(size_t job) const;

  const unsigned workers_;
  const int folder_;
  std::vector<Entry> entries_;
  size_t total_jobs_ = 0;
  std::vector<std::thread> threads_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;   // Guarded by mu_; job j lives in slot j % size.
  size_t next_job_ = 0;       // Guarded by mu_: the next job a worker takes.
  size_t consumed_ = 0;       // Guarded by mu_: jobs the reader is done with.
  bool stop_ = false;         // Guarded by mu_.
  base::Error first_error_;         // Guarded by mu_.

  // The read turns: job `read_turn_` reads next; `tail_` holds the last bytes
  // read of the current entry, the next block's dictionary.
  std::mutex read_mu_;
  std::condition_variable read_turn_changed_;
  size_t read_turn_ = 0;  // Guarded by read_mu_.
  std::string tail_;      // Guarded by read_mu_.
  std::function<void(size_t, uint64_t)> after_block_read_;

  // Reader side, touched by the reading thread only.
  size_t read_job_ = 0;
  size_t read_offset_ = 0;
};

}  // namespace archive
