#pragma once
// A ClusterConfig from a JSON object text, for hosts that keep the node's
// settings in a file (the `ombrel node` command, test hosts):
//
//   {"nodes": [{"host": "10.0.0.1", "port": 4433}, ...],
//    "bindAddress": "0.0.0.0", "port": 4433,
//    "serverSetting1": "node label", "serverSetting2": "site text",
//    "clientId": "cluster", "clientSecret": "..." | "clientSecretFile": "/path",
//    "storePath": "/var/lib/ombrel/pieces", "dataShards": 2, "parityShards": 1}
//
// Every key is optional (missing keys keep the ClusterConfig defaults);
// unknown keys, wrong types and out-of-range numbers are refused, so a typo
// never silently changes the cluster. "clientSecretFile" reads the secret
// from a file (one trailing newline dropped) so it need not sit in the
// configuration. Throws std::invalid_argument with a message naming the key.

#include <string>
#include <string_view>

#include "cluster/cluster.h"
#include "ombrel_export.h"

namespace ombrel {

OMBREL_API ClusterConfig parseClusterConfig(std::string_view json);
// Reads and parses a file; an unreadable file is std::invalid_argument too.
OMBREL_API ClusterConfig loadClusterConfig(const std::string& path);

}  // namespace ombrel
