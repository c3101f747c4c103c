// The four model clients behind llm::Provider, registered under "anthropic",
// "openai", "google" and "nq". Each uses the HTTP client it is handed: the
// host's for addresses the operator set, a guarded one for a tenant's own
// base address. None retries; none keeps state between calls.
#pragma once

#include "tavik/llm.h"
#include "tavik/providers/common.h"

#include <memory>

namespace nq::tavik::providers {

inline constexpr char kAnthropicBaseURL[] = "https://api.anthropic.com";
inline constexpr char kOpenAIBaseURL[] = "https://api.openai.com";
inline constexpr char kGoogleBaseURL[] = "https://generativelanguage.googleapis.com";

std::shared_ptr<const llm::Provider> NewAnthropic(ClientOptions o);
std::shared_ptr<const llm::Provider> NewOpenAI(ClientOptions o);
std::shared_ptr<const llm::Provider> NewGoogle(ClientOptions o);
// The hosted nq service has no built-in address: the host sets one.
std::shared_ptr<const llm::Provider> NewNQ(ClientOptions o);

}  // namespace nq::tavik::providers
