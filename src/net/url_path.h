// Path decoding shared by the router and the server.
#pragma once

#include <string>
#include <string_view>

namespace corvel::net {

// Percent-decodes a URL path; malformed escapes stay as they are.
std::string DecodePath(std::string_view raw_path);

}  // namespace corvel::net
