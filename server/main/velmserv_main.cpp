// velmserv: the risk-administration server.
#include "server/service_entry.h"

int main(int argc, char** argv) { return kx_server_ns::ProgramEntry(argc, argv); }
