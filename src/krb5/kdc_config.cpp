#include "krb5/kdc_config.h"

#include <json-c/json.h>

#include <climits>
#include <memory>

namespace ombrel {

namespace {

struct JsonFree {
    void operator()(json_object* o) const { json_object_put(o); }
};
using Json = std::unique_ptr<json_object, JsonFree>;

enum class Kind { Text, Int, Bool };

struct Key {
    const char* name;
    Kind kind;
    long long min, max;  // integers only
    std::string KdcConfig::*text;
    int KdcConfig::*number;
    bool KdcConfig::*flag;
};

const Key KEYS[] = {
    {"bind", Kind::Text, 0, 0, &KdcConfig::bind, nullptr, nullptr},
    {"port", Kind::Int, 0, 65535, nullptr, &KdcConfig::port, nullptr},
    {"maxconn", Kind::Int, 1, 1000000, nullptr, &KdcConfig::maxconn, nullptr},
    {"admindomain", Kind::Text, 0, 0, &KdcConfig::adminDomainName, nullptr, nullptr},
    {"udp", Kind::Bool, 0, 0, nullptr, nullptr, &KdcConfig::udp},
    {"log", Kind::Text, 0, 0, &KdcConfig::log, nullptr, nullptr},
    {"ticket_lifetime", Kind::Int, 60, INT_MAX, nullptr, &KdcConfig::ticketLifetime, nullptr},
    {"renew_lifetime", Kind::Int, 0, INT_MAX, nullptr, &KdcConfig::renewableLifetime, nullptr},
    {"max_clock_skew", Kind::Int, 1, 86400, nullptr, &KdcConfig::maxClockSkew, nullptr},
    {"maxconn_per_address", Kind::Int, 1, 1000000, nullptr, &KdcConfig::maxconnPerAddress, nullptr},
    {"frame_timeout", Kind::Int, 1, 3600, nullptr, &KdcConfig::frameTimeout, nullptr},
    {"write_timeout", Kind::Int, 1, 3600, nullptr, &KdcConfig::writeTimeout, nullptr},
    {"idle_timeout", Kind::Int, 1, 86400, nullptr, &KdcConfig::idleTimeout, nullptr},
    {"kpasswd_port", Kind::Int, 0, 65535, nullptr, &KdcConfig::kpasswdPort, nullptr},
    {"kpasswd_min_length", Kind::Int, 1, 1024, nullptr, &KdcConfig::kpasswdMinLength, nullptr},
    {"ephemeral_keys", Kind::Bool, 0, 0, nullptr, nullptr, &KdcConfig::ephemeralKeys},
    {"reload_interval", Kind::Int, 1, 86400, nullptr, &KdcConfig::reloadInterval, nullptr},
};

const Key* keyNamed(const char* name) {
    for (const Key& k : KEYS)
        if (std::string(k.name) == name) return &k;
    return nullptr;
}

// Applies one value; false when its type or range does not fit (strict use).
bool apply(KdcConfig& config, const Key& key, json_object* value, bool lenient) {
    switch (key.kind) {
        case Kind::Text: {
            if (!lenient && !json_object_is_type(value, json_type_string)) return false;
            const char* text = json_object_get_string(value);
            if (text == nullptr) return false;
            // An empty administration domain would name no realm.
            if (key.text == &KdcConfig::adminDomainName && *text == '\0') return lenient;
            config.*key.text = text;
            return true;
        }
        case Kind::Int: {
            if (lenient) {
                config.*key.number = json_object_get_int(value);
                return true;
            }
            if (!json_object_is_type(value, json_type_int)) return false;
            long long v = json_object_get_int64(value);
            if (v < key.min || v > key.max) return false;
            config.*key.number = static_cast<int>(v);
            return true;
        }
        case Kind::Bool:
            if (!lenient && !json_object_is_type(value, json_type_boolean)) return false;
            config.*key.flag = json_object_get_boolean(value) != 0;
            return true;
    }
    return false;
}

std::string expected(const Key& key) {
    switch (key.kind) {
        case Kind::Text: return key.text == &KdcConfig::adminDomainName ? "a non-empty string" : "a string";
        case Kind::Int: return "an integer from " + std::to_string(key.min) + " to " + std::to_string(key.max);
        case Kind::Bool: return "true or false";
    }
    return "";
}

}  // namespace

KdcConfig parseKdcConfig(const char* json) {
    KdcConfig config;
    if (json == nullptr) return config;
    Json root(json_tokener_parse(json));
    if (!root || !json_object_is_type(root.get(), json_type_object)) return config;
    json_object_object_foreach(root.get(), name, value) {
        if (const Key* key = keyNamed(name)) apply(config, *key, value, true);
    }
    return config;
}

KdcConfig checkKdcConfig(const std::string& json) {
    json_tokener* tok = json_tokener_new();
    Json root(json_tokener_parse_ex(tok, json.c_str(), static_cast<int>(json.size()) + 1));
    const json_tokener_error err = json_tokener_get_error(tok);
    json_tokener_free(tok);
    if (!root || err != json_tokener_success)
        throw KdcConfigError(std::string("not valid JSON: ") + json_tokener_error_desc(err));
    if (!json_object_is_type(root.get(), json_type_object)) throw KdcConfigError("not a JSON object");
    KdcConfig config;
    json_object_object_foreach(root.get(), name, value) {
        const Key* key = keyNamed(name);
        if (key == nullptr) throw KdcConfigError(std::string("unknown key \"") + name + "\"");
        if (!apply(config, *key, value, false))
            throw KdcConfigError(std::string("\"") + name + "\" must be " + expected(*key));
    }
    return config;
}

std::string kdcConfigJson(const KdcConfig& config) {
    Json root(json_object_new_object());
    for (const Key& key : KEYS) {
        json_object* value = nullptr;
        switch (key.kind) {
            case Kind::Text: value = json_object_new_string((config.*key.text).c_str()); break;
            case Kind::Int: value = json_object_new_int(config.*key.number); break;
            case Kind::Bool: value = json_object_new_boolean(config.*key.flag); break;
        }
        json_object_object_add(root.get(), key.name, value);
    }
    return json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PLAIN);
}

}  // namespace ombrel
