#!/usr/bin/env bash
# install_test.sh <build dir>: installs into a throwaway prefix and checks each unit with
# systemd-analyze verify; builds the Debian package and checks its contents and dependencies.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
check() {  # check <what> <command...>: runs the command, says what failed
  local what=$1; shift
  if ! "$@"; then echo "FAILED: $what"; failed=1; fi
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for f in bin/vesk-controller bin/tessik lib/sysusers.d/vesk-controller.conf \
         share/vesk-controller/env/serve.env share/vesk-controller/env/board.env share/vesk-controller/env/api.env; do
  check "$f installed" test -e "$prefix/$f"
done

units=$prefix/lib/systemd/system
for u in serve board api; do
  unit=$units/vesk-$u.service
  check "vesk-$u.service installed" test -f "$unit"
  [[ -f $unit ]] || continue
  check "vesk-$u.service runs the installed binary" grep -qx "ExecStart=$prefix/bin/vesk-controller $u \$VESK_${u^^}_FLAGS" "$unit"
  for line in "User=vesk" "EnvironmentFile=/etc/vesk/$u.env" "Restart=on-failure" "NoNewPrivileges=yes" \
              "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes" "KillSignal=SIGTERM"; do
    check "vesk-$u.service has $line" grep -qx "$line" "$unit"
  done
  # serve outlives a broker away for minutes: its start limit allows more starts than waiting
  # for the broker (60 s) and the restart delay (5 s) fit into the limit's interval.
  if [[ $u == serve ]]; then
    for line in "RestartSec=5s" "StartLimitIntervalSec=10min" "StartLimitBurst=20"; do
      check "vesk-serve.service has $line" grep -qx "$line" "$unit"
    done
  fi
  # No credential in a unit or a template: only the _FILE forms name them.
  check "vesk-$u.service names no password" bash -c "! grep -Eiq 'password|://[^/]*:[^/]*@' '$unit' '$prefix/share/vesk-controller/env/$u.env'"
  if out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$unit" 2>&1); then
    if [[ -n $out ]] && grep -v "EnvironmentFile\|/etc/vesk" <<<"$out" | grep -q .; then
      echo "FAILED: systemd-analyze verify vesk-$u.service warned:"; echo "$out"; failed=1
    fi
  else
    echo "FAILED: systemd-analyze verify vesk-$u.service:"; echo "$out"; failed=1
  fi
done

# The package.
(cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/package/vesk-controller_*.deb)
info=$(dpkg-deb -I "$deb")
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/vesk-controller ./usr/bin/tessik ./usr/lib/systemd/system/vesk-serve.service \
            ./usr/lib/systemd/system/vesk-board.service ./usr/lib/systemd/system/vesk-api.service \
            ./usr/lib/sysusers.d/vesk-controller.conf ./usr/share/vesk-controller/env/serve.env; do
  check "the package holds $path" grep -q " $path\$" <<<"$contents"
done
check "the package's units run /usr/bin/vesk-controller" bash -c \
  "dpkg-deb --fsys-tarfile '$deb' | tar -xO ./usr/lib/systemd/system/vesk-serve.service | grep -qx 'ExecStart=/usr/bin/vesk-controller serve \$VESK_SERVE_FLAGS'"
check "the package holds nothing of the build or tests" bash -c "! grep -Eq '_test|/include/|\.a\$|bench' <<<'$contents'"
depends=$(grep -m1 '^ Depends:' <<<"$info" || true)
for lib in libc6 libpq5 libsodium23 librabbitmq4 libssl3; do
  check "the package depends on $lib" grep -q "$lib" <<<"$depends"
done
check "the package runs its postinst" grep -q "postinst" <<<"$info"
if [[ $failed -ne 0 ]]; then echo "$info"; exit 1; fi
echo "installed, verified and packaged"
