// A build without the network backends (the Windows test build): every open of a
// network kind answers that this helper does not do such connections.
#include "remote/backend.h"

namespace tavik {

Result<std::unique_ptr<backend>> openFTP(const ContextPtr&, const connectConfig& cfg) {
  return fail(opError("generic", "The helper does not do \"" + cfg.Kind + "\" connections."));
}

Result<std::unique_ptr<backend>> openSFTP(const ContextPtr&, const connectConfig& cfg) {
  return fail(opError("generic", "The helper does not do \"" + cfg.Kind + "\" connections."));
}

}  // namespace tavik
