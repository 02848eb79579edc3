#pragma once
// KdcConfig — the KDC plugin's settings, read from the JSON object text the
// host hands to ombrel_plugin_create (and that `ombrel kdc --config FILE`
// reads from a file).
//
//   key                   type     default     meaning
//   "bind"                string   "0.0.0.0"   local address of the listeners
//   "port"                integer  88          TCP port, and the UDP port when "udp" is on
//   "maxconn"             integer  128         most TCP connections open at once
//   "admindomain"         string   "ombrel"    name of the administration domain
//   "udp"                 bool     true        also serve UDP on "port"
//   "log"                 string   "stderr"    request log: "stderr", "syslog", "none" or a file path
//   "ticket_lifetime"     integer  36000       seconds a ticket lives at most
//   "renew_lifetime"      integer  604800      seconds a ticket can be renewed for at most
//   "max_clock_skew"      integer  300         seconds of clock difference accepted
//   "maxconn_per_address" integer  32          most TCP connections from one address
//   "frame_timeout"       integer  10          seconds a request may take to arrive, from its first byte
//   "write_timeout"       integer  10          seconds a reply may wait for a peer that does not read
//   "idle_timeout"        integer  30          seconds a connection may stay open doing nothing
//   "kpasswd_port"        integer  464         port of the password-change service (UDP and
//                                              TCP on "bind"); 0: none
//   "kpasswd_min_length"  integer  8           fewest characters a new password may have
//   "ephemeral_keys"      bool     false       draw ticket keys per start instead of keeping them
//                                              in the realms' databases
//   "reload_interval"     integer  5           seconds between looks for new realms and keys
//
// The administration domain is the host's own database, served as the realm
// upper("admindomain") (by default OMBREL). An absent key keeps its default;
// a null pointer, an empty text or text that is not a JSON object leaves
// every default in place (parseKdcConfig never throws except std::bad_alloc).
// checkKdcConfig is the strict reading for operators: it refuses unknown
// keys, values of the wrong type and values out of range with a message
// that names the key.

#include <stdexcept>
#include <string>

#include "ombrel_export.h"

namespace ombrel {

inline constexpr const char* DEFAULT_KDC_BIND = "0.0.0.0";
inline constexpr int DEFAULT_KDC_PORT = 88;
inline constexpr int DEFAULT_KDC_MAXCONN = 128;
inline constexpr const char* DEFAULT_ADMIN_DOMAIN = "ombrel";
inline constexpr int DEFAULT_KPASSWD_PORT = 464;
inline constexpr int DEFAULT_KPASSWD_MIN_LENGTH = 8;
inline constexpr int DEFAULT_TICKET_LIFETIME = 36000;
inline constexpr int DEFAULT_RENEWABLE_LIFETIME = 604800;
inline constexpr int DEFAULT_MAX_CLOCK_SKEW = 300;

struct KdcConfig {
    std::string bind = DEFAULT_KDC_BIND;
    int port = DEFAULT_KDC_PORT;
    int maxconn = DEFAULT_KDC_MAXCONN;
    std::string adminDomainName = DEFAULT_ADMIN_DOMAIN;
    bool udp = true;
    std::string log = "stderr";
    int ticketLifetime = DEFAULT_TICKET_LIFETIME;
    int renewableLifetime = DEFAULT_RENEWABLE_LIFETIME;
    int maxClockSkew = DEFAULT_MAX_CLOCK_SKEW;
    int maxconnPerAddress = 32;
    int frameTimeout = 10;
    int writeTimeout = 10;
    int idleTimeout = 30;
    int kpasswdPort = DEFAULT_KPASSWD_PORT;
    int kpasswdMinLength = DEFAULT_KPASSWD_MIN_LENGTH;
    bool ephemeralKeys = false;
    int reloadInterval = 5;
};

class OMBREL_API KdcConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Lenient: what it cannot use it leaves at the default.
OMBREL_API KdcConfig parseKdcConfig(const char* json);
// Strict: throws KdcConfigError naming the first bad key.
OMBREL_API KdcConfig checkKdcConfig(const std::string& json);
// The JSON object text of every setting (what a host hands to the plugin).
OMBREL_API std::string kdcConfigJson(const KdcConfig& config);

}  // namespace ombrel
