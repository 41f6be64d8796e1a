// What the root side answers to a put-back it has done: the line "md5 " and
// the digest of the bytes it wrote. The fakes that stand in for it hand this
// back, so the tool's check of the written bytes runs against them as it runs
// against the real one. Stateless; any thread.
#pragma once

#include <string>
#include <vector>

#include "base/command_runner.h"
#include "stage/manifest.h"

namespace testing_support {

// The answer line for a put-back whose saved copy is `saved`: its digest, or
// nothing when it cannot be read (the real root side would have failed).
inline std::string PutBackAnswer(const std::string& saved) {
  base::Result<std::string> digest = stage::checksum(saved);
  return digest ? "md5 " + *digest + "\n" : "";
}

// `result` as the root side gives it for `program` `args` ("sudo", "-n", the
// root side, the verb, ...): a put-back that succeeded without scripted output
// answers with the digest of the saved copy it writes.
inline base::CommandResult AsRootSide(const std::string& program,
                                      const std::vector<std::string>& args,
                                      base::CommandResult result) {
  if (program == "sudo" && args.size() == 6 && args[2] == "put-back" && result.error.ok() &&
      result.output.empty()) {
    result.output = PutBackAnswer(args[3] + "/" + stage::StagedFileName(args[4], args[5]));
  }
  return result;
}

}  // namespace testing_support
