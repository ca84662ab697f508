#include "platform/mounts.h"

namespace kesto::platform {

// Windows shows no kernel objects as files on its volumes.
PseudoFileSystems PseudoFileSystems::Find() { return PseudoFileSystems(); }

bool PseudoFileSystems::Contains(const std::string&, const FileInfo&) const { return false; }

}  // namespace kesto::platform
