// Identifiers, text shortening and the image record.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace corvel::core {

// 48 lower-case hex characters from 24 cryptographically random bytes.
std::string Identifier();

// The text when it has at most n code points; otherwise the first 2n/3,
// " …[<left out> chars skipped]… " and the last n/3 code points.
std::string TruncateText(std::string_view text, std::size_t n);

// One image: MIME type and standard Base64 (padded) data.
struct ImagePart {
  std::string mime;
  std::string data;
  bool operator==(const ImagePart&) const = default;
};
void to_json(OrderedJson& j, const ImagePart& p);
void to_json(Json& j, const ImagePart& p);
void from_json(const Json& j, ImagePart& p);

}  // namespace corvel::core
