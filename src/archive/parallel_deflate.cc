#include "archive/parallel_deflate.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "base/cpu_budget.h"
#include "stage/manifest.h"

namespace archive {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// An entry's running MD5, fed by the read turns.
struct DeflatePipeline::Md5State {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx;
  bool ok = false;
};

namespace {

// What a block may look back at: Deflate's whole window.
constexpr size_t kDictionary = 32 * 1024;
// Raw Deflate (no zlib header: the archive holds the bare stream), full window,
// zlib's usual memory level.
constexpr int kWindowBits = -15;
constexpr int kMemLevel = 8;

// A worker's compressor. Its level changes from block to block (a trial, a
// stored block, the archive's level); deflateParams right after deflateReset,
// before any input, only sets the level and flushes nothing.
struct Stream {
  z_stream z{};
  bool ready = false;
  std::string trial;  // The output of a block's trial.
  Stream() { ready = deflateInit2(&z, kDeflateLevel, Z_DEFLATED, kWindowBits, kMemLevel,
                                  Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Stream() {
    if (ready) deflateEnd(&z);
  }
};

// Below this a block is deflated whatever it holds: short blocks cost little,
// and their byte counts say too little about the data.
constexpr size_t kSmallestTestedBlock = 16 * 1024;
// Bits per byte from which Huffman coding alone saves at most 0.25%: data this
// even (random, encrypted, already compressed) is where a level 6 search for
// matches spends a third of its time for nothing.
constexpr double kStoredEntropy = 7.98;
// Even bytes can still repeat (a random record written again): a fast trial on
// a piece of the block must not gain this much for the block to be stored.
constexpr size_t kTrialBytes = 16 * 1024;
constexpr double kTrialGain = 0.97;

// The order-0 entropy of the bytes, in bits per byte. Four tables of counts
// keep consecutive equal bytes from waiting on one another's increments.
double ByteEntropy(const unsigned char* p, size_t len) {
  uint32_t counts[4][256] = {};
  size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    ++counts[0][p[i]];
    ++counts[1][p[i + 1]];
    ++counts[2][p[i + 2]];
    ++counts[3][p[i + 3]];
  }
  for (; i < len; ++i) ++counts[0][p[i]];
  double sum = 0;
  for (int b = 0; b < 256; ++b) {
    const double c = counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b];
    if (c > 0) sum += c * std::log2(c);
  }
  const double n = static_cast<double>(len);
  return std::log2(n) - sum / n;
}

// Whether deflate would not shrink the block, so that storing it loses nothing
// worth the search: its bytes are even, and a level 1 trial on its middle
// finds no repeats. Leaves the stream to be reset.
bool WouldNotShrink(Stream& stream, const unsigned char* data, size_t len) {
  if (len < kSmallestTestedBlock || ByteEntropy(data, len) < kStoredEntropy) return false;
  z_stream* z = &stream.z;
  deflateReset(z);
  if (deflateParams(z, 1, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  const size_t sample = std::min(kTrialBytes, len);
  stream.trial.resize(deflateBound(z, static_cast<uLong>(sample)) + 16);
  z->next_in = const_cast<Bytef*>(data + (len - sample) / 2);
  z->avail_in = static_cast<uInt>(sample);
  z->next_out = reinterpret_cast<Bytef*>(stream.trial.data());
  z->avail_out = static_cast<uInt>(stream.trial.size());
  if (deflate(z, Z_SYNC_FLUSH) != Z_OK || z->avail_in != 0) return false;
  const size_t out = stream.trial.size() - z->avail_out;
  return static_cast<double>(out) >= kTrialGain * static_cast<double>(sample);
}

}  // namespace

unsigned DefaultDeflateWorkers() {
  return std::clamp(base::UsableCpus(), 1u, kMaxDeflateWorkers);
}

DeflatePipeline::DeflatePipeline(unsigned workers, int folder)
    : workers_(std::clamp(workers, 1u, kMaxDeflateWorkers)), folder_(folder) {
  static_assert(kWorkingDirectory == AT_FDCWD);
}

DeflatePipeline::~DeflatePipeline() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
}

size_t DeflatePipeline::Add(int fd, uint64_t size, std::string name, bool digest,
                            BeforeRead before_read) {
  const size_t entry = AddEntry(size, std::move(name), digest, std::move(before_read));
  entries_[entry].fd = base::UniqueFd(fd);
  return entry;
}

size_t DeflatePipeline::AddPath(std::string path, uint64_t size, bool digest,
                                BeforeRead before_read) {
  const size_t entry = AddEntry(size, std::move(path), digest, std::move(before_read));
  entries_[entry].open_at_turn = true;
  return entry;
}

size_t DeflatePipeline::AddEntry(uint64_t size, std::string name, bool digest,
                                 BeforeRead before_read) {
  // An empty file still has a stream: one empty final block.
  size_t jobs = size == 0 ? 1 : static_cast<size_t>((size + kBlockSize - 1) / kBlockSize);
  entries_.push_back(Entry{.size = size,
                           .name = std::move(name),
                           .first_job = total_jobs_,
                           .jobs = jobs,
                           .before_read = before_read ? std::make_unique<BeforeRead>(
                                                            std::move(before_read))
                                                      : nullptr,
                           .digest_wanted = digest});
  total_jobs_ += jobs;
  return entries_.size() - 1;
}

void DeflatePipeline::Start() {
  // Two blocks per worker keep every worker busy while the writer copies one out.
  slots_.resize(2 * workers_ + 2);
  for (unsigned i = 0; i < workers_; ++i) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // Fewer threads only slow the packing down; none at all is handled below.
      break;
    }
  }
  if (threads_.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    first_error_ = base::Error::New("deflate: no worker thread could be started");
  }
}

size_t DeflatePipeline::EntryOf(size_t job) const {
  auto it = std::upper_bound(entries_.begin(), entries_.end(), job,
                             [](size_t j, const Entry& e) { return j < e.first_job; });
  return static_cast<size_t>(it - entries_.begin()) - 1;
}

void DeflatePipeline::Work() {
  Stream stream;
  std::string in(kDictionary + kBlockSize, '\0');
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] {
      return stop_ || next_job_ >= total_jobs_ || next_job_ < consumed_ + slots_.size();
    });
    if (stop_ || next_job_ >= total_jobs_) return;
    const size_t job = next_job_++;
    lock.unlock();
    Slot result;
    Block block;
    result.error = ReadBlock(job, in, block);
    if (result.error.ok() && !block.skip) {
      if (stream.ready) {
        Compress(job, &stream, in, block, result);
      } else {
        result.error = base::Error::New("deflate " + entries_[EntryOf(job)].name + ": out of memory");
      }
    }
    lock.lock();
    if (!result.error.ok() && first_error_.ok()) first_error_ = result.error;
    result.done = true;
    slots_[job % slots_.size()] = std::move(result);
    changed_.notify_all();
  }
}

// Opens an entry's file and starts its digest, in the entry's first read
// turn. A file added by path that is gone by then was removed after it was
// listed: its entry stays empty and Vanished says so.
base::Error DeflatePipeline::StartEntry(Entry& e) {
  if (e.open_at_turn) {
    e.fd = base::UniqueFd(::openat(folder_, e.name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!e.fd.valid()) {
      const int err = errno;
      e.ended = true;
      if (err == ENOENT) {
        e.vanished = true;
        return base::Error();
      }
      return base::PosixError("open " + e.name, err);
    }
    // Whatever took the name since it was listed must still be a file: a
    // pipe or a device would block the reads or never end.
    struct stat st;
    if (::fstat(e.fd.get(), &st) != 0) {
      e.ended = true;
      return base::PosixError("stat " + e.name, errno);
    }
    if (!S_ISREG(st.st_mode)) {
      e.ended = true;
      return base::Error::New("read " + e.name + ": not a regular file");
    }
  }
  if (e.digest_wanted) {
    e.md5 = std::make_unique<Md5State>();
    e.md5->ctx.reset(EVP_MD_CTX_new());
    e.md5->ok = e.md5->ctx != nullptr && EVP_DigestInit_ex(e.md5->ctx.get(), EVP_md5(), nullptr) == 1;
    if (!e.md5->ok) {
      e.ended = true;
      return base::Error::New("md5 " + e.name + ": digest failed");
    }
  }
  return base::Error();
}

base::Error DeflatePipeline::ReadBlock(size_t job, std::string& in, Block& block) {
  std::unique_lock<std::mutex> lock(read_mu_);
  // Job numbers are taken in order and every taker reads, so the turn comes.
  read_turn_changed_.wait(lock, [&] { return read_turn_ == job; });
  const size_t index = EntryOf(job);
  Entry& e = entries_[index];
  base::Error error;
  if (job == e.first_job) {
    tail_.clear();
    if (e.before_read) error = (*e.before_read)(*this);
    if (!error.ok()) e.ended = true;
    if (error.ok()) error = StartEntry(e);
  }
  if (e.vanished && job == e.first_job) {
    // Still a whole stream, as for an empty file: one empty final block.
    block.last = true;
  } else if (e.ended) {
    block.skip = true;
  } else {
    const uint64_t offset = e.read;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlockSize, e.size - offset));
    block.dict = tail_.size();
    std::memcpy(in.data(), tail_.data(), block.dict);
    char* buf = in.data() + block.dict;
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(e.fd.get(), buf + got, want - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = base::PosixError("read " + e.name, errno);
        e.ended = true;
        break;
      }
      if (n == 0) break;  // The file shrank: its entry ends here.
      got += static_cast<size_t>(n);
    }
    if (error.ok()) {
      block.len = got;
      e.read += got;
      if (got < want) e.ended = true;
      block.last = e.ended || e.read >= e.size;
      if (e.md5 != nullptr && e.md5->ok) {
        e.md5->ok = EVP_DigestUpdate(e.md5->ctx.get(), buf, got) == 1;
        if (block.last) {
          unsigned char digest[EVP_MAX_MD_SIZE];
          unsigned int len = 0;
          if (e.md5->ok && EVP_DigestFinal_ex(e.md5->ctx.get(), digest, &len) == 1 &&
              len == e.digest.size()) {
            std::memcpy(e.digest.data(), digest, len);
            e.has_digest = true;
          }
        }
      }
      if (e.md5 != nullptr && !e.md5->ok) error = base::Error::New("md5 " + e.name + ": digest failed");
      const size_t keep = std::min(kDictionary, block.dict + got);
      tail_.assign(buf + got - keep, keep);
      if (after_block_read_) after_block_read_(index, e.read);
    }
  }
  // Done with the file: one open file at a time, however many entries.
  if (e.ended || e.read >= e.size) {
    e.fd = base::UniqueFd();
    e.md5.reset();
  }
  ++read_turn_;
  lock.unlock();
  read_turn_changed_.notify_all();
  return error;
}

void DeflatePipeline::Compress(size_t job, void* raw_stream, std::string& in, const Block& block,
                               Slot& result) {
  Stream& stream = *static_cast<Stream*>(raw_stream);
  z_stream* z = &stream.z;
  const Entry& e = entries_[EntryOf(job)];
  const size_t dict = block.dict;
  const size_t len = block.len;
  const bool last = block.last;
  // A block that would not shrink goes out as stored blocks of the same
  // stream. It needs no dictionary, and the next block takes its dictionary
  // from the bytes read whatever this block became, so the choice depends on
  // the block's bytes alone, as the rest of the stream does.
  const bool store =
      WouldNotShrink(stream, reinterpret_cast<const unsigned char*>(in.data() + dict), len);
  deflateReset(z);
  if (deflateParams(z, store ? Z_NO_COMPRESSION : kDeflateLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    result.error = base::Error::New("deflate " + e.name + ": cannot set the level");
    return;
  }
  if (dict > 0 && !store) {
    deflateSetDictionary(z, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(dict));
  }
  // Enough for any input, with room for the empty stored block of a sync flush.
  result.out.resize(deflateBound(z, static_cast<uLong>(len)) + 16);
  z->next_in = reinterpret_cast<Bytef*>(in.data() + dict);
  z->avail_in = static_cast<uInt>(len);
  z->next_out = reinterpret_cast<Bytef*>(result.out.data());
  z->avail_out = static_cast<uInt>(result.out.size());
  // A block that is not the file's last ends byte-aligned and not final, so the
  // next block's bits follow it directly.
  int rc = deflate(z, last ? Z_FINISH : Z_SYNC_FLUSH);
  if ((last && rc != Z_STREAM_END) || (!last && rc != Z_OK) || z->avail_in != 0) {
    result.error = base::Error::New("deflate " + e.name + ": " + (z->msg ? z->msg : "stream error"));
    return;
  }
  result.out.resize(result.out.size() - z->avail_out);
  result.crc = static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(in.data() + dict), static_cast<uInt>(len)));
  result.in_len = len;
}

base::Result<size_t> DeflatePipeline::Read(size_t entry, char* buf, size_t len) {
  if (entry >= entries_.size()) return base::Fail("deflate: no entry " + std::to_string(entry));
  Entry& e = entries_[entry];
  const size_t end = e.first_job + e.jobs;
  size_t total = 0;
  while (read_job_ < end && (total < len || read_job_ < e.first_job)) {
    Slot* slot = nullptr;
    {
      std::unique_lock<std::mutex> lock(mu_);
      slot = &slots_[read_job_ % slots_.size()];
      changed_.wait(lock, [&] { return slot->done || stop_ || threads_.empty(); });
      if (!slot->done) return std::unexpected(first_error_);
      if (!slot->error.ok()) return std::unexpected(slot->error);
    }
    // The slot stays this reader's until it is released below.
    const bool skipping = read_job_ < e.first_job;
    if (!skipping) {
      size_t n = std::min(len - total, slot->out.size() - read_offset_);
      std::copy_n(slot->out.data() + read_offset_, n, buf + total);
      total += n;
      read_offset_ += n;
      if (read_offset_ < slot->out.size()) continue;
      e.crc = static_cast<uint32_t>(crc32_combine(e.crc, slot->crc, static_cast<z_off_t>(slot->in_len)));
      e.compressed += slot->out.size();
      e.packed += slot->in_len;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      *slot = Slot();
      ++consumed_;
    }
    changed_.notify_all();
    ++read_job_;
    read_offset_ = 0;
  }
  return total;
}

uint32_t DeflatePipeline::Crc(size_t entry) const { return entries_[entry].crc; }

uint64_t DeflatePipeline::CompressedSize(size_t entry) const { return entries_[entry].compressed; }

uint64_t DeflatePipeline::Size(size_t entry) const { return entries_[entry].packed; }

// No lock: the digest is written in the entry's last read turn, which comes
// before its last slot is done (seen by the reader under mu_) and before any
// later entry's turn (seen by BeforeRead under read_mu_, already held there).
std::string DeflatePipeline::Md5(size_t entry) const {
  const Entry& e = entries_[entry];
  return e.has_digest ? stage::HexDigest(e.digest.data(), static_cast<unsigned int>(e.digest.size()))
                      : std::string();
}

void DeflatePipeline::Reserve(size_t entries) { entries_.reserve(entries); }

// No lock, as for Md5: set in the entry's first read turn.
bool DeflatePipeline::Vanished(size_t entry) const { return entries_[entry].vanished; }

base::Error DeflatePipeline::FirstError() const {
  std::lock_guard<std::mutex> lock(mu_);
  return first_error_;
}

}  // namespace archive
