#include "entry.h"

namespace tavik {

int runMain(int, char**) { return 0; }

}  // namespace tavik
