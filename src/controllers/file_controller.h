#pragma once
// The file browser's endpoints under "/v1/file": the signed-in user's file space only
// (models/file_space.h). File work runs deferred, so no server thread waits on the disk.

#include "controllers/base_controller.h"

namespace vireon::controllers {

struct FileController {
  static void List(BaseController& c);
  static void Detail(BaseController& c);
  static void Mkdir(BaseController& c);
  static void Update(BaseController& c);
  static void Delete(BaseController& c);
};

}  // namespace vireon::controllers
