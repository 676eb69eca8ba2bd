// The Linux socket-table sources. linuxProcTable reads the text tables of a /proc tree;
// linuxSocketDiagTable, the system's, asks the kernel's socket diagnostics and falls back to the
// tree's text tables where the kernel has none. Both find the owning processes through the
// tree's <pid>/fd links. Tests point them at a tree of their own.
#pragma once

#include <memory>
#include <string>

#include "platform/proctable.h"

namespace nuvani::platform {

std::unique_ptr<ProcTable> linuxProcTable(std::string procRoot);
std::unique_ptr<ProcTable> linuxSocketDiagTable(std::string procRoot);

}  // namespace nuvani::platform
