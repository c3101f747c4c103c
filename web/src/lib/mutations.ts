// The failure of whichever of a form's mutations ran last: the actions of one
// form share one error note, and starting any of them clears what the others
// left there.
interface Ran {
  submittedAt: number;
  error: unknown;
}

export function lastError(...ms: Ran[]): unknown {
  return ms.reduce((a, b) => (b.submittedAt > a.submittedAt ? b : a)).error;
}
