/*
 * Runs zw_programmer on the Z-Wave device and cuts the chip type out of its output, with "0" as
 * the answer when none can be read.
 */
#include "hub/chip_type.h"

#include "base/env.h"
#include "hub/service_control.h"

namespace hub {
namespace {

constexpr std::string_view kLabel = "Chip type:";
// The label and the five characters after it: the type and its comma must fit.
constexpr size_t kWindow = 15;
constexpr std::string_view kBlanks = " \t\n\v\f\r";

}  // namespace

std::string ExtractChipType(std::string_view output) {
  size_t at = output.rfind(kLabel);
  if (at == std::string_view::npos || output.size() - at < kWindow) return "0";
  // "Chip type: 7, lib" gives the window "Chip type: 7, l"; the text between label and comma, "
  // 7", is trimmed to "7". A blank type yields an empty string, not "0".
  std::string_view window = output.substr(at, kWindow);
  size_t comma = window.find(',');
  if (comma == std::string_view::npos) return "0";
  std::string_view type = window.substr(kLabel.size(), comma - kLabel.size());
  size_t first = type.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "";
  size_t last = type.find_last_not_of(kBlanks);
  return std::string(type.substr(first, last - first + 1));
}

std::string QueryChipType(const base::Env& env) {
  base::CommandResult r = ExecuteCommand("zw_programmer -s " + env.paths.zwave_device + " -t", env);
  return r.output.empty() ? "0" : ExtractChipType(r.output);
}

}  // namespace hub
