#pragma once

namespace vireon::cmd {

// The chatbot hooks of the workflow endpoints and the refresh of the enabled-bot list.
void InstallChatbotServices();

}  // namespace vireon::cmd
