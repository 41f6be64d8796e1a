// The archive key file, read at the start of every run that packs or unpacks.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "archive/archive_key.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::ProcessScratch().path() + "/archive.key";
  const std::string_view content = fuzz::AsText(data, size);
  fuzz::WriteFile(path, content);
  if (::chmod(path.c_str(), 0600) != 0) fuzz::Fail("chmod");
  base::Result<archive::ArchiveKey> key = archive::ReadArchiveKey(path);
  if (!key) {
    // A content long enough to be told apart from the path never shows in the error.
    if (content.size() >= 16) {
      fuzz::Check(key.error().message().find(content) == std::string::npos,
                  "the error quotes the key file's content");
    }
    return 0;
  }
  // What libzip is handed is the whole line: no NUL cuts it short, and no
  // control character hides in it.
  const std::string_view line =
      content.ends_with('\n') ? content.substr(0, content.size() - 1) : content;
  const std::string_view password(key->password(), std::strlen(key->password()));
  fuzz::Check(password == line, "the key is not the file's one line");
  fuzz::Check(password.size() >= archive::ArchiveKey::kMinLength, "a short key is taken");
  fuzz::Check(std::none_of(password.begin(), password.end(),
                           [](char c) {
                             const auto byte = static_cast<unsigned char>(c);
                             return byte < 0x20 || byte == 0x7f;
                           }),
              "a control character is taken");
  return 0;
}
