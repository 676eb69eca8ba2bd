// The Linux socket-table source over a /proc tree. Tests point it at a tree of their own.
#pragma once

#include <memory>
#include <string>

#include "platform/proctable.h"

namespace nuvani::platform {

std::unique_ptr<ProcTable> linuxProcTable(std::string procRoot);

}  // namespace nuvani::platform
