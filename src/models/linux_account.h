#pragma once
// Per-user numeric operating-system ids for script nodes (setting EnableScriptUser): each
// user name gets a stable id in 1,000,000..9,999,999, recorded in "linux_user_namespace",
// cached in Redis and given the folder "space/<id>" (0700, owned by the id).

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/status.h"

namespace vireon::models {

Status RegisterLinuxAccountModels();

// MurmurHash3, x86 32-bit variant.
uint32_t MurmurHash3X86_32(std::string_view data, uint32_t seed = 0);
// A hash brought into 1,000,000..9,999,999: divided by 10 while above, raised by
// 1,000,000 while below.
uint32_t LinuxUidOfHash(uint32_t h);
// The candidate id of a text, always within 1,000,000..9,999,999.
uint32_t getValidLinuxUid(std::string_view text);
// The user's id, allocated and given its folder under work_dir on first use. A failed
// insert still answers the candidate (logged); folder and owner failures are errors.
Result<uint32_t> GetLinuxUserId(const std::string& user, const std::string& work_dir = ".");

}  // namespace vireon::models
