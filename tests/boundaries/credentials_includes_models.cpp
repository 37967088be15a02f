// Must not compile: credentials does not depend on models (see the boundary tests in tests/CMakeLists.txt).
#include "models/credential.h"
