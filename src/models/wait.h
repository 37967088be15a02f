#pragma once
// Records that tie a waiting node instance to what resumes it: chat buttons, waits for a
// chat reply and the links from a workflow-execute node to its child execution. All live in
// the default database. Thread-safety: every function may be called from any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "utils/status.h"

namespace vireon::models {

struct InlineKeyboardAppInst {
  int64_t Id = 0;
  int64_t WorkflowId = -1;
  std::string WorkflowUser;
  std::string ExecutionUid;
  std::string NodeId;
  int64_t Index = 0;
  std::string Status = "todo";
  std::string BtnName;
  std::string BtnType;
  std::string BtnKey;
  std::string BtnValue;
  // Where the button went (set after the send): a press counts only from that bot and chat,
  // on that message.
  std::string BotId;
  int64_t ChatId = 0;
  int64_t MessageId = 0;
  std::string CreateAt;
  std::string UpdateAt;
};

struct WaitForReplyAppInst {
  int64_t Id = 0;
  std::string ExecutionUid;
  std::string NodeId;
  int64_t Index = 0;
  std::string CredHash;
  std::string Receiver;
  std::string Reply;
  std::string CreateAt;
  std::string UpdateAt;
  std::string WorkflowUser;  // the run's owner, whose store holds the waiting node
  int64_t LoopIndex = 0;     // the waiting turn of a node that loops
};

struct SubExecution {
  int64_t Id = 0;
  int64_t PWorkflowId = 0;
  std::string PUid;
  std::string PName;
  int64_t PIndex = 0;
  int64_t PLoopIndex = 0;
  std::string PNodeId;
  int64_t CWorkflowId = 0;
  std::string CUid;
  std::string CStatus = "todo";
  std::string CreateAt;
  std::string UpdateAt;
};

// 0 when the insert failed.
int64_t AddInlineKeyboardAppInst(const InlineKeyboardAppInst& record);
Result<InlineKeyboardAppInst> GetInlineKeyboardAppInst(int64_t id);
// Closes the buttons of one message in one transaction: this one "done", the others
// "cancel". Only an open row can be closed, so of two presses exactly one wins; the other
// gets an error.
Status SetInlineKeyboardAppInstDone(int64_t id);
// Undoes that close (the press could not be carried through): the rows of the message open
// again.
Status ReopenInlineKeyboardAppInst(int64_t id);
// Records the message the buttons went with.
Status SetInlineKeyboardMessage(const std::vector<int64_t>& ids, const std::string& bot_id,
                                int64_t chat_id, int64_t message_id);

inline constexpr std::string_view kPreviousReplyNotFinished = "previous reply task is not finished";
Result<int64_t> AddWaitForReplyAppInst(const WaitForReplyAppInst& record);
// The open wait of a bot and receiver; Status::NotFound when there is none.
Result<WaitForReplyAppInst> GetWaitForReplyAppInst(const std::string& cred_hash,
                                                   const std::string& receiver);
// Takes the wait for its reply: true for the one caller that removed the row, false when it
// was gone already.
Result<bool> ClaimWaitForReplyAppInst(int64_t id);
// Closes the wait of a node instance (the reply was delivered, or it ended or was cancelled);
// the next turn of a looping node keeps its own.
Status CloseWaitForReplyAppInst(const std::string& execution_uid, const std::string& node_id,
                                int64_t index, int64_t loop_index);

Result<int64_t> AddSubExecution(const SubExecution& record);
Result<SubExecution> GetSubExecution(int64_t p_workflow_id, const std::string& p_uid,
                                     int64_t p_index, int64_t p_loop_index,
                                     const std::string& p_node_id);
Result<SubExecution> GetSubExecutionByCUid(const std::string& c_uid);
Status UpdateSubExecution(int64_t id, const std::string& status);

Status RegisterWaitModels();

}  // namespace vireon::models
