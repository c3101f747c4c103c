/*
 * Turns plain facts about a user and the installation into capability flags, and the flags into
 * JSON. Compute first reduces its input to short booleans and then sets each flag as an expression
 * over them, so a role rule changes in one place. The flag list macro in the header produces both
 * the struct members and the JSON keys, and Has looks names up in that JSON, so the three cannot
 * drift apart.
 */
#include "accounts/org/capabilities.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace nq::accounts {
namespace {

// Domains of public free mail services.
constexpr std::array<std::string_view, 29> kFreeEmailDomains = {
    "gmail.com",     "googlemail.com", "yahoo.com",  "yahoo.co.uk", "ymail.com",   "rocketmail.com",
    "outlook.com",   "hotmail.com",    "live.com",   "msn.com",     "proton.me",   "protonmail.com",
    "protonmail.ch", "pm.me",          "icloud.com", "me.com",      "mac.com",     "aol.com",
    "fastmail.com",  "tutanota.com",   "hey.com",    "zoho.com",    "mail.com",    "gmx.com",
    "gmx.net",       "yandex.com",     "yandex.ru",  "duck.com",    "disroot.org"};

}  // namespace

bool IsFreeEmailAddr(std::string_view email) {
  auto at = email.rfind('@');
  if (at == std::string_view::npos || at + 1 == email.size()) return false;
  std::string domain(email.substr(at + 1));
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(domain.begin(), domain.end(), domain.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return std::find(kFreeEmailDomains.begin(), kFreeEmailDomains.end(), domain) != kFreeEmailDomains.end();
}

Capabilities Compute(const ComputeInput& in) {
  const bool A = in.role_type == "admin";
  const bool O = in.role_type == "operator";
  const bool R = in.role_type == "researcher";
  // An "operator" counts as an organisation administrator only with org_role "org_admin"; an
  // "admin" does so with any org_role. A "researcher" with "org_admin" does not.
  const bool OA = A || (O && in.org_role == "org_admin");
  // An unset deployment is treated as hosted.
  const bool H = in.deployment == "hosted" || in.deployment.empty();
  const bool S = in.op.stripe_configured, G = in.op.google_oauth_configured, FJ = in.op.forgejo_configured;
  const bool MK = in.op.marketplace_available, IM = in.op.immudb_configured;
  const bool FM = OA && IsFreeEmailAddr(in.email);
  const bool AI = in.has_ai_provider, EN = in.enrichment_enabled, PA = in.platform_admin;
  const bool CP = in.catalog_publisher, CA = in.cluster_admin, GA = in.graph_admin, OC = in.owns_clusters;
  Capabilities c;
  c.can_see_feedback_inbox = H && A && FJ;
  c.can_see_platform_admin = H && A;
  c.can_see_platform_users = H && A;
  c.can_see_platform_schemas = PA;
  c.can_publish_schema_catalog = PA && CP;
  c.can_see_reconciliation = H && A && S;
  c.can_configure_resend = H && A;
  c.can_configure_forgejo = H && A;
  c.can_configure_platform_stripe = H && A;
  c.can_edit_platform_pricing = H && A;
  c.can_edit_platform_rate_limits = H && A;
  c.can_view_all_tenants = H && A;
  c.can_configure_google_oauth = OA;
  c.can_run_setup_wizard = H && A;
  c.can_manage_org_users = OA;
  c.can_see_workspace = OA;
  c.can_see_settings = OA || GA || CA;
  c.can_see_identity = OA;
  c.can_see_api_keys = OA;
  c.can_edit_graph_schema = OA || GA;
  c.can_manage_plugins = OA;
  c.can_submit_samples = OA;
  c.can_administer_tenant = OA;
  c.can_administer_clusters = CA;
  c.can_review_owned_clusters = CA || OC;
  // An administrator on a free mail domain is refused here, though the other OA flags still hold
  // for the same user.
  c.can_configure_attribution = OA && !FM;
  c.can_post_bounties = H && MK && (A || O);
  c.can_browse_bounties = H && MK && A;
  c.can_submit_to_bounties = H && MK && R;
  c.can_see_billing_page = H && S && (O || R);
  c.can_use_stripe_connect = H && S && R;
  c.can_grant_bounty_scopes = H && MK && OA;
  c.can_use_google_sso = G;
  c.can_use_saml_sso = true;
  c.can_create_private_consortium = OA;
  c.can_run_federated_queries = true;
  c.can_use_full_api = true;
  c.can_contribute_to_ferv = true;
  c.can_view_audit_ledger = IM && OA;
  c.can_export_audit_ledger = IM && OA;
  c.can_view_dashboard = A || O;
  c.can_view_detections = A || O;
  c.can_view_threat_graph = A || O;
  c.can_view_inventory = A || O;
  c.can_view_insights = A || O;
  c.can_view_docs = A || O || R;
  c.can_view_graph = A || O || R;
  c.can_use_nqql = A || O || R;
  c.has_ai_provider = AI;
  // Constant, unlike has_ai_provider above, which follows the input.
  c.ai_provider_nq = true;
  c.can_manage_skill_runs = OA && AI;
  c.can_use_skill_auto_link = A;
  c.can_use_skill_enrich_indicator = A;
  c.can_use_skill_triage_new_intel = A;
  c.can_use_skill_draft_insight = A;
  c.can_use_skill_suggest_hunts = A;
  c.can_use_nqql_copilot = A;
  c.can_enrich_ioc = EN;
  c.can_use_mcp_server = A;
  c.can_review_staged_writes = A;
  c.can_edit_skill_policy = A;
  c.should_see_threat_graph_prefs = O;
  c.should_see_welcome_flow = O || R;
  // An unknown role_type also lands on "/dashboard", even though can_view_dashboard is then false.
  c.default_landing_path = R ? "/bounty" : "/dashboard";
  c.is_dev_environment = in.environment == "dev";
  return c;
}

nlohmann::ordered_json Capabilities::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
// Each flag expands to an assignment whose key is the member's own name, so renaming a flag in the
// list renames its JSON key as well. The ordered JSON type keeps the order of insertion, with the
// two keys below last.
#define NQ_CAP_JSON_(k) j[#k] = k;
  NQ_CAPABILITY_FLAGS(NQ_CAP_JSON_)
#undef NQ_CAP_JSON_
  j["default_landing_path"] = default_landing_path;
  j["is_dev_environment"] = is_dev_environment;
  return j;
}

bool Capabilities::Has(std::string_view name) const {
  // Builds the whole object for one look-up, so a caller testing many flags does better to read
  // the members. The is_boolean test comes before get, which would throw on the text value.
  nlohmann::ordered_json j = ToJSON();
  auto it = j.find(std::string(name));
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace nq::accounts
