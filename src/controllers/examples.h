#pragma once
// The one-time import of the embedded example workflows and of a placeholder Telegram
// credential for the built-in account, done inside the process at start (the same creation
// as the import endpoint). Each step is marked in the settings rows, so it happens once per
// database, also when it failed or its result was deleted later; so is the whole import
// ("import_examples"), after which the endpoint refuses.

namespace vireon::controllers {

// Runs in a background task of its own; needs the database.
void ImportExamples();
void ImportDemoTelegramCredential();

}  // namespace vireon::controllers
