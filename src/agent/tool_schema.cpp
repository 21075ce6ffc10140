/*
 * Builds the JSON of a tool definition from a list of properties, and reads the name back out of a
 * finished one; functionTool wraps the schema that strictObject makes.
 */
#include "agent/tool_schema.h"

namespace corvel::agent {

using core::Json;

Json strictObject(const std::vector<ToolProperty>& properties) {
  Json props = Json::object();
  Json required = Json::array();
  for (const auto& [name, schema] : properties) {
    props[name] = schema;
    // One pass fills both, so a name given twice would keep a single schema, the last, yet stand
    // twice in `required`.
    required.push_back(name);
  }
  return Json{{"type", "object"}, {"properties", props}, {"required", required}, {"additionalProperties", false}};
}

Json functionTool(std::string_view name, std::string_view description, const std::vector<ToolProperty>& properties) {
  return Json{{"type", "function"},
              {"function", {{"name", name}, {"description", description}, {"parameters", strictObject(properties)}}}};
}

std::string toolName(const Json& definition) {
  const Json* function = definition.is_object() ? core::Field(definition, "function") : nullptr;
  if (function == nullptr || !function->is_object()) return {};
  auto it = function->find("name");
  if (it == function->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string toolNamePrefix(const Config& cfg) { return cfg.Provider == "claudecode" ? "mcp__corvel_todo__" : ""; }

}  // namespace corvel::agent
