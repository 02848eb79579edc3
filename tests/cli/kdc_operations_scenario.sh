#!/usr/bin/env bash
# Runs a realm as an administrator would: `ombrel kdc --config FILE`, stock
# MIT and Heimdal kinit with a default krb5.conf (UDP first), the request log,
# a TGT from before a restart used with MIT kvno, a second KDC process on the
# same database accepting the first one's TGT, host/a and host/b served with
# their own keytabs, key rotation, and configuration mistakes refused.
# Usage: kdc_operations_scenario.sh PATH_TO_OMBREL
set -u
OMBREL=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  [[ -n "${KEEP_LOG:-}" ]] && cp "$work/requests.log" "$KEEP_LOG" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
heimdal=/opt/ombrel-test/heimdal/usr/bin
for tool in /usr/bin/kinit /usr/bin/kvno /usr/bin/klist /usr/bin/python3 $heimdal/kinit.heimdal; do
  [[ -x "$tool" ]] || { echo "FAIL: $tool is not installed (scripts/install-deps)"; exit 1; }
done

"$OMBREL" init admin.db --domain ops.test >/dev/null || fail "init"
"$OMBREL" user add --db admin.db alice --password-stdin <<<"alice password" >/dev/null || fail "user add"
for h in a b; do
  "$OMBREL" service add --db admin.db host/$h.ops.test --password-stdin <<<"secret of $h" >/dev/null \
    || fail "service add host/$h"
  "$OMBREL" keytab --db admin.db --service host/$h.ops.test -o $h.keytab >/dev/null || fail "keytab $h"
done

free_port() { /usr/bin/python3 "$here/free_port.py"; }
wait_port() {
  for _ in $(seq 1 600); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
port=$(free_port)
port2=$(free_port)
# Runs the condition $1 (eval'd) until it holds, for at most 30 s: what the
# KDCs do in the background (the request log, a reload) is waited for, not
# given a fixed time.
eventually() {
  for _ in $(seq 1 600); do
    eval "$1" && return 0
    sleep 0.05
  done
  return 1
}

# Configuration mistakes: one line naming the key, exit 1, nothing served.
echo '{"port": 88, "bogus": 1}' >bad.json
err=$("$OMBREL" kdc --db admin.db --config bad.json 2>&1)
[[ $? == 1 && "$err" == *'unknown key "bogus"'* ]] || fail "unknown key: $err"
echo '{"ticket_lifetime": "long"}' >bad.json
err=$("$OMBREL" kdc --db admin.db --config bad.json 2>&1)
[[ $? == 1 && "$err" == *'"ticket_lifetime" must be an integer'* ]] || fail "wrong type: $err"
echo '{"port": 88,' >bad.json
err=$("$OMBREL" kdc --db admin.db --config bad.json 2>&1)
[[ $? == 1 && "$err" == *"not valid JSON"* ]] || fail "broken JSON: $err"

cat >kdc.json <<JSON
{"bind": "127.0.0.1", "port": 1, "log": "$work/requests.log", "kpasswd_port": 0, "reload_interval": 1}
JSON
start_kdc() {  # PORT STDERR-FILE
  "$OMBREL" kdc --db admin.db --config kdc.json --port "$1" 2>"$2" &
  pids+=($!)
  wait_port "$1" || fail "the KDC on port $1 did not start: $(cat "$2")"
}
start_kdc "$port" kdc1.err
kdc1=${pids[-1]}
# A KDC derives its keys in the background after a start; the first
# exchanges wait for that, so kvno is answered well within MIT's one-second
# UDP retry (a retry of a TGS-REQ still being answered is refused as a replay).
warmed() { eventually "grep -q 'KDC: key warming done' $1" || fail "the KDC of $1 did not warm its keys: $(cat "$1")"; }
warmed kdc1.err

# A default krb5.conf: no udp_preference_limit, no tcp/ prefix.
write_conf() {  # FILE PORT
  cat >"$1" <<CONF
[libdefaults]
    default_realm = OPS.TEST
    dns_lookup_kdc = false
    dns_lookup_realm = false
    rdns = false
[realms]
    OPS.TEST = {
        kdc = 127.0.0.1:$2
    }
CONF
}
write_conf krb5.conf "$port"
write_conf krb5-second.conf "$port2"
export KRB5_CONFIG=$work/krb5.conf KRB5CCNAME=FILE:$work/ccache

trace=$(printf '%s\n' "alice password" | KRB5_TRACE=/dev/stdout /usr/bin/kinit alice 2>&1) || fail "MIT kinit: $trace"
[[ "$trace" == *"from dgram 127.0.0.1:$port"* ]] || fail "MIT kinit did not get its answer over UDP: $trace"
# Heimdal gives up at once when UDP is not answered; success means UDP works.
printf '%s\n' "alice password" | KRB5CCNAME=FILE:$work/heimdal.cc \
  $heimdal/kinit.heimdal --password-file=STDIN alice >heimdal.out 2>&1 || fail "Heimdal kinit: $(cat heimdal.out)"

# Both hosts, each ticket checked against its own keytab.
for h in a b; do
  kv=$(/usr/bin/kvno -k $h.keytab host/$h.ops.test 2>&1) || fail "kvno host/$h: $kv"
  [[ "$kv" == *"keytab entry valid"* ]] || fail "kvno host/$h: $kv"
done
kv=$(/usr/bin/kvno -k a.keytab host/b.ops.test 2>&1) && fail "host/b's ticket opened with host/a's keytab: $kv"

# One request log line per exchange, with its outcome.
eventually '[[ "$(cat requests.log)" == *"AS_REQ ("*") 127.0.0.1: PREAUTH_REQUIRED (25), alice@OPS.TEST for krbtgt/OPS.TEST@OPS.TEST"* ]]' \
  || fail "no preauth-required line: $(cat requests.log)"
eventually '[[ "$(cat requests.log)" == *"AS_REQ ("*") 127.0.0.1: ISSUE: etypes {rep=18 tkt=18}, alice@OPS.TEST for krbtgt/OPS.TEST@OPS.TEST"* ]]' \
  || fail "no AS issue line: $(cat requests.log)"
eventually '[[ "$(cat requests.log)" == *"TGS_REQ ("*") 127.0.0.1: ISSUE: etypes {rep=18 tkt="*"}, alice@OPS.TEST for host/b.ops.test@OPS.TEST"* ]]' \
  || fail "no TGS issue line: $(cat requests.log)"
printf '%s\n' "x" | /usr/bin/kinit nobody >/dev/null 2>&1
eventually '[[ "$(cat requests.log)" == *"C_PRINCIPAL_UNKNOWN (6), nobody@OPS.TEST for krbtgt/OPS.TEST@OPS.TEST, Principal not found"* ]]' \
  || fail "no unknown-principal line: $(tail -3 requests.log)"
[[ "$(cat kdc1.err)" != *"AS_REQ"* ]] || fail "request lines went to stderr as well"

# A restart keeps the realm's keys: the TGT from before gets a service ticket.
printf '%s\n' "alice password" | /usr/bin/kinit alice >/dev/null 2>&1 || fail "kinit before restart"
kill "$kdc1"; wait "$kdc1" 2>/dev/null
start_kdc "$port" kdc1b.err
warmed kdc1b.err
kv=$(/usr/bin/kvno host/a.ops.test 2>&1) || fail "kvno with a TGT from before the restart: $kv"

# A second KDC process on the same database accepts the first one's TGT.
start_kdc "$port2" kdc2.err
warmed kdc2.err
kv=$(KRB5_CONFIG=$work/krb5-second.conf /usr/bin/kvno host/b.ops.test 2>&1) || fail "kvno at the second KDC: $kv"

# Rotation: a new version for new tickets, the old TGT keeps working.
rot=$("$OMBREL" realm rotate-keys --db admin.db OPS.TEST 2>&1) || fail "rotate-keys: $rot"
[[ "$rot" == *"krbtgt/OPS.TEST@OPS.TEST: now version 2; version 1 opens tickets until"* ]] || fail "rotate-keys: $rot"
# Each KDC rereads the realm every reload interval; once both have, a TGT
# either issues is sealed with version 2.
probe() {  # CONF: the krbtgt version of a TGT just issued by that KDC
  printf '%s\n' "alice password" | KRB5_CONFIG=$work/$1 KRB5CCNAME=FILE:$work/probe /usr/bin/kinit alice >/dev/null 2>&1
  KRB5_CONFIG=$work/$1 KRB5CCNAME=FILE:$work/probe /usr/bin/kvno krbtgt/OPS.TEST@OPS.TEST 2>&1
}
for conf in krb5.conf krb5-second.conf; do
  eventually "probe $conf | grep -q 'kvno = 2'" || fail "the KDC of $conf did not take up version 2: $(probe $conf)"
done
KRB5CCNAME=FILE:$work/fresh printf '%s\n' "alice password" | KRB5CCNAME=FILE:$work/fresh /usr/bin/kinit alice \
  >/dev/null 2>&1 || fail "kinit after rotation"
kv=$(KRB5CCNAME=FILE:$work/fresh KRB5_CONFIG=$work/krb5-second.conf /usr/bin/kvno host/a.ops.test 2>&1) \
  || fail "a version-2 TGT at the second KDC: $kv"
kv=$(/usr/bin/kvno host/b.ops.test 2>&1) || fail "a version-1 TGT after rotation: $kv"
err=$("$OMBREL" realm rotate-keys --db admin.db NO.SUCH.REALM 2>&1)
[[ $? == 1 && "$err" == *"no realm NO.SUCH.REALM"* ]] || fail "rotate-keys of an unknown realm: $err"

# The key records are fields the image check knows, and an export carries them.
chk=$("$OMBREL" check admin.db 2>&1) || fail "check: $chk"
[[ "$chk" != *"not known"* ]] || fail "check does not know the key fields: $chk"
"$OMBREL" export admin.db -o dump.json >/dev/null 2>&1 || fail "export"
grep -q '"fieldname": *"krboldkeys"' dump.json || fail "the export lacks the key records"

# A realm added while the KDCs run is served without a restart.
"$OMBREL" domain add --db admin.db late.test >/dev/null 2>&1 || fail "domain add"
eventually 'grep -q "KDC: loaded realm LATE.TEST" kdc2.err' || fail "the running KDC did not load the new realm: $(cat kdc2.err)"

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "kdc operations scenario passed"
