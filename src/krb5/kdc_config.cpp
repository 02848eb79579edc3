#include "krb5/kdc_config.h"

#include <json-c/json.h>

namespace ombrel {

KdcConfig parseKdcConfig(const char* json) {
    KdcConfig config;
    if (json == nullptr) return config;
    json_object* root = json_tokener_parse(json);
    if (root == nullptr) return config;
    if (json_object_is_type(root, json_type_object)) {
        json_object* value = nullptr;
        if (json_object_object_get_ex(root, "bind", &value)) {
            const char* text = json_object_get_string(value);
            if (text != nullptr) config.bind = text;
        }
        if (json_object_object_get_ex(root, "port", &value)) config.port = json_object_get_int(value);
        if (json_object_object_get_ex(root, "maxconn", &value)) config.maxconn = json_object_get_int(value);
        if (json_object_object_get_ex(root, "admindomain", &value)) {
            const char* text = json_object_get_string(value);
            if (text != nullptr && *text != '\0') config.adminDomainName = text;
        }
    }
    json_object_put(root);
    return config;
}

}  // namespace ombrel
