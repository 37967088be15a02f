#pragma once
// The customer-service reply node learns from the executor to which message it answers:
// the values of the run's "weixin-kefu-trigger" output ("" when there is none). Declared
// here, below both, so that the node's family need not link the executor.

#include <string>

namespace vireon::base {

class IWeiXinKefuReply {
 public:
  virtual ~IWeiXinKefuReply() = default;
  virtual void SetReplyTarget(const std::string& msg_id, const std::string& external_user_id,
                              const std::string& open_kf_id) = 0;
};

}  // namespace vireon::base
