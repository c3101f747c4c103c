/*
 * Turns the embedded schema files into one list, built on first use and kept for the life of the
 * program. Loaded() holds that list by reference, and the public functions copy from it: whole
 * records, definition documents, or one document found by its catalog id. Broken embedded data is
 * treated as a programming error and thrown, not returned.
 */
#include "catalog/builtin.h"

#include <stdexcept>

#include "core/embed.h"
#include "core/json.h"

namespace nq::community {

const nq::embed::Tree& SchemaFiles();  // generated from schemas/

namespace {

// Parses into ordered_json so that keys keep the order of the file; a malformed file throws the
// parser's own exception.
nlohmann::ordered_json ReadEmbedded(std::string_view file) {
  auto data = SchemaFiles().ReadFile("schemas/" + std::string(file));
  if (!data) throw std::logic_error("built-in community schema file missing: " + std::string(file));
  return nlohmann::ordered_json::parse(*data);
}

std::string TextField(const nlohmann::ordered_json& doc, const char* key, std::string_view file) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string())
    throw std::logic_error("built-in community schema " + std::string(file) + ": " + key + " is not text");
  return it->get<std::string>();
}

// Parsed once; the embedded files never change while the program runs.
const std::vector<BuiltinSchema>& Loaded() {
  // Initialisation of a local static runs once even when several threads arrive together. If the
  // lambda throws, the list stays uninitialised and the next call tries again.
  static const std::vector<BuiltinSchema> schemas = [] {
    std::vector<BuiltinSchema> out;
    // The registry is a list of ids, and its order becomes the order of every result: "stix21"
    // leads to "schemas/stix21.json".
    for (const auto& id : ReadEmbedded("registry.json")) {
      std::string file = id.get<std::string>() + ".json";
      auto doc = ReadEmbedded(file);
      auto td = doc.find("type_definitions");
      if (td == doc.end() || !td->is_object())
        throw std::logic_error("built-in community schema " + file + ": type_definitions is not an object");
      BuiltinSchema s;
      s.catalog_id = id.get<std::string>();
      s.name = TextField(doc, "name", file);
      s.description = TextField(doc, "description", file);
      // The text has to come from the ordered document. The plain json parsed from it on the next
      // line sorts its keys, so the declared order survives in the text alone.
      s.type_definitions_text = DumpJson(*td);
      s.type_definitions = nlohmann::json::parse(s.type_definitions_text);
      out.push_back(std::move(s));
    }
    return out;
  }();
  return schemas;
}

// The accessors below pass fixed ids, so an id taken out of the registry makes its accessor throw
// when called, not at build time.
nlohmann::json ById(std::string_view catalog_id) {
  for (const auto& s : Loaded())
    if (s.catalog_id == catalog_id) return s.Definition();
  throw std::logic_error("no built-in community schema " + std::string(catalog_id));
}

}  // namespace

nlohmann::json BuiltinSchema::Definition() const {
  return {{"name", name}, {"description", description}, {"type_definitions", type_definitions}};
}

std::vector<BuiltinSchema> Builtins() { return Loaded(); }

std::vector<nlohmann::json> All() {
  std::vector<nlohmann::json> out;
  for (const auto& s : Loaded()) out.push_back(s.Definition());
  return out;
}

std::vector<CatalogEntry> CatalogEntries() {
  std::vector<CatalogEntry> out;
  for (const auto& s : Loaded()) out.push_back({s.catalog_id, s.Definition()});
  return out;
}

nlohmann::json Stix21Schema() { return ById("stix21"); }
nlohmann::json AttackSchema() { return ById("attack"); }
nlohmann::json DiamondSchema() { return ById("diamond"); }
nlohmann::json VerisSchema() { return ById("veris"); }
nlohmann::json KillChainSchema() { return ById("killchain"); }
nlohmann::json IRSchema() { return ById("ir"); }
nlohmann::json D3fendSchema() { return ById("d3fend"); }
nlohmann::json HandleExtension() { return ById("handles"); }
nlohmann::json WalletAddressExtension() { return ById("wallets"); }
nlohmann::json VulnSoftwareExtension() { return ById("vulns"); }

}  // namespace nq::community
