// Owner scopes: a "varnis_dump" row each time a thread's owner tags gain or lose one, so the views can
// tell how long each owner held the thread.
#ifndef TARVEX_SERVICE_OWNER_SCOPES_H
#define TARVEX_SERVICE_OWNER_SCOPES_H

#include <cstdint>
#include <string>

namespace Varnis {

enum class ScopeEdge : uint8_t { ENTER, EXIT };

// Records that the calling thread's tags gained (ENTER) or lost (EXIT) `tag`, as the registry holds
// it (bytes that are not UTF-8 written as \xNN in the row's Name). Call it after the change, with the interpreter lock held, and only when the tags did change:
// the row's owner is the thread's tags as they are now. Never throws.
void RecordOwnerScope(ScopeEdge edge, const std::string& tag);

}  // namespace Varnis

#endif
