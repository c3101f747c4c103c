#!/usr/bin/env bash
# update's work on a 100 MiB release beside the tools doing the same: the
# signature and digest check beside sha256sum, the extraction of the
# executable beside xz -dc, on the same files in one run (best of five each).
# Run from the repository's root after a build with -DNQ_BUILD_BENCH=ON.
set -euo pipefail
bench=${BENCH:-build/bench/release/release_bench}
work=$(mktemp -d /tmp/nqrelease.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/pkg"
# Half random, half text: compresses about as an executable does.
head -c $((50 << 20)) /dev/urandom >"$work/pkg/nqdb"
(yes 'a line of an executable that compresses' || true) | head -c $((50 << 20)) >>"$work/pkg/nqdb"
(cd "$work" && tar -cJf rel.tar.xz pkg/nqdb)
digest=$(sha256sum "$work/rel.tar.xz" | cut -d' ' -f1)
best() { python3 - "$@" <<'PY'
import subprocess, sys, time
b = 1e30
for _ in range(5):
    t = time.monotonic(); subprocess.run(sys.argv[1], shell=True, check=True); b = min(b, time.monotonic() - t)
print(b)
PY
}
# The tools read a file the page cache holds, as ours reads memory.
sum=$(best "sha256sum '$work/rel.tar.xz' >/dev/null")
unxz=$(best "xz -dc '$work/rel.tar.xz' >/dev/null")
read -r size out verify extract status < <("$bench" "$work/rel.tar.xz" "$digest")
[ "$status" = ok ] || { echo "release_bench failed"; exit 1; }
python3 - "$size" "$out" "$verify" "$extract" "$sum" "$unxz" <<'PY'
import sys
size, out = int(sys.argv[1]), int(sys.argv[2])
verify, extract, tsum, tunxz = map(float, sys.argv[3:])
mib = 1 << 20
print(f"archive {size / mib:.1f} MiB, executable {out / mib:.1f} MiB")
print(f"sha256sum              {size / mib / tsum:8.0f} MiB/s")
print(f"signature + digest     {size / mib / verify:8.0f} MiB/s  {100 * tsum / verify:.0f} % of sha256sum (goal >= 80 %)")
print(f"xz -dc                 {out / mib / tunxz:8.0f} MiB/s")
print(f"extract from .tar.xz   {out / mib / extract:8.0f} MiB/s  {100 * tunxz / extract:.0f} % of xz -dc (goal >= 80 %)")
PY
