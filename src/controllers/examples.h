#pragma once
// The one-time import of the embedded example workflows and of a placeholder Telegram
// credential for the built-in account, done inside the process at start (the same creation
// as the import endpoint). Each example is marked in the settings rows once it is stored, so it
// is stored once per database, also when it is deleted later; one that could not be stored is
// tried again by the next import. Once every example is in, so is the whole import
// ("import_examples"), after which the endpoint refuses.

namespace vireon::models {
class WorkflowSubsystems;
}  // namespace vireon::models

namespace vireon::controllers {

// Runs in a background task of its own; needs the database. True once every example is in.
// The examples' plug-ins are registered in subsystems (as a create registers them).
bool ImportExamples(const models::WorkflowSubsystems& subsystems);
void ImportDemoTelegramCredential();

}  // namespace vireon::controllers
