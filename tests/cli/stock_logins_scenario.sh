#!/usr/bin/env bash
# Stock login paths with the real password against a realm served by the
# ombrel command: MIT and Heimdal kinit with the password on standard input, a
# PAM login through pam_krb5 (driven by pamtester) and a
# GSSAPI credential acquired with the password (python3-gssapi), for a user
# made by 'ombrel user add'; the same after 'ombrel user passwd' (the old
# password fails, the new one works); and 'ombrel kinit' for a user with
# standard keys and for one with only the digest-derived key.
#
# pamtester reads PAM service files from /etc/pam.d only, so the test writes
# one there under a name of its own and removes it on exit; everything else
# (krb5.conf, keytab, caches) lives in a temporary directory named through
# KRB5_CONFIG, KRB5_KTNAME and KRB5CCNAME.
# Usage: stock_logins_scenario.sh PATH_TO_OMBREL
set -u
OMBREL=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
kdc_pid=""
pam_service="ombrel-test-$$-$RANDOM"
cleanup() {
  [[ -n "$kdc_pid" ]] && kill "$kdc_pid" 2>/dev/null
  wait 2>/dev/null
  rm -f "/etc/pam.d/$pam_service"
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
heimdal=/opt/ombrel-test/heimdal/usr/bin
for tool in /usr/bin/kinit /usr/bin/pamtester /usr/bin/python3 $heimdal/kinit.heimdal; do
  [[ -x "$tool" ]] || { echo "FAIL: $tool is not installed (scripts/install-deps)"; exit 1; }
done
pam_module=$(ls /lib/x86_64-linux-gnu/security/pam_krb5.so /usr/lib/x86_64-linux-gnu/security/pam_krb5.so 2>/dev/null | head -1)
[[ -n "$pam_module" ]] || { echo "FAIL: pam_krb5 is not installed (libpam-krb5, scripts/install-deps)"; exit 1; }

"$OMBREL" init admin.db --domain logins.test >/dev/null || fail "init"
"$OMBREL" user add --db admin.db alice --password-stdin <<<"alice password" >/dev/null || fail "user add alice"
"$OMBREL" user standard-keys --db admin.db off >/dev/null || fail "standard-keys off"
"$OMBREL" user add --db admin.db dave --password-stdin <<<"dave password" >/dev/null || fail "user add dave"
"$OMBREL" user standard-keys --db admin.db on >/dev/null || fail "standard-keys on"
"$OMBREL" service add --db admin.db host/web.logins.test --password-stdin <<<"web secret" >/dev/null || fail "service add"
"$OMBREL" keytab --db admin.db --service host/web.logins.test -o web.keytab >/dev/null || fail "keytab"

port=$(/usr/bin/python3 "$here/free_port.py")
"$OMBREL" kdc --db admin.db --bind 127.0.0.1 --port "$port" 2>kdc.log &
kdc_pid=$!
for _ in $(seq 1 600); do
  (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
  sleep 0.05
done

cat >krb5.conf <<CONF
[libdefaults]
    default_realm = LOGINS.TEST
    dns_lookup_kdc = false
    dns_lookup_realm = false
    udp_preference_limit = 1
    rdns = false
[realms]
    LOGINS.TEST = {
        kdc = 127.0.0.1:$port
    }
CONF
# Heimdal gets its own file: it takes the tcp/ prefix (MIT does not).
sed 's|kdc = 127.0.0.1|kdc = tcp/127.0.0.1|' krb5.conf >heimdal.conf
export KRB5_CONFIG=$work/krb5.conf KRB5CCNAME=FILE:$work/ccache KRB5_KTNAME=FILE:$work/web.keytab

# pam_krb5 alone decides; no_ccache: pamtester keeps no tickets behind.
printf 'auth required %s no_ccache\naccount required pam_permit.so\n' "$pam_module" >"/etc/pam.d/$pam_service"
pam_login() { printf '%s\n' "$2" | /usr/bin/pamtester "$pam_service" "$1" authenticate >/dev/null 2>&1; }
gss_login() {
  out=$(printf '%s\n' "$2" | /usr/bin/python3 "$here/gss_password.py" "$1@LOGINS.TEST" host/web.logins.test@LOGINS.TEST 2>&1)
  [[ "$out" == "accepted $1@LOGINS.TEST" ]]
}

mit_kinit() { printf '%s\n' "$2" | KRB5CCNAME=FILE:$work/mit.cc /usr/bin/kinit "$1" >/dev/null 2>&1; }
heimdal_kinit() {
  printf '%s\n' "$2" | KRB5_CONFIG=$work/heimdal.conf KRB5CCNAME=FILE:$work/heimdal.cc \
    "$heimdal/kinit.heimdal" --password-file=STDIN "$1" >/dev/null 2>&1
}
mit_kinit alice "alice password" || fail "MIT kinit with alice's password"
heimdal_kinit alice "alice password" || fail "Heimdal kinit with alice's password"
heimdal_kinit alice "not the password" && fail "Heimdal kinit with a wrong password"
pam_login alice "alice password" || fail "PAM login with alice's password"
pam_login alice "not the password" && fail "PAM login with a wrong password"
pam_login alice "$(printf %s "alice password" | sha512sum | cut -d' ' -f1)" && fail "PAM login with alice's digest"
gss_login alice "alice password" || fail "GSSAPI password credential: $out"
gss_login alice "wrong" && fail "GSSAPI credential with a wrong password"

"$OMBREL" user passwd --db admin.db alice --password-stdin <<<"alice changed" >/dev/null || fail "user passwd"
pam_login alice "alice password" && fail "PAM login with the old password"
pam_login alice "alice changed" || fail "PAM login with the new password"
heimdal_kinit alice "alice password" && fail "Heimdal kinit with the old password"
heimdal_kinit alice "alice changed" || fail "Heimdal kinit with the new password"
gss_login alice "alice changed" || fail "GSSAPI credential with the new password: $out"

# ombrel kinit takes the plain password for both kinds of user; stock
# clients need dave's digest until his next password change.
for who in alice:"alice changed" dave:"dave password"; do
  "$OMBREL" kinit --kdc 127.0.0.1:"$port" --realm LOGINS.TEST "${who%%:*}" --password-stdin <<<"${who#*:}" \
    >/dev/null 2>&1 || fail "ombrel kinit ${who%%:*}"
done
pam_login dave "dave password" && fail "PAM login with dave's plain password (he has no standard keys)"
pam_login dave "$(printf %s "dave password" | sha512sum | cut -d' ' -f1)" || fail "PAM login with dave's digest"

if [[ $failures -ne 0 ]]; then
  echo "--- kdc.log"; cat kdc.log
  echo "$failures check(s) failed"
  exit 1
fi
echo "stock logins scenario passed"
