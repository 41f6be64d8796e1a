// The ownership record app_file.info, read back from an unpacked archive.
#include <cstdint>

#include "fuzz_support.h"
#include "stage/ownership_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::Result<stage::FileInfoRecord> record = stage::DecodeFileInfo(fuzz::AsText(data, size));
  if (!record) return 0;
  // What was read is written the same way again and reads back unchanged.
  std::string text = stage::EncodeFileInfo(*record);
  base::Result<stage::FileInfoRecord> again = stage::DecodeFileInfo(text);
  fuzz::Check(again.has_value(), "an encoded record does not decode");
  fuzz::Check(*again == *record, "a record changes on its way through the encoder");
  fuzz::Check(stage::EncodeFileInfo(*again) == text, "the encoding is not stable");
  return 0;
}
