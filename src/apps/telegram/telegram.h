#pragma once
// Telegram nodes: "forward-telegram-message" (one message copied from chat to chat by a bot)
// and "receive-inline-keyboard-event" (the press of an inline-keyboard button that led here,
// as its output). A fault inside a run is "Telegram panic occurred"; no text they log, return
// or render carries a bot token.

#include <span>
#include <string>

#include "base/app.h"
#include "base/node_type.h"

namespace vireon::apps::telegram {

// The node-type rows of this family.
std::span<const base::NodeType> TelegramApps();

// "Telegram panic occurred", then the error the run recorded before, if any.
Status TelegramPanic(const base::BaseApp& base);

// The node's fields as JSON, without the credential; "" for a node of another family.
std::string TelegramNodeString(const base::IApp& app);

}  // namespace vireon::apps::telegram
