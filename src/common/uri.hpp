#pragma once

#include <string>
#include <string_view>

namespace common {

// The generic components of a URI. `hasX` tells a present-but-empty part from a
// missing one, so that re-assembly gives back what was split.
struct Uri {
  std::string scheme;
  std::string username;
  std::string password;
  std::string hostname;
  std::string port;
  std::string path;
  std::string query;
  std::string fragment;
  bool hasPassword = false;
  bool hasQuery = false;
  bool hasFragment = false;
};

// Splits `text` into its generic components (scheme://user:password@host:port/path?query#fragment).
Uri parseUri(std::string_view text);

// Re-assembles the components in the generic syntax.
std::string assembleUri(const Uri& uri);

}  // namespace common
