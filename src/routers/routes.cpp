/*
 * Ties each web address of the server to the controller function that answers it. The whole file
 * is one constant table, built on first use and handed out by reference; nothing is registered or
 * called here, so a row takes effect only through the code that reads the table. A row gives the
 * group, the path inside the group, the method and the handler. The /v1 in the headings appears in
 * no row, so leave it out of new ones too. A new controller needs its include above as well as its
 * rows.
 */
#include "routers/routes.h"

#include "controllers/analytics_controller.h"
#include "controllers/api_controller.h"
#include "controllers/auth_controller.h"
#include "controllers/chatbot_controller.h"
#include "controllers/credential_controller.h"
#include "controllers/rag_controller.h"
#include "controllers/env_variable_controller.h"
#include "controllers/file_controller.h"
#include "controllers/snippet_controller.h"
#include "controllers/daemon_controller.h"
#include "controllers/approval_controller.h"
#include "controllers/email_approval_controller.h"
#include "controllers/execution_controller.h"
#include "controllers/form_controller.h"
#include "controllers/message_controller.h"
#include "controllers/system_controller.h"
#include "controllers/user_controller.h"
#include "controllers/variable_controller.h"
#include "controllers/webhook_controller.h"
#include "controllers/workflow_controller.h"
#include "controllers/workflow_template_controller.h"
#include "controllers/weixin_work_controller.h"
#include "controllers/wx_official_account_controller.h"

namespace vireon::routers {

// Gives every caller the same table. The using lines only shorten names inside this function; the
// file, snippet, auth and workflow template controllers do without one and are written with their
// namespace in the rows. Handlers are named without an object, so a function added here must be
// callable without a controller instance. The group does not decide the controller: /workflow also
// holds rows answered by AnalyticsController, and /webhook holds three answered by
// EmailApprovalController, so search by path and not by class when looking for what answers an
// address.
const std::vector<controllers::Route>& RouteTable() {
  using controllers::AnalyticsController;
  using controllers::ApiController;
  using controllers::ChatBotController;
  using controllers::CredentialController;
  using controllers::EnvVariableController;
  using controllers::DaemonController;
  using controllers::ApprovalController;
  using controllers::EmailApprovalController;
  using controllers::FormController;
  using controllers::ExecutionController;
  using controllers::LocalVariableController;
  using controllers::MessageController;
  using controllers::RagController;
  using controllers::SystemController;
  using controllers::UserController;
  using controllers::WebHookController;
  using controllers::WorkflowController;
  using controllers::WeiXinOfficialAccountController;
  using controllers::WeiXinWorkController;
  // Built once, on the first call, which C++ keeps to a single thread while others wait. A path
  // served by two methods has a row for each, except /auth/github/callback, which lists "get,post"
  // in one. The six /job rows name the same handlers as /execution, so a change to one group
  // usually belongs in both. /chatbot/list is a get, while the other /list rows are post. Remarks
  // about sign-in are comments only: no row carries a value for it. Some rows, such as
  // /env_variable and /system, stand below the snippet heading and not their own.
  static const std::vector<controllers::Route> routes = {
      // /v1/workflow
      {"/workflow", "/api_list", "post", WorkflowController::APIList},
      {"/workflow", "/appinst_cost_info", "post", AnalyticsController::AppInstCostInfo},
      {"/workflow", "/appinst_status_info", "post", AnalyticsController::AppInstStatusInfo},
      {"/workflow", "/api_module_list", "post", WorkflowController::APIModuleList},
      {"/workflow", "/create", "post", WorkflowController::Create},
      {"/workflow", "/cron_list", "post", WorkflowController::CronList},
      {"/workflow", "/daemon_list", "post", WorkflowController::DaemonList},
      {"/workflow", "/daily_exec_count", "post", AnalyticsController::DailyExecCount},
      {"/workflow", "/daily_total_exec_count", "post", AnalyticsController::DailyTotalExecCount},
      {"/workflow", "/debug_go_plugin", "post", WorkflowController::DebugGoPlugin},
      {"/workflow", "/delete", "post", WorkflowController::Delete},
      {"/workflow", "/enabled", "post", WorkflowController::Enable},
      {"/workflow", "/engines", "get", WorkflowController::Engines},
      {"/workflow", "/get", "post", WorkflowController::Get},
      {"/workflow", "/import_examples", "post", WorkflowController::ImportExamples},
      {"/workflow", "/list", "post", WorkflowController::List},
      {"/workflow", "/modify", "post", WorkflowController::Modify},
      {"/workflow", "/publish", "post", WorkflowController::Publish},
      {"/workflow", "/run", "post", WorkflowController::Run},
      {"/workflow", "/running_appinst_count", "post", AnalyticsController::RunningAppInstCount},
      {"/workflow", "/socket_list", "post", WorkflowController::SocketList},
      {"/workflow", "/statistic/:id", "get", WorkflowController::Statistic},
      {"/workflow", "/test", "post", WorkflowController::Test},
      {"/workflow", "/total_list", "post", AnalyticsController::TotalList},
      {"/workflow", "/variable_list", "post", WorkflowController::VariableList},
      // /v1/api: the published endpoints, open to any caller
      {"/api", "/:user/:module/:function", "get", ApiController::Get},
      {"/api", "/:user/:module/:function", "post", ApiController::Post},
      {"/api", "/geo_country_count", "post", ApiController::GeoCountryCount},
      // /v1/daemon
      {"/daemon", "/start", "post", DaemonController::Start},
      {"/daemon", "/stop", "post", DaemonController::Stop},
      // /v1/execution, /v1/job, /v1/user, /v1/local_variable, /v1/message
      {"/execution", "/get", "post", ExecutionController::Get},
      {"/execution", "/info", "post", ExecutionController::Info},
      {"/execution", "/list", "post", ExecutionController::List},
      {"/execution", "/pause", "post", ExecutionController::Pause},
      {"/execution", "/resume", "post", ExecutionController::Resume},
      {"/execution", "/stop", "post", ExecutionController::Stop},
      {"/job", "/get", "post", ExecutionController::Get},
      {"/job", "/info", "post", ExecutionController::Info},
      {"/job", "/list", "post", ExecutionController::List},
      {"/job", "/pause", "post", ExecutionController::Pause},
      {"/job", "/resume", "post", ExecutionController::Resume},
      {"/job", "/stop", "post", ExecutionController::Stop},
      {"/user", "/create_account", "post", UserController::CreateAccount},
      {"/user", "/delete", "post", UserController::Delete},
      {"/user", "/enabled", "post", UserController::Enabled},
      {"/user", "/info", "post", UserController::Info},
      {"/user", "/list", "post", UserController::List},
      {"/user", "/login", "post", UserController::Login},
      {"/user", "/logout", "post", UserController::Logout},
      {"/user", "/modify_password", "post", UserController::ModifyPassword},
      {"/user", "/modify_user_password", "post", UserController::ModifyUserPassword},
      {"/user", "/new_message", "get", UserController::NewMessage},
      {"/user", "/search", "post", UserController::Search},
      {"/user", "/version", "get", UserController::Version},
      // uploads (open to anyone), downloads and previews; the settings pages
      {"/user", "/upload", "post", UserController::Upload},
      {"/user", "/download/:id", "get", UserController::Download},
      {"/user", "/preview/:id", "get", UserController::Preview},
      {"/user", "/get_log_config", "post", UserController::GetLogConfig},
      {"/user", "/set_log_config", "post", UserController::SetLogConfig},
      {"/user", "/get_va_config", "post", UserController::GetVAConfig},
      {"/user", "/set_va_config", "post", UserController::SetVAConfig},
      {"/user", "/get_keyboard_rpa_config", "post", UserController::GetKeyboardRPAConfig},
      {"/user", "/set_keyboard_rpa_config", "post", UserController::SetKeyboardRPAConfig},
      // /v1/credential, /v1/env_variable, /v1/system
      {"/credential", "/create", "post", CredentialController::Create},
      {"/credential", "/delete", "post", CredentialController::Delete},
      {"/credential", "/get", "post", CredentialController::Get},
      {"/credential", "/list", "post", CredentialController::List},
      {"/credential", "/modify", "post", CredentialController::Modify},
      {"/credential", "/modify_default", "post", CredentialController::ModifyDefault},
      // /v1/chatbot: the user's chatbots and their figures
      {"/chatbot", "/tags", "post", ChatBotController::Tags},
      {"/chatbot", "/telegram", "post", ChatBotController::Telegram},
      {"/chatbot", "/weixin-kefu", "post", ChatBotController::WeixinKefu},
      {"/chatbot", "/delete", "post", ChatBotController::Delete},
      {"/chatbot", "/enabled", "post", ChatBotController::Enabled},
      {"/chatbot", "/list", "get", ChatBotController::List},
      {"/chatbot", "/daily_new_users", "post", ChatBotController::DailyNewUsers},
      {"/chatbot", "/daily_active_users", "post", ChatBotController::DailyActiveUsers},
      {"/chatbot", "/daily_received_msg", "post", ChatBotController::DailyReceivedMsg},
      {"/chatbot", "/bot_user_overview", "post", ChatBotController::BotUserOverview},
      // /v1/rag
      {"/rag", "/model_list", "post", RagController::ModelList},
      {"/rag", "/knowledge_list", "post", RagController::KnowledgeList},
      {"/rag", "/add_knowledge", "post", RagController::AddKnowledge},
      {"/rag", "/update_knowledge", "post", RagController::UpdateKnowledge},
      {"/rag", "/knowledge/:id", "get", RagController::GetKnowledge},
      {"/rag", "/delete_knowledge", "post", RagController::DeleteKnowledge},
      // /v1/file: the signed-in user's file space
      {"/file", "/list", "post", controllers::FileController::List},
      {"/file", "/detail", "post", controllers::FileController::Detail},
      {"/file", "/mkdir", "post", controllers::FileController::Mkdir},
      {"/file", "/update", "post", controllers::FileController::Update},
      {"/file", "/delete", "post", controllers::FileController::Delete},
      // /v1/snippet: the signed-in user's code snippets
      {"/snippet", "/get/:id", "get", controllers::SnippetController::Get},
      {"/snippet", "/code", "post", controllers::SnippetController::Code},
      {"/snippet", "/edit", "post", controllers::SnippetController::Edit},
      {"/snippet", "/list", "post", controllers::SnippetController::List},
      {"/snippet", "/delete", "post", controllers::SnippetController::Delete},
      {"/snippet", "/debug", "post", controllers::SnippetController::Debug},
      {"/env_variable", "/create", "post", EnvVariableController::Create},
      {"/env_variable", "/delete", "post", EnvVariableController::Delete},
      {"/env_variable", "/list", "post", EnvVariableController::List},
      {"/env_variable", "/modify", "post", EnvVariableController::Modify},
      {"/system", "/check_version", "get", SystemController::CheckVersion},
      {"/system", "/node", "get", SystemController::Node},
      {"/system", "/upgrade", "get", SystemController::Upgrade},
      {"/local_variable", "/create", "post", LocalVariableController::Create},
      {"/local_variable", "/delete", "post", LocalVariableController::Delete},
      {"/local_variable", "/list", "post", LocalVariableController::List},
      {"/message", "/delete", "post", MessageController::Delete},
      {"/message", "/detail/:id", "get", MessageController::Detail},
      {"/message", "/list", "post", MessageController::List},
      {"/message", "/read", "post", MessageController::Read},
      // /v1/webhook: outside systems, no sign-in
      {"/webhook", "/async-api/:token", "post", WebHookController::AsyncApiPost},
      {"/webhook", "/callback/:callback_id", "post", WebHookController::CallbackPost},
      {"/webhook", "/sync-api/:token", "post", WebHookController::SyncApiPost},
      {"/webhook", "/telegram/:token", "post", WebHookController::Telegram},
      {"/webhook", "/email_approval_info/:approvalId", "get", EmailApprovalController::Info},
      {"/webhook", "/email_approval/:data", "get", EmailApprovalController::Confirm},
      {"/webhook", "/email_approval/:data", "post", EmailApprovalController::Record},
      // /v1/wx_official_account: the Official Account's callback, no sign-in
      {"/wx_official_account", "/callback/:appId", "get", WeiXinOfficialAccountController::CallbackGet},
      {"/wx_official_account", "/callback/:appId", "post", WeiXinOfficialAccountController::Callback},
      // /v1/weixin_work: WeChat Work's customer-service announcements, no sign-in
      {"/weixin_work", "/callback/:corpId/:agentID", "get", WeiXinWorkController::CallbackGet},
      {"/weixin_work", "/callback/:corpId/:agentID", "post", WeiXinWorkController::Callback},
      // /v1/approval, /v1/form
      {"/approval", "/list", "post", ApprovalController::List},
      {"/approval", "/get/:id", "get", ApprovalController::Get},
      {"/approval", "/submit", "post", ApprovalController::Submit},
      {"/form", "/add", "post", FormController::Add},
      {"/form", "/update", "post", FormController::Update},
      {"/form", "/get", "post", FormController::Get},
      {"/form", "/inst", "post", FormController::Inst},
      {"/form", "/submit", "post", FormController::Submit},
      {"/form", "/list", "post", FormController::List},
      // /v1/auth/github and /v1/workflow_template: sign-in with GitHub, the template catalogue
      {"/auth/github", "/login", "get", controllers::AuthController::GithubLogin},
      {"/auth/github", "/login/enabled", "get", controllers::AuthController::GithubEnabled},
      {"/auth/github", "/callback", "get,post", controllers::AuthController::GithubCallback},
      {"/workflow_template", "/list", "post", controllers::WorkflowTemplateController::List},
      {"/workflow_template", "/detail", "post", controllers::WorkflowTemplateController::Detail},
      {"/workflow_template", "/clone", "post", controllers::WorkflowTemplateController::Clone},
  };
  // The reference stays good until static objects are destroyed at exit, so callers may keep it,
  // or pointers to its rows, without copying. It is const: routes cannot be added at run time,
  // only in the list above. The vector keeps the rows in the order written and does not look for
  // duplicates, so a second row with the same group, path and method would be handed on like any
  // other; search the list before adding one.
  return routes;
}

}  // namespace vireon::routers
