#pragma once
// Nodes of outside cloud services: "upload-file-to-dropbox" (files of the owner's space, or
// files stored for the run, into a Dropbox folder), "ars-create-async-recognition-task" (a
// speech-recognition job of the provider's ASR service) and "voice-playback" (a spoken text
// that the run passes through).

#include <span>
#include <string>

#include "base/app.h"
#include "base/node_type.h"

namespace vireon::apps::cloud {

// The node-type rows of this family.
std::span<const base::NodeType> CloudApps();

std::span<const base::NodeType> DropboxNodes();
std::span<const base::NodeType> AsrNodes();
std::span<const base::NodeType> VoicePlaybackNodes();

// The record of a Dropbox or speech node as JSON, without its token or secret key ("" for
// another node).
std::string DropboxString(const base::IApp& app);
std::string AsrString(const base::IApp& app);

// A JSON text with every character outside ASCII written as \uXXXX (surrogate pairs above
// U+FFFF): header values such as "Dropbox-API-Arg" carry it.
std::string AsciiJson(const base::Json& value);

}  // namespace vireon::apps::cloud
