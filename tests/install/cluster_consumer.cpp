// A host that runs a cluster node, built against the installed tree: reads a
// node configuration and sets the node up (stores, server and clients)
// without starting it.
#include <cluster/cluster.h>
#include <cluster/config_json.h>

#include <cstdio>

int main() {
    ombrel::ClusterConfig config = ombrel::parseClusterConfig(
        R"({"nodes": [{"host": "127.0.0.1", "port": 14431}, {"host": "127.0.0.1", "port": 14432},
                      {"host": "127.0.0.1", "port": 14433}],
            "bindAddress": "127.0.0.1", "port": 14431, "dataShards": 2, "parityShards": 1})");
    ombrel::Cluster cluster;
    cluster.init(config);
    std::printf("cluster node set up: %zu nodes, %llu+%llu pieces\n", config.nodes.size(),
                static_cast<unsigned long long>(config.dataShards), static_cast<unsigned long long>(config.parityShards));
    return config.nodes.size() == 3 ? 0 : 1;
}
