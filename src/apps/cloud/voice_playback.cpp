// "voice-playback": a text to be spoken, with an optional "voice-secret" credential; its run
// succeeds without an output.
#include <optional>

#include "apps/cloud/cloud.h"
#include "base/app_params.h"
#include "models/credential.h"

namespace vireon::apps::cloud {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

// Takes the finished text instead of the parameters, so reading and resolving them is left to
// NewVoicePlayback.
class VoicePlayback : public IApp {
 public:
  VoicePlayback(BaseApp base, std::optional<credentials::VoiceSecret> cred, std::string content)
      : IApp(std::move(base)), Cred(std::move(cred)), Content(std::move(content)) {}

  // A null output with an ok status, whatever the text or the credential.
  RunResult Run() override { return {true, Json(), {}}; }

  // Empty when no credential was chosen, which is a valid state for this node.
  std::optional<credentials::VoiceSecret> Cred;
  std::string Content;
};

// The credential is optional but not ignored: ids of 0 and below skip the lookup, while an id
// above 0 has to resolve.
Result<std::unique_ptr<IApp>> NewVoicePlayback(const AppData* data, BaseApp base) {
  if (!data) return base::NilAppData();
  const Json& params = base::ResolvedParams(*data);
  std::optional<credentials::VoiceSecret> cred;
  // Only a chosen credential (above 0) is read: the editor sends -1 for none.
  if (double id = base::ParamNumber(params, "cred"); id > 0) {
    auto found = models::NodeCredential<credentials::VoiceSecret>(
        base.User, base::ParamInt(params, "cred"), "voice-secret", models::MissingCredentialInApp(data->name));
    // A chosen credential that cannot be read stops the construction instead of leaving Cred
    // empty.
    if (!found.ok()) return found.status();
    cred = std::move(*found);
  }
  return std::unique_ptr<IApp>(
      std::make_unique<VoicePlayback>(std::move(base), std::move(cred), base::PlainValue(base::ParamValue(params, "content"))));
}

}  // namespace

// The span points at static rows and stays valid after the return.
std::span<const base::NodeType> VoicePlaybackNodes() {
  static constexpr base::NodeType kRows[] = {
      {.template_ = "voice-playback", .construct = &NewVoicePlayback, .sample = {R"({"cred":-1,"content":"hello"})"}},
  };
  return kRows;
}

}  // namespace vireon::apps::cloud
