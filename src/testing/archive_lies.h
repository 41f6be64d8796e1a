// Hostile archives for tests: rewrites what an archive says about an entry,
// leaving its data and CRC as they are.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>

#include "testing/scratch_dir.h"

namespace testing_support {

// Writes `value`, `width` bytes little-endian, at `local_at` of entry
// `name`'s local header and at `central_at` of its central one. Fails the
// test when the entry is not found.
inline void PatchEntryHeaders(const std::string& archive, const std::string& name, size_t local_at,
                              size_t central_at, uint32_t value, size_t width) {
  std::string data = ReadFile(archive);
  auto u16 = [&data](size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(data[at])) |
           static_cast<size_t>(static_cast<unsigned char>(data[at + 1])) << 8;
  };
  int patched = 0;
  // Local header: name length at 26, name at 30. Central: 28, 46.
  for (const auto& [sig, len_at, name_at, value_at] :
       {std::tuple<std::string, size_t, size_t, size_t>{std::string("PK\3\4", 4), 26, 30, local_at},
        std::tuple<std::string, size_t, size_t, size_t>{std::string("PK\1\2", 4), 28, 46,
                                                        central_at}}) {
    for (size_t at = data.find(sig); at != std::string::npos; at = data.find(sig, at + 1)) {
      if (at + name_at + name.size() > data.size() || u16(at + len_at) != name.size() ||
          data.compare(at + name_at, name.size(), name) != 0) {
        continue;
      }
      for (size_t i = 0; i < width; ++i) {
        data[at + value_at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
      }
      ++patched;
    }
  }
  ASSERT_EQ(patched, 2) << "entry " << name << " not found in " << archive;
  ASSERT_TRUE(WriteFile(archive, data));
}

// Makes the local and the central header of entry `name` in `archive` declare
// `size` uncompressed bytes.
inline void DeclareEntrySize(const std::string& archive, const std::string& name, uint32_t size) {
  PatchEntryHeaders(archive, name, 22, 24, size, 4);
}

// Makes both headers of entry `name` name compression method `method`: 0
// (stored) takes an encrypted entry out of WinZip AES (99).
inline void SetEntryMethod(const std::string& archive, const std::string& name, uint16_t method) {
  PatchEntryHeaders(archive, name, 8, 10, method, 2);
}

// Makes the WinZip AES field of both headers of entry `name` name `method`
// as the compression inside the encryption: the method the field carries is
// in no authentication code. Fails the test when the entry has no such field.
inline void SetAesInnerMethod(const std::string& archive, const std::string& name, uint16_t method) {
  std::string data = ReadFile(archive);
  auto u16 = [&data](size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(data[at])) |
           static_cast<size_t>(static_cast<unsigned char>(data[at + 1])) << 8;
  };
  int patched = 0;
  // Local header: name length at 26, extra length at 28, name at 30.
  // Central: 28, 30, 46.
  for (const auto& [sig, len_at, extra_len_at, name_at] :
       {std::tuple<std::string, size_t, size_t, size_t>{std::string("PK\3\4", 4), 26, 28, 30},
        std::tuple<std::string, size_t, size_t, size_t>{std::string("PK\1\2", 4), 28, 30, 46}}) {
    for (size_t at = data.find(sig); at != std::string::npos; at = data.find(sig, at + 1)) {
      if (at + name_at + name.size() > data.size() || u16(at + len_at) != name.size() ||
          data.compare(at + name_at, name.size(), name) != 0) {
        continue;
      }
      const size_t extra = at + name_at + name.size();
      const size_t end = std::min(extra + u16(at + extra_len_at), data.size());
      for (size_t i = extra; i + 4 <= end; i += 4 + u16(i + 2)) {
        if (u16(i) != 0x9901 || u16(i + 2) != 7 || i + 11 > end) continue;
        data[i + 9] = static_cast<char>(method & 0xff);
        data[i + 10] = static_cast<char>(method >> 8);
        ++patched;
      }
    }
  }
  ASSERT_EQ(patched, 2) << "entry " << name << " has no WinZip AES field in " << archive;
  ASSERT_TRUE(WriteFile(archive, data));
}

}  // namespace testing_support
