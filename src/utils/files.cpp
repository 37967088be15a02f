#include "utils/files.h"

namespace vireon::utils {

Result<std::string> GetExecutableFilePath() { return std::string("."); }

}  // namespace vireon::utils
