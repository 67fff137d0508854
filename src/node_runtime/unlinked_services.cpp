// Stand-ins used when this build has no terminal or Node.js environment library.
#include "node_runtime/services.hpp"

namespace node_runtime {

#ifndef QVX_HAVE_NODE_PROCESS
void link_process_services(Services&) {}
#endif
#ifndef QVX_HAVE_NODE_ENVIRONMENT
void link_environment_services(Services&) {}
#endif

}  // namespace node_runtime
