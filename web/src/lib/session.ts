// What the browser remembers of the session without asking the server: the
// pages anyone may open, and whether this browser signed in last time. A
// public page asks for the profile only when it did, so a visitor's sign-in
// page makes no request that is bound to fail.
const PUBLIC = ['/login', '/invite', '/forgot-password', '/reset-password'];
const KEY = 'nq-signed-in';

export function isPublicPath(pathname: string): boolean {
  return pathname === '/' || PUBLIC.some((p) => pathname.startsWith(p));
}

export function rememberSignedIn(on: boolean): void {
  try {
    if (on) localStorage.setItem(KEY, '1');
    else localStorage.removeItem(KEY);
  } catch {
    /* storage refused: every page asks */
  }
}

export function signedInBefore(): boolean {
  try {
    return localStorage.getItem(KEY) === '1';
  } catch {
    return true;
  }
}
