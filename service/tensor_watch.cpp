#include "service/watch_hook.h"

namespace Varnis {

void CheckWatchedAfterReturn(const std::string& /*caller*/) {}

}  // namespace Varnis
