#include "plugin/manage/manage.h"

#include "core/logger.h"
#include "core/strings.h"
#include "data/driver/casefold.h"
#include "data/gen/tenant.h"
#include "enrichment/wasm_source.h"
#include "plugin/bundled.h"
#include "plugin/fetcher.h"
#include "plugin/plugin.h"
#include "plugin/wasm.h"

#include <openssl/evp.h>

namespace nq::pluginsvc {
namespace {

namespace tp = data::tenantplugin;
using OJson = nlohmann::ordered_json;

std::string QuoteText(const std::string& s) { return Quote(s); }

Error Validation(std::string msg) { return ValidationError(std::move(msg)); }

Error ValidateWASM(const Deps& d, const Context& ctx, const std::string& module) {
  if (module.empty()) return Validation("a compiled .wasm module is required");
  if (module.size() > kMaxModuleBytes) {
    return Validation("module too large (" + std::to_string(module.size()) + " bytes; max " +
                      std::to_string(kMaxModuleBytes) + ")");
  }
  plugin::Options opts;
  opts.stop = d.sources.stop;
  auto p = plugin::LoadWasm(module, opts, d.sources.wasm);
  if (!p.ok()) return Validation("invalid wasm module: " + p.error().Message());
  auto probe = p.value()->Invoke(ctx, "request", plugin::Value{{"value", "8.8.8.8"}, {"kind", "ip"}});
  p.value()->Close();
  if (!probe.ok()) {
    return Validation("module failed the enrichment ABI check (expected a `request` op returning JSON): " +
                      probe.error().Message());
  }
  return Error();
}

Error Validate(const Deps& d, const Context& ctx, std::string lang, const std::string& kind,
               const std::string& source, const std::string& module) {
  if (lang.empty()) lang = "lua";
  if (!kind.empty() && kind != plugin::kKindEnrichment) return Validation("unsupported plugin kind " + QuoteText(kind));
  if (lang == "lua") {
    if (source.empty()) return Validation("source is required");
    if (Error e = plugin::ValidateLua(source)) return Validation("Lua syntax error: " + e.Message());
    return Error();
  }
  if (lang == "wasm") return ValidateWASM(d, ctx, module);
  return Validation("unsupported runtime " + QuoteText(lang) + " (lua or wasm)");
}

Error ReservedRefusal(const std::string& name) {
  const std::string hit = ReservedName(name);
  if (hit.empty()) return Error();
  return Validation("name " + QuoteText(hit) + " is reserved by a built-in or bundled source — choose another");
}

// Names are unique within the tenant in any letter case.
Error NameInUse(const Deps& d, const Context& ctx, const Uuid& tenant, const std::string& name, const Uuid& except) {
  auto n = d.db.TenantPlugin()
               .Query()
               .Where({tp::Tenant.HasWith({data::tenant::ID(tenant)}), tp::Name.EqualFold(name), tp::ID.NEQ(except)})
               .Exist(ctx);
  if (!n.ok()) return n.error();
  if (n.value()) {
    return Validation("name " + QuoteText(name) + " is already used by another plugin of this organisation");
  }
  return Error();
}

data::Bytes ToBytes(const std::string& s) { return data::Bytes(s.begin(), s.end()); }

nlohmann::json SupportsJson(const std::vector<std::string>& v) { return nlohmann::json(v); }

}  // namespace

Error ValidationError(std::string msg) { return NewError(ErrorKind::kInvalidInput, std::move(msg)); }
bool IsValidationError(const Error& e) { return e && e.Kind() == ErrorKind::kInvalidInput; }

std::string FoldName(const std::string& name) { return data::driver::FoldCase(name); }

std::string ReservedName(const std::string& name) {
  const std::string folded = FoldName(name);
  for (const auto& n : plugin::bundled::Names()) {
    if (FoldName(n) == folded) return n;
  }
  return "";
}

nq::Result<std::string> DecodeModule(const std::string& text) {
  if (text.empty()) return Validation("a compiled .wasm module is required");
  const std::string_view t = strings::Trim(text);
  std::string out;
  out.reserve(t.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0, pad = 0;
  size_t quantum = 0;  // characters of the current group of four
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\r' || c == '\n') continue;
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=' && quantum >= 2) v = -1;
    else return Validation("module is not valid base64: illegal base64 data at input byte " + std::to_string(i));
    if (v < 0) {
      ++pad;
    } else {
      if (pad > 0) return Validation("module is not valid base64: illegal base64 data at input byte " + std::to_string(i));
      acc = (acc << 6) | static_cast<uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out += static_cast<char>((acc >> bits) & 0xFF);
      }
    }
    quantum = (quantum + 1) % 4;
    if (quantum == 0) {
      if (pad > 0 && (pad > 2)) {
        return Validation("module is not valid base64: illegal base64 data at input byte " + std::to_string(i));
      }
      if (pad > 0) {
        // Padding ends the text.
        for (size_t k = i + 1; k < t.size(); ++k) {
          if (t[k] != '\r' && t[k] != '\n') {
            return Validation("module is not valid base64: illegal base64 data at input byte " + std::to_string(k));
          }
        }
      }
      acc = 0;
      bits = 0;
    }
  }
  if (quantum != 0) {
    return Validation("module is not valid base64: illegal base64 data at input byte " + std::to_string(t.size()));
  }
  if (out.size() > kMaxModuleBytes) {
    return Validation("module too large (" + std::to_string(out.size()) + " bytes; max " +
                      std::to_string(kMaxModuleBytes) + ")");
  }
  return out;
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return strings::Hex(md, n);
}

OJson ToView(const data::TenantPlugin& p) {
  OJson v;
  v["id"] = p.ID.String();
  v["name"] = p.Name;
  v["kind"] = p.Kind;
  v["lang"] = p.Lang;
  v["entrypoint"] = p.Entrypoint;
  v["supports"] = p.Supports.is_array() ? OJson(p.Supports) : OJson();
  v["enabled"] = p.Enabled;
  v["secret_configured"] = !p.Secret.empty();
  v["source"] = p.Source;
  v["module_size"] = p.Module.size();
  if (!p.ModuleSHA256.empty()) v["module_sha256"] = p.ModuleSHA256;
  return v;
}

OJson Bundled() {
  OJson list = OJson::array();
  for (const auto& b : plugin::bundled::Enrichment()) {
    list.push_back(OJson{{"name", b.name},
                         {"kind", b.kind},
                         {"lang", b.lang},
                         {"description", b.description},
                         {"doc_slug", b.doc_slug},
                         {"supports", b.supports},
                         {"needs_secret", b.needs_secret},
                         {"needs_endpoint", b.needs_endpoint},
                         {"can_submit", b.can_submit},
                         {"source", b.source}});
  }
  return list;
}

nq::Result<OJson> List(const Deps& d, const Context& ctx, const Uuid& tenant) {
  auto rows = d.db.TenantPlugin()
                  .Query()
                  .Where(tp::Tenant.HasWith({data::tenant::ID(tenant)}))
                  .Order(tp::CreatedAt.Desc())
                  .Order(tp::ID.Desc())
                  .All(ctx);
  if (!rows.ok()) return rows.error();
  OJson list = OJson::array();
  for (const auto& r : rows.value()) list.push_back(ToView(*r));
  return list;
}

nq::Result<OJson> Create(const Deps& d, const Context& ctx, const Uuid& tenant, const CreateInput& in) {
  if (in.name.empty()) return Validation("name is required");
  if (Error e = ReservedRefusal(in.name)) return e;
  if (Error e = NameInUse(d, ctx, tenant, in.name, Uuid())) {
    return IsValidationError(e) ? e : Wrap(e, "creating plugin: ");
  }
  const std::string lang = in.lang.empty() ? "lua" : in.lang;
  const std::string kind = in.kind.empty() ? std::string(plugin::kKindEnrichment) : in.kind;
  std::string module;
  if (lang == "wasm") {
    auto m = DecodeModule(in.module_base64);
    if (!m.ok()) return m.error();
    module = std::move(m.value());
  }
  if (Error e = Validate(d, ctx, lang, kind, in.source, module)) return e;
  auto b = d.db.TenantPlugin().Create();
  b.SetName(in.name).SetKind(kind).SetLang(lang).SetEntrypoint(in.entrypoint.empty() ? "enrich" : in.entrypoint);
  b.SetTenantID(tenant);
  if (in.supports) b.SetSupports(SupportsJson(*in.supports));
  if (lang == "wasm") {
    b.SetSource("").SetModule(ToBytes(module)).SetModuleSHA256(Sha256Hex(module));
  } else {
    b.SetSource(in.source);
  }
  if (!in.secret.empty()) b.SetSecret(in.secret);
  if (in.enabled) b.SetEnabled(*in.enabled);
  auto saved = b.Save(ctx);
  if (!saved.ok()) return Wrap(saved.error(), "creating plugin: ");
  return ToView(*saved.value());
}

nq::Result<OJson> Update(const Deps& d, const Context& ctx, const Uuid& tenant, const Uuid& id, const UpdateInput& in) {
  auto found =
      d.db.TenantPlugin().Query().Where({tp::ID(id), tp::Tenant.HasWith({data::tenant::ID(tenant)})}).Only(ctx);
  if (!found.ok()) return found.error();
  const data::TenantPlugin& cur = *found.value();
  auto u = d.db.TenantPlugin().UpdateOne(found.value());
  if (in.name) {
    if (Error e = ReservedRefusal(*in.name)) return e;
    if (Error e = NameInUse(d, ctx, tenant, *in.name, cur.ID)) {
      return IsValidationError(e) ? e : Wrap(e, "updating plugin: ");
    }
    u.SetName(*in.name);
  }
  if (in.source && cur.Lang == "lua") {
    if (Error e = Validate(d, ctx, cur.Lang, cur.Kind, *in.source, "")) return e;
    u.SetSource(*in.source);
  }
  if (in.module_base64 && cur.Lang == "wasm") {
    auto m = DecodeModule(*in.module_base64);
    if (!m.ok()) return m.error();
    if (Error e = Validate(d, ctx, cur.Lang, cur.Kind, "", m.value())) return e;
    u.SetModule(ToBytes(m.value())).SetModuleSHA256(Sha256Hex(m.value()));
  }
  if (in.entrypoint) u.SetEntrypoint(*in.entrypoint);
  if (in.supports) u.SetSupports(SupportsJson(*in.supports));
  if (in.secret) u.SetSecret(*in.secret);
  if (in.enabled) u.SetEnabled(*in.enabled);
  auto saved = u.Save(ctx);
  if (!saved.ok()) return Wrap(saved.error(), "updating plugin: ");
  return ToView(*saved.value());
}

Error Delete(const Deps& d, const Context& ctx, const Uuid& tenant, const Uuid& id) {
  auto gone =
      d.db.TenantPlugin().Delete().Where({tp::ID(id), tp::Tenant.HasWith({data::tenant::ID(tenant)})}).Exec(ctx);
  if (!gone.ok()) return gone.error();
  if (gone.value() == 0) return Validation("plugin not found");
  return Error();
}

OJson TestRun(const Deps& d, const Context& ctx, const TestInput& in) {
  auto failed = [](const Error& e) { return OJson{{"ok", false}, {"error", e.Message()}}; };
  if (in.lang == "wasm") {
    auto m = DecodeModule(in.module_base64);
    if (!m.ok()) return failed(m.error());
    auto out = enrichment::TestWASMModule(ctx, m.value(), in.secret, in.value, in.kind, d.sources);
    if (!out.ok()) return failed(out.error());
    return OJson{{"ok", true}, {"output", out.value()}};
  }
  // A test uses only the secret it is given: no endpoint, and no private
  // addresses beyond the operator's ranges.
  plugin::GuardedFetcher fetcher = enrichment::PluginFetcher(in.secret, "", d.sources, enrichment::Lan::kNever);
  plugin::Host host;
  host.fetch = &fetcher;
  host.logf = [](const std::string& line) { logger::L().Debug("plugin test", {logger::String("msg", line)}); };
  plugin::Options opts;
  opts.host = &host;
  opts.stop = d.sources.stop;
  auto p = plugin::LoadLua(in.source, opts);
  if (!p.ok()) return failed(p.error());
  auto answer = p.value()->Invoke(ctx, in.entrypoint.empty() ? "enrich" : in.entrypoint,
                                  plugin::EnrichInput{in.value, in.kind}.ToMap());
  p.value()->Close();
  if (!answer.ok()) return failed(answer.error());
  OJson out = OJson::object();
  for (auto it = answer.value().begin(); it != answer.value().end(); ++it) out[it.key()] = *it;
  OJson r{{"ok", true}};
  if (!out.empty()) r["output"] = out;
  return r;
}

}  // namespace nq::pluginsvc
