#pragma once
// walkPaData — reads the padata of a KDC-REQ (a SEQUENCE OF PA-DATA, kept
// opaque by the request record) element by element, the same way for the AS
// and the TGS exchange.
//
//  1. The bytes are read as one DER element (Asn1Der's header-reading rule).
//     Fewer than two bytes, a length past the buffer or of a bad form, or
//     empty contents: the padata is unreadable and false is returned. With
//     the outer identifier 0x30 its contents are walked, otherwise the whole
//     buffer is walked as if it were those contents.
//  2. Elements are read one after the other by the same rule; one that cannot
//     be read ends the walk. Elements that are not SEQUENCEs (0x30) or are
//     empty are skipped.
//  3. Inside a PA-DATA, fields are told apart by the tag number: [1]
//     padata-type holds an INTEGER (read big-endian with sign into 32 bits),
//     [2] padata-value holds a TLV whose value bytes are taken (its identifier
//     is not checked). Other fields are ignored, a repeated field counts last,
//     and a field that cannot be read ends the element (what was read before
//     still counts).
//  4. `visit(type, value)` is called for every PA-DATA that has a
//     padata-type, in order; value is empty when the element has none.
//
// Returns true when the padata could be read as in step 1. Never throws
// beyond what `visit` throws.

#include <cstdint>
#include <functional>
#include <span>

namespace ombrel {

bool walkPaData(std::span<const std::uint8_t> padata,
                const std::function<void(std::int32_t type, std::span<const std::uint8_t> value)>& visit);

}  // namespace ombrel
