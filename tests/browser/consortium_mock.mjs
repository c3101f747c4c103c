// A small in-memory stand-in for the consortium and invitation routes under
// /api/v1/consortium/, answered inside the browser through request
// interception: the same paths, bodies, answers and error texts as the
// server's, for one signed-in caller. Everything else goes to the real server.
import { createHash, randomBytes, randomUUID } from 'node:crypto';

const ZERO = '0001-01-01T00:00:00Z';
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const now = () => new Date().toISOString().replace(/\.\d+Z$/, 'Z');
const sha256 = (s) => createHash('sha256').update(s).digest('hex');
const fail = (status, error, extra = {}) => ({ status, body: { error, ...extra } });
const unknownField = (k) => `unknown field "${k}" \u2014 this endpoint does not accept it; it would previously have been ignored silently`;

function node(extra) {
  const t = now();
  return { id: randomUUID(), created_at: t, updated_at: t, tlp: 'white', archived: false, ...extra };
}

export class ConsortiumMock {
  // `caller`: { tenant: {id, name}, user: {id, email, username}, platformAdmin, orgAdmin }
  constructor(origin, caller) {
    this.origin = origin;
    this.caller = { platformAdmin: true, orgAdmin: true, ...caller };
    this.consortia = [];
    this.memberships = []; // { rec, consortium, tenant }
    this.invites = []; // { rec, consortium, tokenHash, passphrase, invitee, invitedBy }
    this.calls = [];
    this.broker = null; // { status, error }: the broker keys of an invitation's creation answer
  }

  // Puts a consortium in place: `owner` and each of `others` is a tenant {id, name}.
  seed({ name, owner, others = [], visibility = 'private', description = '' }) {
    const c = node({ name, slug: name, description, visibility });
    this.consortia.push(c);
    this.join(c.id, owner, 'owner');
    for (const t of others) this.join(c.id, t, 'member');
    return c;
  }

  join(consortium, tenant, role = 'member') {
    const rec = node({ joined_at: now(), revoked_at: ZERO, role });
    this.memberships.push({ rec, consortium, tenant });
    return rec;
  }

  // An invitation with a known token; `acceptedBy` makes it one that waits for approval.
  invite(consortium, { token = randomBytes(32).toString('hex'), passphrase = '', acceptedBy, expiresAt } = {}) {
    const rec = node({
      expires_at: expiresAt ?? new Date(Date.now() + 7 * 86400e3).toISOString().replace(/\.\d+Z$/, 'Z'),
      pending: !!acceptedBy,
      approved: false,
      ...(acceptedBy ? { accepted_at: now() } : {}),
    });
    this.invites.push({ rec, consortium, tokenHash: sha256(token), passphrase, invitee: acceptedBy, invitedBy: this.caller.user });
    return { rec, token };
  }

  activeOf(consortium) {
    return this.memberships.filter((m) => m.consortium === consortium);
  }

  isMember(consortium, tenant, role) {
    return this.activeOf(consortium).some((m) => m.tenant?.id === tenant && (!role || m.rec.role === role));
  }

  json(c) {
    const memberships = this.activeOf(c.id).map((m) => ({ ...m.rec, edges: m.tenant ? { tenant: m.tenant } : {} }));
    return { ...c, edges: { memberships } };
  }

  async attach(page) {
    await page.setRequestInterception(true);
    const prefix = `${this.origin}/api/v1/consortium/`;
    page.on('request', (req) => {
      if (!req.url().startsWith(prefix)) return void req.continue();
      const path = new URL(req.url()).pathname.slice('/api/v1'.length);
      const raw = req.postData() ?? '';
      this.calls.push({ method: req.method(), path, body: raw, csrf: req.headers()['x-csrf-token'] ?? '' });
      const r = this.answer(req.method(), path, raw);
      void req.respond(
        r.status === 204
          ? { status: 204, body: '' }
          : { status: r.status, contentType: 'application/json', body: JSON.stringify(r.body) },
      );
    });
  }

  // The calls made with `method` to a path matching `re`.
  made(method, re) {
    return this.calls.filter((c) => c.method === method && re.test(c.path));
  }

  answer(method, path, raw) {
    const p = path.split('/').filter(Boolean); // ['consortium', ...]
    const me = this.caller;
    // The strict reader (required body) and the optional one; `keys` are the record's.
    const read = (keys, optional) => {
      if (raw === '') return optional ? { value: {} } : { err: fail(400, 'invalid request body') };
      let v;
      try {
        v = JSON.parse(raw);
      } catch {
        return { err: fail(400, 'invalid request body') };
      }
      if (!v || typeof v !== 'object' || Array.isArray(v)) return { err: fail(400, 'invalid request body') };
      const extra = Object.keys(v).find((k) => !keys.includes(k));
      return extra ? { err: fail(400, unknownField(extra)) } : { value: v };
    };
    const byId = (id) => this.consortia.find((c) => c.id === id);
    const owner = (id) => this.isMember(id, me.tenant.id, 'owner');

    if (p.length === 1) {
      if (method === 'GET') return { status: 200, body: this.consortia.filter((c) => this.isMember(c.id, me.tenant.id)).map((c) => this.json(c)) };
      if (method === 'POST') {
        if (!me.orgAdmin) return fail(403, 'consortium admin role required', { required_role: 'consortium_admin' });
        const { value, err } = read(['name', 'slug', 'description', 'visibility']);
        if (err) return err;
        if (!value.name) return fail(400, 'name is required');
        const visibility = value.visibility || 'private';
        if (!['private', 'public', 'public_auto_join'].includes(visibility)) {
          return fail(400, 'visibility must be one of: private, public, public_auto_join');
        }
        if (visibility !== 'private' && !me.platformAdmin) return fail(403, 'only platform admins can create public consortiums');
        const c = node({ name: value.name, slug: value.slug || value.name, description: value.description ?? '', visibility });
        this.consortia.push(c);
        this.join(c.id, me.tenant, 'owner');
        return { status: 201, body: c };
      }
    }
    // POST /consortium/invites/:token/accept/
    if (p[1] === 'invites' && p.length === 4 && p[3] === 'accept' && method === 'POST') {
      const { value, err } = read(['passphrase'], true);
      if (err) return err;
      const inv = this.invites.find((i) => i.tokenHash === sha256(decodeURIComponent(p[2])) && !i.rec.approved);
      if (!inv || Date.now() > Date.parse(inv.rec.expires_at)) return fail(404, 'invite not found or expired');
      if (inv.rec.pending) return fail(409, 'invite has already been accepted');
      if (inv.passphrase && value.passphrase !== inv.passphrase) return fail(403, 'incorrect passphrase');
      if (this.isMember(inv.consortium, me.tenant.id)) return fail(409, 'tenant is already a member of this consortium');
      Object.assign(inv.rec, { pending: true, accepted_at: now() });
      inv.invitee = me.tenant;
      return { status: 200, body: { status: 'pending', invite_id: inv.rec.id, message: 'Invite accepted and pending owner approval.' } };
    }

    const id = p[1];
    if (!UUID.test(id)) return fail(400, 'invalid consortium id');
    const c = byId(id);
    const rest = p.slice(2).join('/');
    if (rest === '') {
      if (method === 'GET') return c && this.isMember(id, me.tenant.id) ? { status: 200, body: this.json(c) } : fail(404, 'not found');
      if (method === 'PUT') {
        if (!owner(id)) return fail(403, 'only the consortium owner can update consortium details');
        const { value, err } = read(['name', 'description']);
        if (err) return err;
        if (value.name) c.name = value.name;
        if (value.description) c.description = value.description;
        c.updated_at = now();
        return { status: 200, body: c };
      }
      if (method === 'DELETE') {
        if (!owner(id)) return fail(403, 'only the consortium owner can delete a consortium');
        if (this.activeOf(id).length > 1) return fail(409, 'cannot delete a consortium that still has members');
        this.memberships = this.memberships.filter((m) => m.consortium !== id);
        this.invites = this.invites.filter((i) => i.consortium !== id);
        this.consortia = this.consortia.filter((x) => x.id !== id);
        return { status: 204 };
      }
    }
    if ((rest === 'leave' && method === 'POST') || (rest === 'membership' && method === 'DELETE')) {
      if (!me.orgAdmin) return fail(403, 'org admin role required', { required_role: 'org_admin' });
      const { err } = read(['reason'], true);
      if (err) return err;
      const row = this.memberships.find((m) => m.consortium === id && m.tenant?.id === me.tenant.id);
      if (!row) return fail(404, 'not a member of this consortium');
      if (row.rec.role === 'owner') return fail(422, 'owner must dissolve the consortium instead of leaving');
      this.memberships = this.memberships.filter((m) => m !== row);
      return { status: 204 };
    }
    if (p[2] === 'members' && p.length === 4 && method === 'DELETE') {
      if (!owner(id)) return fail(403, 'only the consortium owner can remove members');
      if (!UUID.test(p[3])) return fail(400, 'invalid membership id');
      const row = this.memberships.find((m) => m.consortium === id && m.rec.id === p[3]);
      if (!row) return fail(404, 'member not found');
      this.memberships = this.memberships.filter((m) => m !== row);
      return { status: 204 };
    }
    if (p[2] === 'invites') {
      const notOwner = fail(403, 'only the consortium owner can perform this action');
      if (p.length === 3 && method === 'POST') {
        const { value, err } = read(['passphrase']);
        if (err) return err;
        if (!owner(id)) return notOwner;
        const { rec, token } = this.invite(id, { passphrase: value.passphrase ?? '' });
        return {
          status: 201,
          body: {
            invite_id: rec.id,
            token,
            invite_url: `/consortium/invites/${token}/accept/`,
            share_url: `${this.origin}/consortium/?invite=${token}`,
            passphrase_set: !!value.passphrase,
            expires_at: rec.expires_at,
            ...(this.broker ? { broker_registration_status: this.broker.status } : {}),
            ...(this.broker?.error ? { broker_registration_error: this.broker.error } : {}),
          },
        };
      }
      if (p[3] === 'pending' && p.length === 4 && method === 'GET') {
        if (!owner(id)) return notOwner;
        const list = this.invites
          .filter((i) => i.consortium === id && i.rec.pending && !i.rec.approved)
          .map((i) => ({ ...i.rec, edges: { invitee_tenant: i.invitee, invited_by: i.invitedBy } }));
        return { status: 200, body: list };
      }
      if (p.length >= 4 && !UUID.test(p[3])) return fail(400, 'invalid invite id');
      if (p.length === 5 && p[4] === 'approve' && method === 'POST') {
        if (!owner(id)) return notOwner;
        const inv = this.invites.find((i) => i.consortium === id && i.rec.id === p[3] && i.rec.pending && !i.rec.approved);
        if (!inv) return fail(422, 'invite has not been accepted yet \u2014 nothing to approve');
        if (this.isMember(id, inv.invitee.id)) return fail(409, 'tenant is already a member of this consortium');
        const m = this.join(id, inv.invitee);
        inv.rec.approved = true;
        return { status: 201, body: m };
      }
      if (p.length === 4 && method === 'DELETE') {
        if (!owner(id)) return notOwner;
        const before = this.invites.length;
        this.invites = this.invites.filter((i) => !(i.consortium === id && i.rec.id === p[3]));
        return before === this.invites.length ? fail(404, 'invite not found') : { status: 204 };
      }
    }
    return fail(404, 'not found');
  }
}
