#include "cluster/config_json.h"

#include <json-c/json.h>
#include <sys/stat.h>

#include <cstdio>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include "cluster/node_log.h"
#include "platform/stripefold/piece_format.h"

namespace ombrel {

namespace {

struct JsonFree {
    void operator()(json_object* o) const { json_object_put(o); }
};

[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument("cluster configuration: " + what); }

std::string text(json_object* v, const std::string& key) {
    if (!json_object_is_type(v, json_type_string)) refuse("\"" + key + "\" must be a string");
    return std::string(json_object_get_string(v), static_cast<std::size_t>(json_object_get_string_len(v)));
}

std::int64_t integer(json_object* v, const std::string& key, std::int64_t lo, std::int64_t hi) {
    if (!json_object_is_type(v, json_type_int)) refuse("\"" + key + "\" must be an integer");
    errno = 0;
    const std::int64_t n = json_object_get_int64(v);
    if (errno != 0 || n < lo || n > hi)
        refuse("\"" + key + "\" must be between " + std::to_string(lo) + " and " + std::to_string(hi));
    return n;
}

std::string readWhole(const std::string& path, const std::string& what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) refuse("cannot read " + what + " " + path + ": " + std::strerror(errno));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// As ssh does for keys: a secret others can read is no secret.
void checkSecretFileMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) refuse("cannot read the secret file " + path + ": " + std::strerror(errno));
    if ((st.st_mode & 077) != 0)
        refuse("the secret file " + path + " is readable or writable by group or others (mode " +
               [&] {
                   char m[8];
                   std::snprintf(m, sizeof m, "%04o", static_cast<unsigned>(st.st_mode & 07777));
                   return std::string(m);
               }() +
               "); make it private with: chmod 600 " + path);
}

}  // namespace

ClusterConfig parseClusterConfig(std::string_view json) {
    json_tokener* tok = json_tokener_new();
    if (!tok) refuse("out of memory");
    std::unique_ptr<json_object, JsonFree> root(
        json_tokener_parse_ex(tok, json.data(), static_cast<int>(json.size())));
    const json_tokener_error err = json_tokener_get_error(tok);
    json_tokener_free(tok);
    if (!root || err != json_tokener_success) refuse("not valid JSON");
    if (!json_object_is_type(root.get(), json_type_object)) refuse("the top level must be an object");

    ClusterConfig cfg;
    bool haveSecret = false;
    bool inlineSecret = false;
    json_object_object_foreach(root.get(), key, value) {
        const std::string k = key;
        if (k == "nodes") {
            if (!json_object_is_type(value, json_type_array)) refuse("\"nodes\" must be an array");
            const std::size_t n = json_object_array_length(value);
            for (std::size_t i = 0; i < n; ++i) {
                json_object* node = json_object_array_get_idx(value, i);
                const std::string where = "nodes[" + std::to_string(i) + "]";
                if (!json_object_is_type(node, json_type_object)) refuse("\"" + where + "\" must be an object");
                ClusterNode entry;
                bool haveHost = false, havePort = false;
                json_object_object_foreach(node, nk, nv) {
                    const std::string field = nk;
                    if (field == "host") {
                        entry.host = text(nv, where + ".host");
                        haveHost = !entry.host.empty();
                    } else if (field == "port") {
                        entry.port = static_cast<std::int32_t>(integer(nv, where + ".port", 1, 65535));
                        havePort = true;
                    } else {
                        refuse("unknown key \"" + where + "." + field + "\"");
                    }
                }
                if (!haveHost || !havePort) refuse("\"" + where + "\" needs a host and a port");
                cfg.nodes.push_back(std::move(entry));
            }
        } else if (k == "bindAddress") {
            cfg.bindAddress = text(value, k);
        } else if (k == "port") {
            cfg.port = static_cast<std::int32_t>(integer(value, k, 1, 65535));
        } else if (k == "serverSetting1") {
            cfg.serverSetting1 = text(value, k);
        } else if (k == "serverSetting2") {
            cfg.serverSetting2 = text(value, k);
        } else if (k == "clientId") {
            cfg.clientId = text(value, k);
        } else if (k == "clientSecret") {
            if (haveSecret) refuse("give only one of \"clientSecret\" and \"clientSecretFile\"");
            cfg.clientSecret = text(value, k);
            haveSecret = true;
            inlineSecret = true;
        } else if (k == "clientSecretFile") {
            if (haveSecret) refuse("give only one of \"clientSecret\" and \"clientSecretFile\"");
            const std::string file = text(value, k);
            checkSecretFileMode(file);
            cfg.clientSecret = readWhole(file, "the secret file");
            if (!cfg.clientSecret.empty() && cfg.clientSecret.back() == '\n') cfg.clientSecret.pop_back();
            haveSecret = true;
        } else if (k == "storePath") {
            cfg.storePath = text(value, k);
        } else if (k == "dataShards") {
            cfg.dataShards = static_cast<std::uint64_t>(integer(value, k, 1, stripefold::MAX_SHARDS));
        } else if (k == "parityShards") {
            cfg.parityShards = static_cast<std::uint64_t>(integer(value, k, 0, stripefold::MAX_SHARDS));
        } else {
            refuse("unknown key \"" + k + "\"");
        }
    }
    if (cfg.dataShards + cfg.parityShards > stripefold::MAX_SHARDS)
        refuse("\"dataShards\" + \"parityShards\" must not exceed " + std::to_string(stripefold::MAX_SHARDS));
    if (haveSecret && cfg.clientId.empty()) refuse("a client secret needs a \"clientId\"");
    if (!cfg.clientId.empty() && cfg.clientSecret.empty()) refuse("\"clientId\" needs a secret");
    if (inlineSecret)
        cluster_detail::logLine("Cluster: the configuration holds \"clientSecret\" itself; keep the secret in a file "
                                "of mode 0600 named by \"clientSecretFile\" instead");
    return cfg;
}

ClusterConfig loadClusterConfig(const std::string& path) { return parseClusterConfig(readWhole(path, "file")); }

}  // namespace ombrel
