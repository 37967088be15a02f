#pragma once
// The inbox endpoints under "/v1/message": a page of the caller's notices, one notice in full
// (which marks it read), marking read and deleting. The unread counter is a user endpoint.

#include "controllers/base_controller.h"

namespace vireon::controllers {

struct MessageController {
  static void List(BaseController& c);
  static void Detail(BaseController& c);
  static void Read(BaseController& c);
  static void Delete(BaseController& c);
};

}  // namespace vireon::controllers
