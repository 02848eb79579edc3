#!/usr/bin/env bash
# Serves a realm with the ombrel command and uses it as a person would:
# ombrel kinit, MIT klist and kvno on that cache, MIT kinit with the password
# digest, and a GSSAPI acceptor (python3-gssapi) using the keytab ombrel
# exported for the service.
# Usage: kerberos_scenario.sh PATH_TO_OMBREL
set -u
OMBREL=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
kdc_pid=""
cleanup() { [[ -n "$kdc_pid" ]] && kill "$kdc_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
cd "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
for tool in kinit klist kvno /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
done

"$OMBREL" init admin.db --domain scenario.test >/dev/null || fail "init"
"$OMBREL" user add --db admin.db alice --password-stdin <<<"alice password" >/dev/null || fail "user add"
"$OMBREL" service add --db admin.db host/web.scenario.test --password-stdin <<<"web secret" >/dev/null || fail "service add"
"$OMBREL" keytab --db admin.db --service host/web.scenario.test -o web.keytab >/dev/null || fail "keytab"

# A free port: let the kernel pick one, then hand it to the KDC.
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$OMBREL" kdc --db admin.db --bind 127.0.0.1 --port "$port" 2>kdc.log &
kdc_pid=$!
for _ in $(seq 1 100); do
  (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
  sleep 0.05
done

cat >krb5.conf <<CONF
[libdefaults]
    default_realm = SCENARIO.TEST
    dns_lookup_kdc = false
    dns_lookup_realm = false
    udp_preference_limit = 1
    rdns = false
[realms]
    SCENARIO.TEST = {
        kdc = 127.0.0.1:$port
    }
CONF
export KRB5_CONFIG=$work/krb5.conf KRB5CCNAME=FILE:$work/ccache KRB5_KTNAME=FILE:$work/web.keytab

out=$("$OMBREL" kinit --kdc 127.0.0.1:"$port" --realm SCENARIO.TEST alice --password-stdin <<<"alice password") \
  || fail "ombrel kinit: $out"
[[ "$out" == *"krbtgt/SCENARIO.TEST@SCENARIO.TEST"* ]] || fail "kinit output: $out"
[[ $(stat -c %a "$work/ccache") == 600 ]] || fail "cache mode $(stat -c %a "$work/ccache")"
kl=$(klist 2>&1) || fail "klist: $kl"
[[ "$kl" == *"Default principal: alice@SCENARIO.TEST"* && "$kl" == *"krbtgt/SCENARIO.TEST@SCENARIO.TEST"* ]] || fail "klist: $kl"
kv=$(kvno host/web.scenario.test 2>&1) || fail "kvno: $kv"
[[ "$kv" == *"kvno = 1"* ]] || fail "kvno: $kv"
acc=$(/usr/bin/python3 "$here/gss_accept.py" host/web.scenario.test@SCENARIO.TEST 2>&1) || fail "gss accept: $acc"
[[ "$acc" == "accepted alice@SCENARIO.TEST" ]] || fail "gss accept: $acc"

# A wrong password: one line, exit 1, the cache untouched.
before=$(sha256sum "$work/ccache")
err=$("$OMBREL" kinit --kdc 127.0.0.1:"$port" --realm SCENARIO.TEST alice --password-stdin <<<"wrong" 2>&1 >/dev/null)
[[ $? == 1 ]] || fail "wrong password did not exit 1"
[[ "$err" == *"(code 24)"* ]] || fail "wrong password: $err"
[[ "$(sha256sum "$work/ccache")" == "$before" ]] || fail "a failed kinit changed the cache"

# A stock MIT kinit given the password digest, then kvno and the acceptor.
kdestroy 2>/dev/null
printf %s "alice password" | sha512sum | cut -d' ' -f1 | kinit alice >/dev/null 2>&1 || fail "MIT kinit with the digest"
kvno host/web.scenario.test >/dev/null 2>&1 || fail "kvno after MIT kinit"
acc=$(/usr/bin/python3 "$here/gss_accept.py" host/web.scenario.test@SCENARIO.TEST 2>&1) || fail "gss accept after MIT kinit: $acc"

kill -TERM "$kdc_pid"
wait "$kdc_pid"
code=$?
kdc_pid=""
[[ $code == 0 ]] || fail "the KDC exited with $code on SIGTERM"
grep -q "stopping" kdc.log || fail "no stop line in the KDC log"

if [[ $failures -ne 0 ]]; then
  echo "--- kdc.log"; cat kdc.log
  echo "$failures check(s) failed"
  exit 1
fi
echo "kerberos scenario passed"
