// The browser's WebAuthn API spoken in the JSON form the server reads and
// writes: byte strings as unpadded base64url.

function toBytes(s: string): ArrayBuffer {
  const b64 = s.replace(/-/g, '+').replace(/_/g, '/') + '==='.slice((s.length + 3) % 4);
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out.buffer;
}

function toText(b: ArrayBuffer | null | undefined): string | undefined {
  if (!b) return undefined;
  const u = new Uint8Array(b);
  let bin = '';
  for (let i = 0; i < u.length; i++) bin += String.fromCharCode(u[i]);
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

type Json = Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any

function header(cred: PublicKeyCredential) {
  return { id: cred.id, rawId: toText(cred.rawId), type: cred.type };
}

export function supported(): boolean {
  return typeof window !== 'undefined' && !!window.PublicKeyCredential;
}

export async function create(options: { publicKey: Json }): Promise<Json> {
  const o = options.publicKey;
  const publicKey: PublicKeyCredentialCreationOptions = {
    ...o,
    challenge: toBytes(o.challenge),
    user: { ...o.user, id: toBytes(o.user.id) },
    excludeCredentials: (o.excludeCredentials ?? []).map((c: Json) => ({ ...c, id: toBytes(c.id) })),
  } as PublicKeyCredentialCreationOptions;
  const cred = (await navigator.credentials.create({ publicKey })) as PublicKeyCredential | null;
  if (!cred) throw new Error('no credential was made');
  const r = cred.response as AuthenticatorAttestationResponse;
  return {
    ...header(cred),
    response: {
      clientDataJSON: toText(r.clientDataJSON),
      attestationObject: toText(r.attestationObject),
      transports: typeof r.getTransports === 'function' ? r.getTransports() : undefined,
    },
  };
}

export async function get(options: { publicKey: Json }): Promise<Json> {
  const o = options.publicKey;
  const publicKey: PublicKeyCredentialRequestOptions = {
    ...o,
    challenge: toBytes(o.challenge),
    allowCredentials: (o.allowCredentials ?? []).map((c: Json) => ({ ...c, id: toBytes(c.id) })),
  } as PublicKeyCredentialRequestOptions;
  const cred = (await navigator.credentials.get({ publicKey })) as PublicKeyCredential | null;
  if (!cred) throw new Error('no credential was chosen');
  const r = cred.response as AuthenticatorAssertionResponse;
  return {
    ...header(cred),
    response: {
      clientDataJSON: toText(r.clientDataJSON),
      authenticatorData: toText(r.authenticatorData),
      signature: toText(r.signature),
      userHandle: toText(r.userHandle),
    },
  };
}
