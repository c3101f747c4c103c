// The cast of the marketplace's browser tests, written straight into the
// database: organisations and users signing in with the administrator's
// password.
import { randomUUID } from 'node:crypto';
import { ADMIN, sql } from './harness.mjs';

// A copy of the administrator's row (same password) as `who` with `role` in
// `tenant` (the administrator's own without one); its id.
export function addUser(server, who, role, tenant) {
  const id = randomUUID();
  sql(server,
    `INSERT INTO users (id, created_at, updated_at, tlp, archived, email, username, first_name, last_name, password, enabled, ` +
    `session_expire, stripe_account_ready, verified, totp_enabled, default_cluster_openness, preferred_currency, role_type, user_tenant) ` +
    `SELECT '${id}', created_at, updated_at, 'amber', archived, '${who.email}', '${who.email.split('@')[0]}', first_name, last_name, ` +
    `password, enabled, session_expire, stripe_account_ready, verified, totp_enabled, default_cluster_openness, preferred_currency, ` +
    `'${role}', ${tenant ? `'${tenant}'` : 'user_tenant'} FROM users WHERE email = '${ADMIN.email}'`);
  return id;
}

// An organisation named `name` with no balance; its id.
export function addTenant(server, name) {
  const id = randomUUID();
  const now = new Date().toISOString();
  sql(server, `INSERT INTO tenants (id, created_at, updated_at, tlp, archived, name, nqx_balance, attribution_policy, ingest_auto_approve) ` +
    `VALUES ('${id}', '${now}', '${now}', 'white', false, '${name}', 0, 'username', false)`);
  return id;
}
