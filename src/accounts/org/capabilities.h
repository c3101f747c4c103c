// Capability flags: what the front end shows a signed-in user, and a few
// server-side refusals. Computed afresh from facts about the user and the
// installation at every call; never stored.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace nq::accounts {

// The 63 boolean flags, in their JSON order.
#define NQ_CAPABILITY_FLAGS(X) \
  X(can_see_feedback_inbox) \
  X(can_see_platform_admin) \
  X(can_see_platform_users) \
  X(can_see_platform_schemas) \
  X(can_publish_schema_catalog) \
  X(can_see_reconciliation) \
  X(can_configure_resend) \
  X(can_configure_forgejo) \
  X(can_configure_platform_stripe) \
  X(can_edit_platform_pricing) \
  X(can_edit_platform_rate_limits) \
  X(can_view_all_tenants) \
  X(can_configure_google_oauth) \
  X(can_run_setup_wizard) \
  X(can_manage_org_users) \
  X(can_see_workspace) \
  X(can_see_settings) \
  X(can_see_identity) \
  X(can_see_api_keys) \
  X(can_edit_graph_schema) \
  X(can_manage_plugins) \
  X(can_submit_samples) \
  X(can_administer_tenant) \
  X(can_administer_clusters) \
  X(can_review_owned_clusters) \
  X(can_configure_attribution) \
  X(can_post_bounties) \
  X(can_browse_bounties) \
  X(can_submit_to_bounties) \
  X(can_see_billing_page) \
  X(can_use_stripe_connect) \
  X(can_grant_bounty_scopes) \
  X(can_use_google_sso) \
  X(can_use_saml_sso) \
  X(can_create_private_consortium) \
  X(can_run_federated_queries) \
  X(can_use_full_api) \
  X(can_contribute_to_ferv) \
  X(can_view_audit_ledger) \
  X(can_export_audit_ledger) \
  X(can_view_dashboard) \
  X(can_view_detections) \
  X(can_view_threat_graph) \
  X(can_view_inventory) \
  X(can_view_insights) \
  X(can_view_docs) \
  X(can_view_graph) \
  X(can_use_nqql) \
  X(has_ai_provider) \
  X(ai_provider_nq) \
  X(can_manage_skill_runs) \
  X(can_use_skill_auto_link) \
  X(can_use_skill_enrich_indicator) \
  X(can_use_skill_triage_new_intel) \
  X(can_use_skill_draft_insight) \
  X(can_use_skill_suggest_hunts) \
  X(can_use_nqql_copilot) \
  X(can_enrich_ioc) \
  X(can_use_mcp_server) \
  X(can_review_staged_writes) \
  X(can_edit_skill_policy) \
  X(should_see_threat_graph_prefs) \
  X(should_see_welcome_flow)

struct Capabilities {
#define NQ_CAP_MEMBER_(k) bool k = false;
  NQ_CAPABILITY_FLAGS(NQ_CAP_MEMBER_)
#undef NQ_CAP_MEMBER_
  std::string default_landing_path;
  bool is_dev_environment = false;

  // The flag under JSON key `name`; false for unknown keys and for the text
  // default_landing_path.
  bool Has(std::string_view name) const;
  nlohmann::ordered_json ToJSON() const;
};

// Which outside services the operator has set up.
struct OperatorConfigSummary {
  bool stripe_configured = false;
  bool google_oauth_configured = false;
  bool resend_configured = false;
  bool forgejo_configured = false;
  bool marketplace_available = false;
  bool immudb_configured = false;
};

struct ComputeInput {
  std::string role_type;
  std::string org_role;
  std::string email;
  std::string deployment;
  std::string environment;
  OperatorConfigSummary op;
  bool has_ai_provider = false;
  bool enrichment_enabled = false;
  bool platform_admin = false;
  bool catalog_publisher = false;
  bool cluster_admin = false;
  bool graph_admin = false;
  bool owns_clusters = false;
};

// The pure rule: no database, no log, no error.
Capabilities Compute(const ComputeInput& in);

// Whether the domain of `email` (after the last "@", any case) is a free
// e-mail provider; false without "@" or with nothing after it.
bool IsFreeEmailAddr(std::string_view email);

}  // namespace nq::accounts
