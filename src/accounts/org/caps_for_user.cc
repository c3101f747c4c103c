/*
 * Gathers the facts that Compute needs and runs it. The operator summary comes from the
 * configuration record and the settings, the rights from the user's grants, and the enrichment
 * switch from the tenant's own record. Each look-up stands alone: when one fails, its facts keep
 * their false defaults and the rest are still used. The user's Tenant edge must be loaded
 * beforehand, as it is read here but not fetched.
 */
#include "accounts/org/caps_for_user.h"

#include "accounts/org/grants.h"
#include "core/logger.h"
#include "core/settings.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/platform_config.h"
#include "data/gen/tenant.h"
#include "data/gen/tenant_enrichment_config.h"
#include "data/gen/user.h"

namespace nq::accounts {
namespace {

void Warn(std::string_view msg, const data::User& u, const Error& e) {
  logger::L().Warn(msg, {logger::String("user_id", u.ID.String()), logger::Err(e)});
}

}  // namespace

CapsAndOperator ComputeCapsAndOperator(const Context& ctx, const data::Client& db, const data::User& u) {
  const settings::Settings& st = settings::Get();
  OperatorConfigSummary op;
  // The record is created on first use elsewhere; a missing one holds no keys.
  auto pc = db.PlatformConfig().Query().First(ctx);
  if (pc.ok()) {
    const data::PlatformConfig& r = **pc;
    // A service counts as configured only when every listed value is present; one key without its
    // partner reads as not configured.
    op.stripe_configured = !r.StripeSecretKey.empty() && !r.StripeWebhookSecret.empty();
    op.google_oauth_configured = !r.GoogleClientID.empty() && !r.GoogleClientSecret.empty();
    op.resend_configured = !r.ResendAPIKey.empty();
    op.forgejo_configured = !r.ForgejoBaseURL.empty() && !r.ForgejoToken.empty() && !r.ForgejoRepo.empty();
  } else if (!data::IsNotFound(pc.error())) {
    Warn("computeCapsAndOperator: load PlatformConfig", u, pc.error());
  }
  // An empty deployment is not "local", which agrees with Compute treating empty as hosted.
  op.marketplace_available = st.marketplace && st.deployment != "local";
  op.immudb_configured = st.deployment != "local";

  auto ras = LoadGrants(ctx, db, u.ID);
  // Stays empty when the grants cannot be read, so the checks below run against no grants.
  RoleAssignments list;
  if (ras.ok()) {
    list = *ras;
  } else {
    Warn("computeCapsAndOperator: load RoleAssignments", u, ras.error());
  }

  ComputeInput in;
  in.role_type = u.RoleType;
  in.org_role = u.OrgRole;
  in.email = u.Email;
  in.deployment = st.deployment;
  in.environment = st.environment;
  in.op = op;
  // AI providers and cluster ownership are not offered by this installation
  // yet: their facts read as absent.
  in.platform_admin = IsAdmin(list);
  if (u.Edges.Tenant) {
    // The tenant's enrichment switch, read without creating its settings.
    namespace tec = data::tenantenrichmentconfig;
    auto cfg = db.TenantEnrichmentConfig().Query().Where(tec::Tenant.HasWith({data::tenant::ID(u.Edges.Tenant->ID)})).First(ctx);
    if (cfg.ok()) {
      in.enrichment_enabled = (*cfg)->EnrichmentEnabled;
    } else if (!data::IsNotFound(cfg.error())) {
      Warn("computeCapsAndOperator: load TenantEnrichmentConfig", u, cfg.error());
    }
  }
  in.catalog_publisher = st.catalog_publisher;
  // An organisation administrator gets both rights without a grant; others need permission "a" on
  // the matching scope within their own tenant. A user without a tenant keeps both false.
  if (IsOrgAdmin(u)) {
    in.cluster_admin = in.graph_admin = true;
  } else if (u.Edges.Tenant) {
    in.cluster_admin = HasPermission(list, "cluster_admin", "a", u.Edges.Tenant->ID);
    in.graph_admin = HasPermission(list, "graph", "a", u.Edges.Tenant->ID);
  }
  // The summary is returned beside the flags because Compute does not pass all of it on:
  // resend_configured affects no flag.
  return {Compute(in), op};
}

Capabilities ComputeCapsForUser(const Context& ctx, const data::Client& db, const data::User& u) {
  return ComputeCapsAndOperator(ctx, db, u).caps;
}

}  // namespace nq::accounts
