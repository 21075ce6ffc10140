/*
 * Keeps header fields as a list in the order added, where a name may repeat; lookups scan it from
 * the front and ignore letter case.
 */
#include <strings.h>

#include "net/http_client.h"

namespace corvel::net {
namespace {
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Drops every field of that name, and must run before the move below gives `name` away.
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (SameName(k, name)) return v;
  }
  // A field with an empty value gives the same result; Has tells the two apart.
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (SameName(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameName(f.first, name)) return true;
  }
  return false;
}

}  // namespace corvel::net
