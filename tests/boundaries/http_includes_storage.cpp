// Must not compile: http does not depend on storage (see the boundary tests in tests/CMakeLists.txt).
#include "storage/database.h"
