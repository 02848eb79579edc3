#pragma once
// KdcConfig — the KDC plugin's settings, read from the JSON object text the
// host hands to ombrel_plugin_create.
//
//   "bind"        string   local address of the TCP listener   "0.0.0.0"
//   "port"        integer  TCP port                             88
//   "maxconn"     integer  maximum number of open connections   128
//   "admindomain" string   name of the administration domain    "ombrel"
//
// The administration domain is the host's own database, served as the realm
// upper("admindomain") (by default OMBREL). An absent key keeps its default;
// a null pointer, an empty text or text that is not a JSON object leaves
// every default in place. Nothing here throws except std::bad_alloc.

#include <string>

namespace ombrel {

inline constexpr const char* DEFAULT_KDC_BIND = "0.0.0.0";
inline constexpr int DEFAULT_KDC_PORT = 88;
inline constexpr int DEFAULT_KDC_MAXCONN = 128;
inline constexpr const char* DEFAULT_ADMIN_DOMAIN = "ombrel";

struct KdcConfig {
    std::string bind = DEFAULT_KDC_BIND;
    int port = DEFAULT_KDC_PORT;
    int maxconn = DEFAULT_KDC_MAXCONN;
    std::string adminDomainName = DEFAULT_ADMIN_DOMAIN;
};

KdcConfig parseKdcConfig(const char* json);

}  // namespace ombrel
