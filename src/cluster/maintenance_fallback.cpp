// Weak stand-ins for the maintenance operations, so the node links before
// the maintenance code (scrub and cluster-wide vacuum) is part of the build.
// Any strong definition replaces them; they report that nothing ran.

#include "cluster/cluster.h"

namespace ombrel {

__attribute__((weak)) Cluster::ScrubResult Cluster::scrub() { return {}; }

__attribute__((weak)) std::uint64_t Cluster::vacuumAllNodes() { return 0; }

}  // namespace ombrel
