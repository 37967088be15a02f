#pragma once
// "ssh-client": a shell script run on a remote host over SSH with an "ssh" credential's user
// and password, or without a credential on the server itself by sh (through the script
// nodes' runner, and their sandbox when EnableScriptUser or EnableDocker is on).

#include <chrono>
#include <span>
#include <string>

#include "base/app.h"
#include "base/node_type.h"

namespace vireon::apps::ssh {

std::span<const base::NodeType> SshApps();

// The node's record as JSON without the credential's password ("" for another node).
std::string SshClientString(const base::IApp& app);

// The limit of a script run on the server itself (60 s); tests set their own. Zero restores it.
void SetLocalScriptLimit(std::chrono::milliseconds limit);

}  // namespace vireon::apps::ssh
