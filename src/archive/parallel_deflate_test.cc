#include "archive/parallel_deflate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "testing/scratch_dir.h"

namespace archive {
namespace {

using testing_support::ScratchDir;
using testing_support::WriteFile;

constexpr size_t kBlock = DeflatePipeline::kBlockSize;

// Lines as a hub's services log them: repeated keys, counters, time stamps.
std::string LogLines(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s;
  for (unsigned i = 0; s.size() < size; ++i) {
    s += "2026-12-15T10:" + std::to_string(10 + gen() % 50) + ":" + std::to_string(10 + gen() % 50) +
         " level=info svc=larkbell counter=" + std::to_string(i) + " value=" +
         std::to_string(gen() % 100000) + "\n";
  }
  s.resize(size);
  return s;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// `n` bytes (a multiple of 256) holding every byte value equally often, in
// an order that `seed` shuffles.
std::string EvenRecord(size_t n, unsigned seed) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(i % 256);
  std::mt19937 gen(seed);
  std::shuffle(s.begin(), s.end(), gen);
  return s;
}

std::string Inflate(const std::string& raw) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u);  // Nothing after the final block.
  inflateEnd(&z);
  return out;
}

// zlib in one go, raw, at the archive's level: what a single block must equal.
std::string OneShot(const std::string& data, int level) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

struct Packed {
  std::vector<std::string> streams;
  std::vector<uint32_t> crcs;
};

// Packs the files with `workers`, reading in small, uneven pieces as libzip may.
Packed Pack(const std::vector<std::string>& paths, unsigned workers) {
  DeflatePipeline pipeline(workers);
  for (const std::string& p : paths) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    off_t size = ::lseek(fd, 0, SEEK_END);
    pipeline.Add(fd, static_cast<uint64_t>(size), p);
  }
  pipeline.Start();
  Packed packed;
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string out;
    char buf[7001];
    for (;;) {
      base::Result<size_t> n = pipeline.Read(i, buf, sizeof buf);
      if (!n) {
        ADD_FAILURE() << n.error().message();
        break;
      }
      if (*n == 0) break;
      out.append(buf, *n);
    }
    EXPECT_EQ(pipeline.CompressedSize(i), out.size());
    packed.streams.push_back(out);
    packed.crcs.push_back(pipeline.Crc(i));
  }
  return packed;
}

TEST(DeflatePipeline, StreamsAreTheSameForAnyNumberOfWorkers) {
  ScratchDir dir;
  struct File {
    const char* name;
    std::string content;
  } files[] = {
      {"log", LogLines(4 * kBlock + 12345, 1)},
      {"empty", ""},
      {"random", RandomBytes(2 * kBlock + 7, 2)},
      {"exact", LogLines(2 * kBlock, 3)},  // Ends on a block boundary.
      {"small", "key=value\n"},
  };
  std::vector<std::string> paths;
  for (const File& f : files) {
    paths.push_back(dir / f.name);
    ASSERT_TRUE(WriteFile(paths.back(), f.content));
  }
  Packed one = Pack(paths, 1);
  ASSERT_EQ(one.streams.size(), std::size(files));
  for (size_t i = 0; i < std::size(files); ++i) {
    SCOPED_TRACE(files[i].name);
    EXPECT_EQ(Inflate(one.streams[i]), files[i].content);
    EXPECT_EQ(one.crcs[i], crc32(0L, reinterpret_cast<const Bytef*>(files[i].content.data()),
                                 static_cast<uInt>(files[i].content.size())));
  }
  // Log lines pack well even across block borders.
  EXPECT_LT(one.streams[0].size() * 5, files[0].content.size());
  for (unsigned workers : {2u, 3u, 8u}) {
    SCOPED_TRACE(workers);
    Packed many = Pack(paths, workers);
    EXPECT_EQ(many.streams, one.streams);
    EXPECT_EQ(many.crcs, one.crcs);
  }
}

TEST(DeflatePipeline, OneBlockIsPlainDeflateAtLevelSix) {
  ScratchDir dir;
  const std::string text = LogLines(kBlock - 100, 4);
  ASSERT_TRUE(WriteFile(dir / "one", text));
  Packed packed = Pack({dir / "one"}, 2);
  ASSERT_EQ(packed.streams.size(), 1u);
  EXPECT_EQ(packed.streams[0], OneShot(text, 6));
  EXPECT_NE(packed.streams[0], OneShot(text, 9));
}

TEST(DeflatePipeline, ReadingAheadSkipsEarlierEntries) {
  ScratchDir dir;
  const std::string first = LogLines(3 * kBlock, 5);
  const std::string second = LogLines(kBlock / 2, 6);
  ASSERT_TRUE(WriteFile(dir / "first", first));
  ASSERT_TRUE(WriteFile(dir / "second", second));
  DeflatePipeline pipeline(2);
  pipeline.Add(::open((dir / "first").c_str(), O_RDONLY), first.size(), "first");
  pipeline.Add(::open((dir / "second").c_str(), O_RDONLY), second.size(), "second");
  pipeline.Start();
  std::string out(1 << 20, '\0');
  base::Result<size_t> n = pipeline.Read(1, out.data(), out.size());
  ASSERT_TRUE(n) << n.error().message();
  out.resize(*n);
  EXPECT_EQ(Inflate(out), second);
}

// MD5 of `data` as md5sum prints it, through zlib-free OpenSSL.
std::string Md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    hex += b;
  }
  return hex;
}

// A file that is shorter than added (it shrank between the size and the
// reads) ends its entry where the reads found its end: a whole stream of what
// was read, whose size, CRC and MD5 are those bytes', also at a block's edge.
TEST(DeflatePipeline, AFileThatShrankEndsItsEntryWhereTheReadsEnded) {
  const struct {
    const char* name;
    size_t actual;
  } cases[] = {{"inside a block", kBlock + 10}, {"at a block's edge", 2 * kBlock}, {"empty", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string content = LogLines(c.actual, 7);
    const std::string after = LogLines(kBlock / 3, 8);
    ASSERT_TRUE(WriteFile(dir / "shrunk", content));
    ASSERT_TRUE(WriteFile(dir / "after", after));
    DeflatePipeline pipeline(2);
    pipeline.Add(::open((dir / "shrunk").c_str(), O_RDONLY), 3 * kBlock, "shrunk", true);
    pipeline.Add(::open((dir / "after").c_str(), O_RDONLY), after.size(), "after", true);
    pipeline.Start();
    for (size_t entry = 0; entry < 2; ++entry) {
      const std::string& want = entry == 0 ? content : after;
      std::string stream;
      std::string buf(5000, '\0');
      for (;;) {
        base::Result<size_t> n = pipeline.Read(entry, buf.data(), buf.size());
        ASSERT_TRUE(n) << n.error().message();
        if (*n == 0) break;
        stream.append(buf.data(), *n);
      }
      EXPECT_EQ(Inflate(stream), want);
      EXPECT_EQ(pipeline.Size(entry), want.size());
      EXPECT_EQ(pipeline.Crc(entry),
                crc32(0L, reinterpret_cast<const Bytef*>(want.data()), static_cast<uInt>(want.size())));
      EXPECT_EQ(pipeline.Md5(entry), Md5Hex(want));
    }
    EXPECT_TRUE(pipeline.FirstError().ok());
  }
}

// One read feeds the stream and the digest: a file that grows and then
// shrinks while its blocks are read still gives a stream and an MD5 of the
// same bytes, packed as long as it was when added, or less.
TEST(DeflatePipeline, TheDigestIsOfTheBytesPacked) {
  ScratchDir dir;
  const std::string content = RandomBytes(4 * kBlock + 77, 9);
  const std::string path = dir / "live";
  ASSERT_TRUE(WriteFile(path, content));
  DeflatePipeline pipeline(3);
  pipeline.Add(::open(path.c_str(), O_RDONLY), content.size(), "live", true);
  std::string expected;
  pipeline.SetAfterBlockRead([&](size_t, uint64_t read) {
    if (read == kBlock) {
      // Grows, and the bytes already read change: neither reaches the entry.
      ASSERT_TRUE(WriteFile(path, std::string(kBlock, 'x') + content.substr(kBlock) + "more"));
    } else if (read == 2 * kBlock) {
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(3 * kBlock - 5)), 0);
    }
  });
  expected = content.substr(0, 3 * kBlock - 5);
  pipeline.Start();
  std::string stream;
  std::string buf(1 << 16, '\0');
  for (;;) {
    base::Result<size_t> n = pipeline.Read(0, buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    stream.append(buf.data(), *n);
  }
  EXPECT_EQ(Inflate(stream), expected);
  EXPECT_EQ(pipeline.Size(0), expected.size());
  EXPECT_EQ(pipeline.Md5(0), Md5Hex(expected));
}

// One Deflate block of a stream: the compressed bytes it took and the bytes
// it gave, found with zlib's own inflate stopping at every block's end.
struct BlockShape {
  size_t in = 0;
  size_t out = 0;
};

std::vector<BlockShape> Blocks(const std::string& raw, size_t size) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out(size + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  std::vector<BlockShape> blocks;
  int rc = Z_OK;
  while (rc == Z_OK) {
    const uInt in_before = z.avail_in;
    const uInt out_before = z.avail_out;
    rc = inflate(&z, Z_BLOCK);
    // Empty stored blocks (the byte alignment of a sync flush) give nothing.
    if (out_before != z.avail_out) {
      blocks.push_back({in_before - z.avail_in, out_before - z.avail_out});
    } else if (!blocks.empty()) {
      blocks.back().in += in_before - z.avail_in;
    }
    if (rc == Z_OK && in_before == z.avail_in && out_before == z.avail_out) break;
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return blocks;
}

// Random bytes are stored, not searched: zlib's level 6 would give them as
// blocks of at most 16 KiB of input (its symbol buffer), a stored block of
// level 0 holds up to 64 KiB. Text and log lines around them are deflated
// as before, and even bytes that repeat are not stored.
TEST(DeflatePipeline, BlocksThatWouldNotShrinkAreStored) {
  const std::string random = RandomBytes(3 * kBlock + 999, 11);
  // Every byte value equally often: as even as bytes can be, and yet it repeats.
  const std::string record = EvenRecord(4096, 12);
  std::string repeated;
  while (repeated.size() < 2 * kBlock) repeated += record;
  // Switches between random and text at block borders and inside a block.
  const std::string mixed = LogLines(kBlock, 13) + RandomBytes(kBlock, 14) +
                            LogLines(kBlock / 2, 15) + RandomBytes(kBlock + kBlock / 2, 16) +
                            LogLines(kBlock - 7, 17);
  const struct {
    const char* name;
    const std::string& content;
    size_t stored;     // Input bytes stored in blocks of more than 16 KiB, about.
    size_t most;       // The stream's size at most.
  } cases[] = {
      // The short last block is deflated: too short to tell.
      {"random", random, 3 * kBlock, random.size() + random.size() / 1000},
      {"random record repeated", repeated, 0, repeated.size() / 10},
      // The third block, half log lines and half random, is deflated as a
      // whole: it is not even enough. So are the text blocks.
      {"mixed", mixed, 2 * kBlock, 3 * kBlock},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "f";
    ASSERT_TRUE(WriteFile(path, c.content));
    Packed one = Pack({path}, 1);
    ASSERT_EQ(one.streams.size(), 1u);
    const std::string& stream = one.streams[0];
    EXPECT_EQ(Inflate(stream), c.content);
    EXPECT_EQ(one.crcs[0], crc32(0L, reinterpret_cast<const Bytef*>(c.content.data()),
                                 static_cast<uInt>(c.content.size())));
    EXPECT_LE(stream.size(), c.most);
    // Level 0 ends each block with a short stored block of its last bytes,
    // and level 6 may store a stretch of a block it deflates.
    size_t stored = 0;
    for (const BlockShape& b : Blocks(stream, c.content.size())) {
      if (b.out > 16 * 1024 && b.in >= b.out && b.in <= b.out + 10) stored += b.out;
    }
    EXPECT_GE(stored + 64, c.stored);
    EXPECT_LE(stored, c.stored + (c.stored > 0 ? kBlock / 2 : 0));
    Packed many = Pack({path}, 3);
    EXPECT_EQ(many.streams, one.streams);
  }
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Files added by path are opened when their first block's turn comes and
// closed after their last: one at a time, however many entries.
TEST(DeflatePipeline, FilesAddedByPathAreOpenOnlyForTheirTurn) {
  ScratchDir dir;
  std::vector<std::string> contents;
  DeflatePipeline pipeline(3);
  for (unsigned i = 0; i < 40; ++i) {
    contents.push_back(LogLines(i % 4 == 0 ? kBlock + 100 * i : 300 * i, i));
    ASSERT_TRUE(WriteFile(dir / std::to_string(i), contents.back()));
    pipeline.AddPath(dir / std::to_string(i), contents.back().size(), true);
  }
  const size_t before = OpenDescriptors();
  size_t most = 0;
  pipeline.SetAfterBlockRead([&](size_t, uint64_t) { most = std::max(most, OpenDescriptors()); });
  pipeline.Start();
  for (size_t i = 0; i < contents.size(); ++i) {
    SCOPED_TRACE(i);
    std::string stream;
    std::string buf(1 << 16, '\0');
    for (;;) {
      base::Result<size_t> n = pipeline.Read(i, buf.data(), buf.size());
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      stream.append(buf.data(), *n);
    }
    EXPECT_EQ(Inflate(stream), contents[i]);
    EXPECT_EQ(pipeline.Md5(i), Md5Hex(contents[i]));
    EXPECT_FALSE(pipeline.Vanished(i));
  }
  // The directory listing itself holds one descriptor while it counts.
  EXPECT_LE(most, before + 2);
  EXPECT_GE(most, before + 1);
  EXPECT_EQ(OpenDescriptors(), before);
}

// What is at the path when the turn comes decides: nothing there leaves an
// empty entry marked vanished; a pipe fails the entry without blocking.
TEST(DeflatePipeline, WhatThePathHoldsAtItsTurnDecides) {
  ScratchDir dir;
  const std::string kept = LogLines(5000, 3);
  ASSERT_TRUE(WriteFile(dir / "gone", "listed, then removed"));
  ASSERT_TRUE(WriteFile(dir / "kept", kept));
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  DeflatePipeline pipeline(2);
  pipeline.AddPath(dir / "gone", 20, true);
  pipeline.AddPath(dir / "kept", kept.size(), true);
  pipeline.AddPath(dir / "pipe", 10, true);
  ASSERT_EQ(::unlink((dir / "gone").c_str()), 0);
  pipeline.Start();
  std::string buf(1 << 16, '\0');
  std::string stream;
  for (;;) {
    base::Result<size_t> n = pipeline.Read(0, buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    stream.append(buf.data(), *n);
  }
  EXPECT_EQ(Inflate(stream), "");
  EXPECT_TRUE(pipeline.Vanished(0));
  EXPECT_EQ(pipeline.Size(0), 0u);
  EXPECT_EQ(pipeline.Md5(0), "");
  stream.clear();
  for (;;) {
    base::Result<size_t> n = pipeline.Read(1, buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    stream.append(buf.data(), *n);
  }
  EXPECT_EQ(Inflate(stream), kept);
  EXPECT_FALSE(pipeline.Vanished(1));
  base::Result<size_t> n = pipeline.Read(2, buf.data(), buf.size());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "read " + (dir / "pipe") + ": not a regular file");
  EXPECT_FALSE(pipeline.Vanished(2));
}

TEST(DeflatePipeline, StopsCleanlyWhenTheReaderGivesUp) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFile(dir / "big", RandomBytes(20 * kBlock, 8)));
  DeflatePipeline pipeline(3);
  pipeline.Add(::open((dir / "big").c_str(), O_RDONLY), 20 * kBlock, "big");
  pipeline.Start();
  char buf[100];
  base::Result<size_t> n = pipeline.Read(0, buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, sizeof buf);
  // The destructor must not wait for blocks nobody will read.
}

}  // namespace
}  // namespace archive
