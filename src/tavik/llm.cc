#include "tavik/llm.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace nq::tavik::llm {

std::string ProviderError::Message() const {
  if (!err) return "provider error";
  if (provider.empty()) return err.Message();
  return provider + ": " + err.Message();
}

Error WrapProviderError(std::string provider, std::string model_id, ModelClass cls, Error cause) {
  int status = 0;
  if (const auto* pe = cause.As<ProviderError>()) status = pe->http_status;
  return Error(std::make_shared<ProviderError>(std::move(provider), std::move(model_id), std::move(cls), status,
                                               std::move(cause)));
}

Error StatusError(int http_status, std::string text) {
  return Error(std::make_shared<ProviderError>("", "", "", http_status, NewError(ErrorKind::kUnavailable, std::move(text))));
}

const std::vector<ModelClass>& ValidClasses() {
  static const std::vector<ModelClass> classes{"fast", "balanced", "best", "vision"};
  return classes;
}

bool ValidClass(std::string_view cls) {
  const auto& all = ValidClasses();
  return std::find(all.begin(), all.end(), cls) != all.end();
}

Result<std::string> Resolve(const ProviderConfig* cfg, std::string_view cls) {
  if (cfg == nullptr) return NewError(ErrorKind::kInvalidInput, "llm: no provider configured for tenant");
  if (!ValidClass(cls)) return Errorf(ErrorKind::kInvalidInput, "llm: unknown model class {}", Quote(cls));
  auto it = cfg->model_map.find(std::string(cls));
  if (it == cfg->model_map.end() || it->second.empty()) {
    return Errorf(ErrorKind::kInvalidInput,
                  "llm: provider {} has no model mapped for class {}; configure one in Settings \u2192 AI Provider",
                  Quote(cfg->provider), Quote(cls));
  }
  return it->second;
}

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

void Registry::Register(std::shared_ptr<const Provider> p) {
  std::string name = p->Name();
  WriterLock lk(mu_);
  if (providers_.count(name)) throw std::logic_error(fmt::format("tavik/llm: provider {} already registered", Quote(name)));
  providers_.emplace(std::move(name), std::move(p));
}

Result<std::shared_ptr<const Provider>> Registry::Get(std::string_view name) const {
  ReaderLock lk(mu_);
  if (auto it = providers_.find(name); it != providers_.end()) return it->second;
  std::vector<std::string> names;
  for (const auto& [n, _] : providers_) names.push_back(n);
  return Errorf(ErrorKind::kInvalidInput, "llm: no provider {} registered (have: {})", Quote(name), ListText(names));
}

std::vector<std::shared_ptr<const Provider>> Registry::List() const {
  ReaderLock lk(mu_);
  std::vector<std::shared_ptr<const Provider>> out;
  for (const auto& [_, p] : providers_) out.push_back(p);
  return out;
}

}  // namespace nq::tavik::llm
