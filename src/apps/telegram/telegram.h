#pragma once
// Telegram nodes: "forward-telegram-message" (one message copied from chat to chat by a bot),
// "download-telegram-file-to-local" (the files of an update into a folder of the owner's
// space), "upload-local-file-to-telegram" (a file of the owner's space, or fetched for the run,
// sent and consumed) and "receive-inline-keyboard-event" (the press of an inline-keyboard button
// that led here, as its output). A fault inside a run is "Telegram panic occurred"; no text they
// log, return or render carries a bot token.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "base/app.h"
#include "base/node_type.h"

namespace vireon::apps::telegram {

// The node-type rows of this family.
std::span<const base::NodeType> TelegramApps();

// "Telegram panic occurred", then the error the run recorded before, if any.
Status TelegramPanic(const base::BaseApp& base);

// The most the upload node sends: 5 MiB.
inline constexpr int64_t kMaxUploadBytes = 5'242'880;
// The limit of a fetch of a web address by the upload node (60 s); tests shorten it.
std::chrono::milliseconds& FetchTimeoutMs();
// The limit of one file download by the download node (60 s); tests shorten it.
std::chrono::milliseconds& DownloadTimeoutMs();
// The local name of a fetched address: its last element, query-decoded ("a%20b.jpg" is
// "a b.jpg"), reduced to its last path element.
std::string FetchedFileName(const std::string& url);
// A path of the owner's space as given, relative to "space/<user>" (a leading
// "space/<user>/" dropped).
std::string OwnerRelativePath(const std::string& user, std::string path);

// The node's fields as JSON, without the credential; "" for a node of another family.
std::string TelegramNodeString(const base::IApp& app);

}  // namespace vireon::apps::telegram
