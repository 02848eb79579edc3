#!/usr/bin/env bash
# Serves a realm with the ombrel command and uses it as a person would:
# ombrel kinit, MIT klist and kvno on that cache, MIT kinit with the plain
# password of a user made by 'user add' and with the password digest of a
# user made while the realm's standard keys were off, password changes, and a
# GSSAPI acceptor (python3-gssapi) using the keytab ombrel exported for the
# service.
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
for tool in /usr/bin/kinit klist kvno kdestroy /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
done

"$OMBREL" init admin.db --domain scenario.test >/dev/null || fail "init"
"$OMBREL" user add --db admin.db alice --password-stdin <<<"alice password" >/dev/null || fail "user add"
show=$("$OMBREL" user show --db admin.db alice 2>&1)
[[ "$show" == *"kerberos: standard"*"aes256-cts-hmac-sha1-96"* ]] || fail "user show alice: $show"
[[ "$show" != *"$(printf %s "alice password" | sha512sum | cut -d' ' -f1)"* ]] || fail "user show printed the digest"
# A user made while the realm setting is off has only the digest-derived key.
[[ $("$OMBREL" user standard-keys --db admin.db off) == "standard keys: off" ]] || fail "standard-keys off"
"$OMBREL" user add --db admin.db dave --password-stdin <<<"dave password" >/dev/null || fail "user add dave"
[[ $("$OMBREL" user standard-keys --db admin.db on) == "standard keys: on" ]] || fail "standard-keys on"
show=$("$OMBREL" user show --db admin.db dave 2>&1)
[[ "$show" == *"kerberos: digest-derived"* ]] || fail "user show dave: $show"
"$OMBREL" service add --db admin.db host/web.scenario.test --password-stdin <<<"web secret" >/dev/null || fail "service add"
"$OMBREL" keytab --db admin.db --service host/web.scenario.test -o web.keytab >/dev/null || fail "keytab"

# Free ports for the KDC and its password-change service.
port=$(/usr/bin/python3 "$here/free_port.py")
kport=$(/usr/bin/python3 "$here/free_port.py")
while [[ $kport == "$port" ]]; do kport=$(/usr/bin/python3 "$here/free_port.py"); done
printf '{"kpasswd_port": %s}\n' "$kport" >kdc.json
"$OMBREL" kdc --db admin.db --config kdc.json --bind 127.0.0.1 --port "$port" 2>kdc.log &
kdc_pid=$!
for _ in $(seq 1 600); do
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

# The start-up lines say where password changes are served.
grep -qx "KDC: password changes (kpasswd) served on 127.0.0.1:$kport (TCP and UDP)" kdc.log \
  || fail "no kpasswd line in the KDC's start-up: $(cat kdc.log)"

# A second KDC on the port in use fails with one line, and before it has
# loaded a realm or written anything: a database it never served stays as
# it was (no ticket key, no kadmin/changepw).
"$OMBREL" init second.db --domain second.test >/dev/null || fail "init second.db"
second_before=$(sha256sum second.db)
kport2=$(/usr/bin/python3 "$here/free_port.py")
printf '{"kpasswd_port": %s}\n' "$kport2" >second.json
err=$(timeout 20 "$OMBREL" kdc --db second.db --config second.json --bind 127.0.0.1 --port "$port" 2>&1)
[[ $? == 1 ]] || fail "a KDC on a port in use did not exit 1: $err"
[[ $(printf '%s\n' "$err" | wc -l) == 1 && "$err" == *"cannot bind 127.0.0.1:$port"* ]] \
  || fail "a KDC on a port in use: $err"
[[ "$(sha256sum second.db)" == "$second_before" ]] || fail "a KDC that could not start changed its database"
[[ -z $("$OMBREL" service list --db second.db 2>&1 | grep changepw) ]] || fail "kadmin/changepw made by a failed KDC"

# A wrong password: one line, exit 1, the cache untouched, and what the
# refusal usually means.
before=$(sha256sum "$work/ccache")
err=$("$OMBREL" kinit --kdc 127.0.0.1:"$port" --realm SCENARIO.TEST alice --password-stdin <<<"wrong" 2>&1 >/dev/null)
[[ $? == 1 ]] || fail "wrong password did not exit 1"
[[ "$err" == *"(code 24): pre-authentication failed (wrong password?)"* ]] || fail "wrong password: $err"
[[ $(printf '%s\n' "$err" | wc -l) == 1 ]] || fail "a failed kinit printed more than one line: $err"
[[ "$(sha256sum "$work/ccache")" == "$before" ]] || fail "a failed kinit changed the cache"
# The realm may come with the name; a lower-case realm gets a hint.
out=$("$OMBREL" kinit --kdc 127.0.0.1:"$port" alice@SCENARIO.TEST --password-stdin <<<"alice password") \
  || fail "ombrel kinit alice@SCENARIO.TEST: $out"
err=$("$OMBREL" kinit --kdc 127.0.0.1:"$port" alice@scenario.test --password-stdin <<<"alice password" 2>&1 >/dev/null)
[[ $? == 1 && "$err" == *"SCENARIO.TEST?"* ]] || fail "lower-case realm: $err"
[[ $(printf '%s\n' "$err" | wc -l) == 1 ]] || fail "a failed kinit printed more than one line: $err"

# A stock MIT kinit given alice's plain password, then kvno and the acceptor.
mit_kinit() { printf '%s\n' "$2" | /usr/bin/kinit "$1" >/dev/null 2>&1; }
kdestroy 2>/dev/null
mit_kinit alice "alice password" || fail "MIT kinit with the plain password"
kvno host/web.scenario.test >/dev/null 2>&1 || fail "kvno after MIT kinit"
acc=$(/usr/bin/python3 "$here/gss_accept.py" host/web.scenario.test@SCENARIO.TEST 2>&1) || fail "gss accept after MIT kinit: $acc"
kdestroy 2>/dev/null
mit_kinit alice "$(printf %s "alice password" | sha512sum | cut -d' ' -f1)" && fail "MIT kinit took alice's digest"

# dave (no standard keys): MIT kinit needs the digest, ombrel kinit the password.
mit_kinit dave "$(printf %s "dave password" | sha512sum | cut -d' ' -f1)" || fail "MIT kinit with dave's digest"
mit_kinit dave "dave password" && fail "MIT kinit took dave's plain password"
"$OMBREL" kinit --kdc 127.0.0.1:"$port" --realm SCENARIO.TEST dave --password-stdin <<<"dave password" >/dev/null 2>&1 \
  || fail "ombrel kinit for a digest-only user"

# A password change: the old password stops working, the new one works with
# stock clients, and dave moves to standard keys with it.
for who in alice dave; do
  "$OMBREL" user passwd --db admin.db $who --password-stdin <<<"$who new password" >/dev/null || fail "user passwd $who"
  mit_kinit $who "$who password" && fail "MIT kinit with $who's old password"
  mit_kinit $who "$who new password" || fail "MIT kinit with $who's new password"
done
show=$("$OMBREL" user show --db admin.db dave 2>&1)
[[ "$show" == *"kerberos: standard"* ]] || fail "dave after passwd: $show"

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
