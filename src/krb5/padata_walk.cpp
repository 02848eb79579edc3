#include "krb5/padata_walk.h"

#include <optional>

#include "krb5/der.h"

namespace ombrel {

namespace {

constexpr std::uint8_t PADATA_TYPE_FIELD = 1;
constexpr std::uint8_t PADATA_VALUE_FIELD = 2;

struct Element {
    std::uint8_t tag;
    const std::uint8_t* value;
    std::size_t length;
};

std::optional<Element> next(const std::uint8_t* data, std::size_t len, std::size_t& pos) {
    Element e{};
    if (!Asn1Der::parseTLV(data, len, pos, e.tag, e.value, e.length)) return std::nullopt;
    return e;
}

std::optional<std::int32_t> readInteger(const std::uint8_t* data, std::size_t len) {
    std::size_t pos = 0;
    auto inner = next(data, len, pos);
    if (!inner || inner->tag != Asn1Der::TAG_INTEGER || inner->length == 0) return std::nullopt;
    std::uint32_t value = (inner->value[0] & 0x80) ? 0xFFFFFFFFu : 0u;
    for (std::size_t i = 0; i < inner->length; ++i) value = (value << 8) | inner->value[i];
    return static_cast<std::int32_t>(value);
}

}  // namespace

bool walkPaData(std::span<const std::uint8_t> padata,
                const std::function<void(std::int32_t, std::span<const std::uint8_t>)>& visit) {
    std::size_t pos = 0;
    auto outer = next(padata.data(), padata.size(), pos);
    if (!outer || outer->length == 0) return false;

    const std::uint8_t* body = padata.data();
    std::size_t bodyLen = padata.size();
    if (outer->tag == Asn1Der::TAG_SEQUENCE) {
        body = outer->value;
        bodyLen = outer->length;
    }

    std::size_t at = 0;
    while (at < bodyLen) {
        auto element = next(body, bodyLen, at);
        if (!element) break;
        if (element->tag != Asn1Der::TAG_SEQUENCE || element->length == 0) continue;

        std::optional<std::int32_t> type;
        std::span<const std::uint8_t> value;
        std::size_t fieldPos = 0;
        while (fieldPos < element->length) {
            auto field = next(element->value, element->length, fieldPos);
            if (!field) break;
            std::uint8_t number = field->tag & Asn1Der::TAG_NUMBER_MASK;
            if (number == PADATA_TYPE_FIELD) {
                auto parsed = readInteger(field->value, field->length);
                if (!parsed) break;
                type = parsed;
            } else if (number == PADATA_VALUE_FIELD) {
                std::size_t innerPos = 0;
                auto inner = next(field->value, field->length, innerPos);
                if (!inner) break;
                value = {inner->value, inner->length};
            }
        }
        if (type) visit(*type, value);
    }
    return true;
}

}  // namespace ombrel
