#pragma once
// The one way a benchmark finds its fixtures: the fixture builder's profile, built into
// <build>/bench-fixtures/<profile> at every start (the builder is quick, and a rebuilt
// folder is never stale).
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace ka_bench {

inline std::string fixture(const std::string& profile) {
  const std::string out = std::string(KA_BENCH_FIXTURES) + "/" + profile;
  const std::string cmd =
      std::string("'") + KA_PYTHON + "' '" + KA_FIXTURE_TOOL + "' " + profile + " --out '" + out + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("fixture builder failed: " + cmd);
  return out;
}

}  // namespace ka_bench
