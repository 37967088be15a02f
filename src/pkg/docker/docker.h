#pragma once
// One script run in a fresh container of the Docker Engine, through its HTTP API on the Unix
// socket or TCP address that DOCKER_HOST names (unix:///var/run/docker.sock without it), the
// API version agreed with the engine first. Each user's network is made once per process and
// engine, on a subnet of its own carved from the given range; an image the engine lacks is
// pulled once; the container is always stopped and removed.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace vireon::docker {

struct Mount {
  std::string source;  // on the engine's host
  std::string target;  // in the container; mounted read-only
};

struct ContainerSpec {
  std::string name;
  std::string network;
  std::string subnet_range;  // "a.b.c.d/n": the user networks' /24s are carved from it
  std::string image;
  std::vector<std::string> cmd;
  std::vector<Mount> mounts;
  double cpus = 0.3;
  int64_t memory = int64_t{64} << 20;  // also the memory-plus-swap limit
};

struct ContainerEnd {
  int64_t exit_code = 0;
  std::string out;  // the container's standard output, frames removed
  std::string err;  // its standard error
};

// Errors: the engine's message, or "context canceled" (the stop) and "context deadline
// exceeded" (the deadline) while the container ran.
Result<ContainerEnd> RunContainer(const ContainerSpec& spec, std::stop_token stop,
                                  std::chrono::steady_clock::time_point deadline);

// The /24 of a range for a user and attempt ("9.128.11.10/16", "alice", 0 -> "9.128.x.0/24");
// a range of /24 or narrower is answered whole (its network address).
Result<std::string> UserSubnet(std::string_view range, std::string_view user, uint32_t attempt);

}  // namespace vireon::docker
