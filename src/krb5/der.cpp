// Asn1Der primitives: lengths, TLVs, universal types, the header-reading rule
// and findContextTag, and the padata walk that applies that rule. The message
// layer lives in der_messages.cpp.

#include "krb5/der.h"

#include <cstdio>
#include <ctime>
#include <optional>
#include <stdexcept>

namespace ombrel {
namespace {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z in epoch seconds: the range
// a four-digit GeneralizedTime year can hold.
constexpr std::int64_t MIN_TIME = -62167219200LL;
constexpr std::int64_t MAX_TIME = 253402300799LL;

void appendBigEndian(Asn1Der::Bytes& out, std::uint32_t v, int octets) {
    for (int i = octets - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Calendar arithmetic of the proleptic Gregorian calendar in UTC, without
// the C library's time zone machinery (every ticket and request carries
// several times). Days count from 1970-01-01; months run 1..12.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shifted = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    month = shifted < 10 ? shifted + 3 : shifted - 9;
    year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

int daysInMonth(int year, int month) {
    static constexpr int LENGTHS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return month == 2 && leap ? 29 : LENGTHS[month - 1];
}

void putDigits(char* at, unsigned value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// The value of `count` ASCII digits, or -1 when one of them is not a digit.
int readDigits(const std::uint8_t* at, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
        if (at[i] < '0' || at[i] > '9') return -1;
        value = value * 10 + (at[i] - '0');
    }
    return value;
}

}  // namespace

void Asn1Der::encodeLength(Bytes& out, std::size_t length) {
    if (length <= 0x7F) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else if (length <= 0xFF) {
        out.push_back(0x81);
        appendBigEndian(out, static_cast<std::uint32_t>(length), 1);
    } else if (length <= 0xFFFF) {
        out.push_back(0x82);
        appendBigEndian(out, static_cast<std::uint32_t>(length), 2);
    } else if (length <= 0xFFFFFF) {
        out.push_back(0x83);
        appendBigEndian(out, static_cast<std::uint32_t>(length), 3);
    } else if (length <= 0xFFFFFFFFull) {
        out.push_back(0x84);
        appendBigEndian(out, static_cast<std::uint32_t>(length), 4);
    } else {
        throw std::length_error("Asn1Der::encodeLength: content longer than 0xFFFFFFFF octets");
    }
}

void Asn1Der::encodeTLV(Bytes& out, std::uint8_t tag, std::span<const std::uint8_t> content) {
    out.reserve(out.size() + content.size() + 6);
    out.push_back(tag);
    encodeLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
}

void Asn1Der::encodeContextTag(Bytes& out, std::uint8_t tagNumber, std::span<const std::uint8_t> content) {
    encodeTLV(out, static_cast<std::uint8_t>(TAG_CONTEXT | (tagNumber & TAG_NUMBER_MASK)), content);
}

Asn1Der::Bytes Asn1Der::encodeInteger(std::int32_t value) {
    std::uint8_t octets[4];
    const auto u = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) octets[i] = static_cast<std::uint8_t>(u >> (8 * (3 - i)));
    // Drop a leading octet while it only repeats the sign of the next one.
    int start = 0;
    while (start < 3 && ((octets[start] == 0x00 && (octets[start + 1] & 0x80) == 0) ||
                         (octets[start] == 0xFF && (octets[start + 1] & 0x80) != 0)))
        ++start;
    Bytes out;
    encodeTLV(out, TAG_INTEGER, std::span<const std::uint8_t>(octets + start, 4 - start));
    return out;
}

Asn1Der::Bytes Asn1Der::encodeUInteger(std::uint32_t value) {
    std::uint8_t octets[5] = {0, static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                              static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    int start = 1;
    while (start < 4 && octets[start] == 0) ++start;
    if (octets[start] & 0x80) --start;  // keep a 00 so it never reads as negative
    Bytes out;
    encodeTLV(out, TAG_INTEGER, std::span<const std::uint8_t>(octets + start, 5 - start));
    return out;
}

Asn1Der::Bytes Asn1Der::encodeOctetString(std::span<const std::uint8_t> value) {
    Bytes out;
    encodeTLV(out, TAG_OCTET_STRING, value);
    return out;
}

Asn1Der::Bytes Asn1Der::encodeGeneralString(std::string_view value) {
    Bytes out;
    encodeTLV(out, TAG_GENERAL_STRING,
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
    return out;
}

Asn1Der::Bytes Asn1Der::encodeGeneralizedTime(std::int64_t time) {
    if (time < MIN_TIME) time = MIN_TIME;
    if (time > MAX_TIME) time = MAX_TIME;
    const std::int64_t days = (time >= 0 ? time : time - 86399) / 86400;
    const auto secondOfDay = static_cast<unsigned>(time - days * 86400);
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civilFromDays(days, year, month, day);
    char text[GENERALIZED_TIME_SIZE];  // YYYYMMDDHHMMSSZ
    putDigits(text, static_cast<unsigned>(year), 4);
    putDigits(text + 4, month, 2);
    putDigits(text + 6, day, 2);
    putDigits(text + 8, secondOfDay / 3600, 2);
    putDigits(text + 10, secondOfDay / 60 % 60, 2);
    putDigits(text + 12, secondOfDay % 60, 2);
    text[14] = 'Z';
    Bytes out;
    encodeTLV(out, TAG_GENERALIZED_TIME,
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text), GENERALIZED_TIME_SIZE));
    return out;
}

Asn1Der::Bytes Asn1Der::encodeBitString(std::uint32_t flags) {
    const std::uint8_t content[5] = {0x00, static_cast<std::uint8_t>(flags >> 24),
                                     static_cast<std::uint8_t>(flags >> 16), static_cast<std::uint8_t>(flags >> 8),
                                     static_cast<std::uint8_t>(flags)};
    Bytes out;
    encodeTLV(out, TAG_BIT_STRING, content);
    return out;
}

Asn1Der::Bytes Asn1Der::encodeSequence(std::span<const std::uint8_t> content) {
    Bytes out;
    encodeTLV(out, TAG_SEQUENCE, content);
    return out;
}

bool Asn1Der::parseTLV(const std::uint8_t* data, std::size_t len, std::size_t& pos, std::uint8_t& tag,
                       const std::uint8_t*& value, std::size_t& valueLen) {
    if (data == nullptr || pos >= len || len - pos < 2) return false;
    std::size_t p = pos;
    tag = data[p++];
    const std::uint8_t first = data[p++];
    std::size_t length = 0;
    if (first < 0x80) {
        length = first;
    } else {
        const std::size_t n = first & 0x7F;
        if (n < 1 || n > 4 || len - p < n) return false;
        for (std::size_t i = 0; i < n; ++i) length = (length << 8) | data[p++];
    }
    if (length > len - p) return false;
    value = data + p;
    valueLen = length;
    pos = p + length;
    return true;
}

bool Asn1Der::parseInteger(const std::uint8_t* data, std::size_t len, std::int32_t& value) {
    if (len == 0) return false;
    std::uint32_t v = (data[0] & 0x80) ? 0xFFFFFFFFu : 0u;
    for (std::size_t i = 0; i < len; ++i) v = (v << 8) | data[i];
    value = static_cast<std::int32_t>(v);
    return true;
}

bool Asn1Der::parseUInteger(const std::uint8_t* data, std::size_t len, std::uint32_t& value) {
    if (len == 0) return false;
    // A negative encoding stands for its 32-bit two's complement: peers that
    // keep these fields as signed 32-bit numbers (Heimdal's nonces, for one)
    // send 0xFF800001 as the three octets 80 00 01.
    std::uint32_t v = (data[0] & 0x80) ? 0xFFFFFFFFu : 0u;
    for (std::size_t i = 0; i < len; ++i) v = (v << 8) | data[i];
    value = v;
    return true;
}

bool Asn1Der::parseOctetString(const std::uint8_t* data, std::size_t len, Bytes& value) {
    if (len == 0) {
        value.clear();
    } else {
        value.assign(data, data + len);
    }
    return true;
}

bool Asn1Der::parseGeneralString(const std::uint8_t* data, std::size_t len, std::string& value) {
    if (len == 0) {
        value.clear();
    } else {
        value.assign(reinterpret_cast<const char*>(data), len);
    }
    return true;
}

bool Asn1Der::parseGeneralizedTime(const std::uint8_t* data, std::size_t len, std::int64_t& time) {
    if (len < GENERALIZED_TIME_SIZE) return false;
    // The form every peer sends, YYYYMMDDHHMMSS with a valid date and time,
    // is read directly; anything else as the C library reads it.
    const int fields[6] = {readDigits(data, 4),      readDigits(data + 4, 2),  readDigits(data + 6, 2),
                           readDigits(data + 8, 2),  readDigits(data + 10, 2), readDigits(data + 12, 2)};
    if (fields[0] >= 0 && fields[1] >= 1 && fields[1] <= 12 && fields[2] >= 1 &&
        fields[2] <= daysInMonth(fields[0], fields[1]) && fields[3] >= 0 && fields[3] <= 23 && fields[4] >= 0 &&
        fields[4] <= 59 && fields[5] >= 0 && fields[5] <= 59) {
        time = daysFromCivil(fields[0], static_cast<unsigned>(fields[1]), static_cast<unsigned>(fields[2])) * 86400 +
               fields[3] * 3600 + fields[4] * 60 + fields[5];
        return true;
    }
    const std::string text(reinterpret_cast<const char*>(data), len);  // terminated copy
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(text.c_str(), "%4d%2d%2d%2d%2d%2d", &year, &month, &day, &hour, &minute, &second) != 6)
        return false;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    time = static_cast<std::int64_t>(timegm(&tm));
    return true;
}

bool Asn1Der::parseBitString(const std::uint8_t* data, std::size_t len, std::uint32_t& flags) {
    if (len == 0) return false;
    // data[0] counts unused trailing bits and is ignored; up to four flag
    // octets follow, left-aligned when fewer are present.
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        v <<= 8;
        if (1 + i < len) v |= data[1 + i];
    }
    flags = v;
    return true;
}

bool Asn1Der::findContextTag(const std::uint8_t* data, std::size_t len, std::uint8_t tagNumber,
                             const std::uint8_t*& value, std::size_t& valueLen) {
    const std::uint8_t wanted = static_cast<std::uint8_t>(TAG_CONTEXT | (tagNumber & TAG_NUMBER_MASK));
    std::size_t pos = 0;
    std::uint8_t tag = 0;
    const std::uint8_t* v = nullptr;
    std::size_t vlen = 0;
    while (parseTLV(data, len, pos, tag, v, vlen)) {
        if (tag == wanted) {
            value = v;
            valueLen = vlen;
            return true;
        }
    }
    return false;
}

// ---- The padata walk -----------------------------------------------------------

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
