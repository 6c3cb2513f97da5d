// A build without the network backends (the Windows test build): every open of a
// network kind answers that this helper does not do such connections.
#include "remote/backend.h"

namespace tavik {

result<std::unique_ptr<backend>> openFTP(const contextPtr&, const connectConfig& cfg) {
  return fail(opError("generic", "The helper does not do \"" + cfg.Kind + "\" connections."));
}

result<std::unique_ptr<backend>> openSFTP(const contextPtr&, const connectConfig& cfg) {
  return fail(opError("generic", "The helper does not do \"" + cfg.Kind + "\" connections."));
}

}  // namespace tavik
