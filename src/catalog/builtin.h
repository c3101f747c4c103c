// The ten built-in community graph schemas, in the registry's fixed order.
//
// Each schema is declared once, as data: src/catalog/schemas/<catalog id>.json
// holds its definition document (`name`, `description`, `type_definitions`
// with `nodes` and `edges`), and schemas/registry.json lists the catalog ids
// in registry order. The files are embedded at build time and parsed on first
// use; every call below hands out fresh copies, so a caller may change what it
// receives without affecting anyone else.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace nq::community {

struct BuiltinSchema {
  std::string catalog_id;  // stable id across installations, e.g. "stix21"
  std::string name;        // the key by which seeding recognises an existing row
  std::string description;
  nlohmann::json type_definitions;    // object with `nodes` and `edges`
  std::string type_definitions_text;  // the same document as compact JSON text, keys in declared order

  // The definition document: exactly `name`, `description`, `type_definitions`.
  nlohmann::json Definition() const;
};

// The pair of a built-in definition and its catalog id.
struct CatalogEntry {
  std::string catalog_id;
  nlohmann::json def;
};

// Every built-in schema, in registry order.
std::vector<BuiltinSchema> Builtins();

// The ten definition documents, in registry order.
std::vector<nlohmann::json> All();

// The ten (catalog id, definition) pairs, in registry order.
std::vector<CatalogEntry> CatalogEntries();

// The definition document of one built-in schema.
nlohmann::json Stix21Schema();
nlohmann::json AttackSchema();
nlohmann::json DiamondSchema();
nlohmann::json VerisSchema();
nlohmann::json KillChainSchema();
nlohmann::json IRSchema();
nlohmann::json D3fendSchema();
nlohmann::json HandleExtension();
nlohmann::json WalletAddressExtension();
nlohmann::json VulnSoftwareExtension();

}  // namespace nq::community
