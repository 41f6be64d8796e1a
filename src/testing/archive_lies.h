// Hostile archives for tests: rewrites what an archive says about an entry,
// leaving its data and CRC as they are.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>

#include "testing/scratch_dir.h"

namespace testing_support {

// Makes the local and the central header of entry `name` in `archive` declare
// `size` uncompressed bytes. Fails the test when the entry is not found.
inline void DeclareEntrySize(const std::string& archive, const std::string& name, uint32_t size) {
  std::string data = ReadFile(archive);
  auto u16 = [&data](size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(data[at])) |
           static_cast<size_t>(static_cast<unsigned char>(data[at + 1])) << 8;
  };
  int patched = 0;
  // Local header: name length at 26, name at 30, size at 22. Central: 28, 46, 24.
  for (const auto& [sig, len_at, name_at, size_at] :
       {std::tuple<std::string, size_t, size_t, size_t>{std::string("PK\3\4", 4), 26, 30, 22},
        std::tuple<std::string, size_t, size_t, size_t>{std::string("PK\1\2", 4), 28, 46, 24}}) {
    for (size_t at = data.find(sig); at != std::string::npos; at = data.find(sig, at + 1)) {
      if (at + name_at + name.size() > data.size() || u16(at + len_at) != name.size() ||
          data.compare(at + name_at, name.size(), name) != 0) {
        continue;
      }
      for (size_t i = 0; i < 4; ++i) {
        data[at + size_at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
      }
      ++patched;
    }
  }
  ASSERT_EQ(patched, 2) << "entry " << name << " not found in " << archive;
  ASSERT_TRUE(WriteFile(archive, data));
}

}  // namespace testing_support
