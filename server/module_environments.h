// Connects the modules to the server core: each module's clock reads the server clock, so the
// modules' 30 s rules move with the core's when a test speeds the clock up, and the file
// transfer answers the requests it held back through the modules that serve them; risk files go
// only to known peers.
#pragma once

namespace kx_server_ns {

// Installs the server's environments in the modules; called once at start, before any module
// reads its clock. Repeated calls change nothing.
void InstallModuleEnvironments();

}  // namespace kx_server_ns
