/*
 * Asks an agent program for its version by running it under a time limit, and encodes the result
 * of a configuration check as JSON for the page.
 */
#include "desktop/agentprogram/agentprogram.h"

#include "base/gojson.h"
#include "base/process.h"

namespace veltrix::agentprogram {

Result<std::string> QueryVersion(const std::string& path, std::chrono::milliseconds limit) {
  process::Options opts;
  opts.argv = {path, "--version"};
  // A session of its own, so at the limit everything it started goes too.
  opts.new_session = true;
  auto run = process::Run(std::move(opts), limit);
  if (!run) return Fail(run.error());
  // Tested before the exit status, so a run cut off at the limit is reported as kTimeout and not
  // as a failed exit.
  if (run->timed_out) {
    return Fail(path + " --version: no answer within " + std::to_string(limit.count()) + " ms", ErrorKind::kTimeout);
  }
  if (!run->status.Success()) return Fail(run->status.String());
  return std::move(run->out);
}

std::string VerifyResult::ToJSON() const {
  gojson::Writer w;
  w.BeginObject()
      .Field("success", Success)
      .Field("activeBaseURL", ActiveBaseURL)
      .Field("activeAPIKey", ActiveAPIKey)
      .Field("source", Source)
      .Key("warnings")
      .Strings(Warnings)
      .EndObject();
  return w.Take();
}

}  // namespace veltrix::agentprogram
