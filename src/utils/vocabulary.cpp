/*
 * Holds the display names of the templates and the list of those that count as start templates,
 * with lookups over both. The two tables are independent: a name in StartAppList is not checked
 * against TemplateMap, so a new start template needs an entry in each. Node and credential
 * templates share one map, so IsKnownTemplate also answers true for a credential name such as
 * "smtp".
 */
#include "utils/vocabulary.h"

#include <algorithm>

namespace vireon::utils {

// std::less<> lets find take a string_view without building a std::string. Keys must be unique:
// with a repeated key the map keeps one entry and drops the other without an error. The table is a
// dynamically initialised global, so code that runs during another source file's static
// initialisation may find it not yet built.
const std::map<std::string, std::string, std::less<>> TemplateMap = {
    // node templates
    {"crontab", "Cron 定时器"},
    {"form-trigger", "Form 触发器"},
    {"form-task", "Form 任务"},
    {"socket", "Socket 监听"},
    {"weixin-official-account-trigger", "微信公众号触发器"},
    {"rss-trigger", "RSS触发器"},
    {"voice-assistant", "语音助手触发器"},
    {"voice-playback", "语音播放"},
    {"keyboard-output", "键盘输出"},
    // The pairing of these two display names is deliberate: the editor shows them so.
    {"async-api", "同步API触发器"},
    {"sync-api", "异步API触发器"},
    {"telegram-bot-trigger", "Telegram机器人触发器"},
    {"weixin-kefu-trigger", "微信客服触发器"},
    {"redis-trigger", "Redis触发器"},
    {"error-trigger", "Error触发器"},
    {"start-trigger", "Start触发器"},
    {"email-trigger", "Email触发器"},
    {"rpa-cmd-trigger", "RPA 命令触发器"},
    {"cli-executor", "执行命令行"},
    {"workflow-execute", "工作流执行"},
    {"condition", "条件判断"},
    {"filter", "过滤器"},
    {"mail-sender", "发送邮件"},
    {"mysql", "MySql数据库操作"},
    {"database", "数据库操作"},
    {"api-request", "API 请求"},
    {"lua-function", "lua脚本执行"},
    {"shell-script", "执行shell脚本"},
    {"de-duplicate", "过滤重复项"},
    {"html-extract", "网站内容提取"},
    {"php-script", "php脚本执行"},
    {"python-script", "python脚本执行"},
    {"script-task", "脚本执行"},
    {"multi-script-task", "多脚本执行"},
    {"for-loop", "For循环调用"},
    {"end-for-loop", "For循环结束"},
    {"create-file", "创建文件"},
    {"ssh-client", "SSH客户端"},
    {"local-variable", "设置局部变量"},
    {"send-telegram-message", "发送Telegram消息"},
    {"receive-inline-keyboard-event", "接收InlineKeyboard事件"},
    {"read-rss-feed", "Rss Feed读取"},
    {"javascript-script", "Javascript脚本执行"},
    {"download-telegram-file-to-local", "下载Telegram文件"},
    {"upload-local-file-to-telegram", "上传文件到Telegram"},
    {"webpage-screenshot", "网页截图"},
    {"do-nothing", "空操作"},
    {"forward-telegram-message", "转发Telegram消息"},
    {"upload-file-to-dropbox", "上传文件到Dropbox"},
    {"email-approval", "邮件审批"},
    {"json-to-echarts", "Json转Echarts"},
    {"continue", "进入下一轮循环"},
    {"break", "跳出循环体"},
    {"send-weixin-work-bot-message", "发送企微机器人消息"},
    {"daemon", "守护进程"},
    {"event-gateway", "事件网关"},
    {"ars-create-async-recognition-task", "语音流异步识别任务创建"},
    {"interval", "间隔时间"},
    {"stop", "停止"},
    {"IF", "IF"},
    {"aggregation-condition", "汇聚条件"},
    {"workflow-output", "设置工作流输出"},
    {"callback", "回调API"},
    {"approval", "审批"},
    {"clipboard-write", "写入剪贴板"},
    {"parallel", "并行"},
    {"throw-exception", "抛出异常"},
    {"send-weixin-kefu-message", "发送微信消息"},
    {"write-file", "写文件"},
    {"go-plugin", "Go插件"},
    {"knowledge-retrieval", "知识检索"},
    {"ollama", "Ollama开源大模型"},
    {"kimi", "Kimi AI大模型"},
    // credential templates
    {"basic-auth", "Basic Auth"},
    {"http", "HTTP"},
    {"ssh", "SSH Config"},
    {"mysql-config", "MySQL Config"},
    {"database-config", "Database Config"},
    {"smtp", "SMTP Config"},
    {"imap-server", "IMAP"},
    {"redis-auth", "Redis Config"},
    {"telegram", "Telegram AccessToken"},
    {"dropbox-access-token", "Dropbox AccessToken"},
    {"tencent-cloud-api-key", "Tencent Cloud Api Key"},
    {"voice-secret", "Voice Api Key"},
    {"weixin-work", "WeiXin Work"},
    {"weixin-work-bot", "WeiXin Work Bot"},
    {"weixin-official-account", "WeiXin Official Account"},
    {"qdrant", "Qdrant"},
    {"llm", "LLM"},
};

// The size is part of the type: an added name needs a larger number or the array does not compile,
// and a number left too large fills the tail with value-initialised entries. Membership follows
// this list and not the spelling: "daemon" is in it, "error-trigger" is not.
const std::array<AppTemplateType, 16> StartAppList = {
    "crontab",
    "async-api",
    "sync-api",
    "telegram-bot-trigger",
    "weixin-kefu-trigger",
    "redis-trigger",
    "email-trigger",
    "start-trigger",
    "redis-trigger",
    "rss-trigger",
    "voice-assistant",
    "daemon",
    "rpa-cmd-trigger",
    "form-trigger",
    "socket",
    "weixin-official-account-trigger",
};

bool IsKnownTemplate(std::string_view name) { return TemplateMap.find(name) != TemplateMap.end(); }

// Returns a copy. No display name in the table is empty, so "" can only mean an unknown name.
std::string TemplateDisplayName(std::string_view name) {
  auto it = TemplateMap.find(name);
  return it == TemplateMap.end() ? std::string() : it->second;
}

// A linear scan over the 16 entries; the order of the list does not affect the answer.
bool IsStartTemplate(std::string_view name) {
  return std::find(StartAppList.begin(), StartAppList.end(), name) != StartAppList.end();
}

}  // namespace vireon::utils
