#include "global/identity.h"

namespace vireon::global {

std::string LocalIp;

void InitIdentity() {}

}  // namespace vireon::global
