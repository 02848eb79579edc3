#include "cluster/cluster.h"

namespace ombrel {

Cluster* g_Cluster = nullptr;

Cluster::Cluster() = default;

Cluster::~Cluster() = default;

}  // namespace ombrel
