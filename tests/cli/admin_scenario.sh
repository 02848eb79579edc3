#!/usr/bin/env bash
# Drives the ombrel command through an administration scenario and checks
# exit codes, outputs and that failed commands leave the database unchanged.
# Usage: admin_scenario.sh PATH_TO_OMBREL
set -u
OMBREL=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect CODE COMMAND... : runs it, keeps stdout in $out and stderr in $err.
expect() {
  local want=$1; shift
  out=$("$@" 2>"$work/stderr"); local got=$?
  err=$(cat "$work/stderr")
  [[ $got == "$want" ]] || fail "exit $got (wanted $want): $* :: $err"
}
contains() { [[ "$1" == *"$2"* ]] || fail "expected '$2' in: $1"; }
oneLine() { [[ $(printf '%s\n' "$1" | wc -l) == 1 && -n "$1" ]] || fail "expected one error line, got: $1"; }

expect 0 "$OMBREL" init admin.db --domain example.org
contains "$out" "realm EXAMPLE.ORG"
expect 1 "$OMBREL" init admin.db
oneLine "$err"
expect 0 "$OMBREL" domain add admin.db corp
expect 0 "$OMBREL" domain list admin.db
contains "$out" "corp"
# One realm per name: a domain whose realm is taken is refused, nothing made.
before=$(sha256sum admin.db)
for taken in CORP Corp example.org EXAMPLE.ORG; do
  expect 1 "$OMBREL" domain add admin.db "$taken"
  oneLine "$err"; contains "$err" "realm ${taken^^}"
  [[ ! -e "$taken.db" ]] || fail "a refused domain add made $taken.db"
done
[[ "$(sha256sum admin.db)" == "$before" ]] || fail "a refused domain add changed the database"
expect 0 "$OMBREL" user add --db admin.db alice --first Alice --mail alice@example.org --password-stdin <<<"correct horse"
expect 0 "$OMBREL" user add --db admin.db bob --password-stdin <<<"battery staple"
expect 0 "$OMBREL" group add --db admin.db staff
expect 0 "$OMBREL" group add-member --db admin.db staff alice
expect 1 "$OMBREL" group add-member --db admin.db staff alice
oneLine "$err"
expect 0 "$OMBREL" user show --db admin.db alice
contains "$out" "groups:   staff"
[[ "$err" == "" ]] || fail "user show printed on stderr: $err"
[[ "$out" != *"$(printf %s 'correct horse' | sha512sum | cut -c1-20)"* ]] || fail "user show revealed the hash"

# The password hash is the SHA-512 hex of the password.
expect 0 "$OMBREL" export admin.db -o dump.json
[[ $(stat -c %a dump.json) == 600 ]] || fail "export file mode is $(stat -c %a dump.json)"
hash=$(printf %s 'correct horse' | sha512sum | cut -d' ' -f1)
b64=$(printf '%s\0' "$hash" | base64 -w0)
grep -q "$b64" dump.json || fail "pwhash is not the SHA-512 hex of the password"

# Failures: one clear line, the right code, nothing changed.
before=$(sha256sum admin.db)
expect 1 "$OMBREL" user add --db admin.db alice --password-stdin <<<"again"
oneLine "$err"; contains "$err" "already exists"
expect 1 "$OMBREL" user list --db missing.db
oneLine "$err"; [[ ! -e missing.db ]] || fail "a missing database was created"
expect 2 "$OMBREL" user add --db admin.db carol </dev/null
oneLine "$err"
expect 2 "$OMBREL" user frobnicate
oneLine "$err"; contains "$err" "unknown command 'frobnicate'"
expect 2 "$OMBREL" frobnicate
oneLine "$err"; contains "$err" "unknown command 'frobnicate'"
for bad in " " " alice" "alice "; do
  expect 2 "$OMBREL" user add --db admin.db "$bad" --password-stdin <<<"pw"
  oneLine "$err"; contains "$err" "whitespace"
done
# Domain names are realm names and name the domain's file: no whitespace,
# no '/' or '@'.
for bad in "bad domain" "ex/ample" "u@v"; do
  expect 2 "$OMBREL" init z.db --domain "$bad"
  oneLine "$err"; [[ ! -e z.db ]] || fail "init made z.db for the domain '$bad'"
  expect 2 "$OMBREL" domain add admin.db "$bad"
  oneLine "$err"; [[ ! -e "$bad.db" ]] || fail "domain add made a file for the domain '$bad'"
done
expect 1 "$OMBREL" group add-member --db admin.db staff nobody
oneLine "$err"
echo '{"version":1,"records":' > broken.json
expect 1 "$OMBREL" import admin.db broken.json
oneLine "$err"
expect 1 "$OMBREL" import admin.db nonexistent.json
oneLine "$err"
# Documents whose records no database may hold (what a hand edit or another
# program makes) are refused whole, into an existing database or a new one.
u=3ef3b89f-8350-45a5-adb6-b8e1b330c5ff
entry() { printf '{"version":1,"records":[{"ruid":"%s","type":%s,"storage":%s,"fieldname":"%s","data":"%s"}]}' "$@"; }
while IFS='|' read -r doc want; do
  printf '%s\n' "$doc" >bad.json
  for target in admin.db notmade.db; do
    expect 1 "$OMBREL" import "$target" bad.json
    oneLine "$err"; contains "$err" "$want"
  done
  [[ ! -e notmade.db ]] || fail "a refused import made notmade.db: $doc"
done <<DOCS
$(entry not-a-uuid 1 1 username YQA=)|all-zero UUID
$(entry $u 9 1 username YQA=)|record type 9 is unknown
$(entry $u 1 7 username YQA=)|unknown data type 7
$(entry $u 1 1 username '!!!')|text without its closing NUL
$(entry $u 4 3 gpodefault YQA=)|data type 3, expected 4
{"version":2,"records":[]}|format version 2
[]|'records' array
DOCS
[[ -z $(ls | grep '\.import-') ]] || fail "a refused import left $(ls | grep '\.import-')"
[[ "$(sha256sum admin.db)" == "$before" ]] || fail "a failed command changed the database"

# Paths that cannot be opened fail at once with the reason; nothing is made.
cp dump.json dump.copy
mkdir somedir
expect 1 timeout 10 "$OMBREL" user add --db somedir alice --password-stdin <<<"pw"
oneLine "$err"; contains "$err" "Is a directory"
ln -s nowhere.db dangling.db
expect 1 timeout 10 "$OMBREL" user list --db dangling.db
oneLine "$err"
[[ ! -e nowhere.db ]] || fail "a dangling symlink's target was created"
if [[ $(id -u) -eq 0 ]] && command -v runuser >/dev/null; then
  chmod 755 "$work"; chmod 640 admin.db
  expect 1 timeout 10 runuser -u nobody -- "$OMBREL" user add --db admin.db mallory --password-stdin <<<"pw"
  oneLine "$err"; contains "$err" "Permission denied"
  # The KDC on port 88 without the privilege for it says what it needs.
  cp admin.db nobody.db; chown nobody nobody.db
  expect 1 timeout 20 runuser -u nobody -- "$OMBREL" kdc --db nobody.db --no-udp
  contains "$err" "cannot bind 0.0.0.0:88: Permission denied (a port below 1024 needs root or CAP_NET_BIND_SERVICE"
  # A database it may write in a directory it may not: the lock file is why.
  expect 1 timeout 20 runuser -u nobody -- "$OMBREL" user add --db nobody.db zed --password-stdin <<<"pw-123456"
  oneLine "$err"; contains "$err" "its directory must be writable"
  rm -f nobody.db
  chmod 660 admin.db
  # A database it may only read: the commands that read work, a change says
  # why not, and nothing is made beside the file.
  cp admin.db ro.db; chmod 644 ro.db
  expect 0 "$OMBREL" user list --db ro.db; listed=$out
  expect 0 timeout 10 runuser -u nobody -- "$OMBREL" user list --db ro.db
  [[ "$out" == "$listed" ]] || fail "a read-only user list differs: $out"
  expect 0 timeout 10 runuser -u nobody -- "$OMBREL" export --db ro.db
  expect 1 timeout 10 runuser -u nobody -- "$OMBREL" user add --db ro.db zed --password-stdin <<<"pw-123456"
  oneLine "$err"; contains "$err" "cannot change ro.db: this process may only read it"
  [[ ! -e ro.db.lock ]] || fail "a read-only command made ro.db.lock"
  rm -f ro.db
elif [[ $(id -u) -ne 0 ]]; then
  cp admin.db ro.db; chmod 440 ro.db
  expect 0 "$OMBREL" user list --db admin.db; listed=$out
  expect 0 timeout 10 "$OMBREL" user list --db ro.db
  [[ "$out" == "$listed" ]] || fail "a read-only user list differs: $out"
  expect 1 timeout 10 "$OMBREL" user add --db ro.db zed --password-stdin <<<"pw-123456"
  oneLine "$err"; contains "$err" "cannot change ro.db: this process may only read it"
  chmod 640 ro.db; rm -f ro.db
fi
[[ "$(sha256sum admin.db)" == "$before" ]] || fail "an unopenable path changed the database"
# What is no database at all is said as such, by the command that only reads
# too, with no repair advice and nothing made: a mistyped path, a directory, a
# JSON dump, a short file, a device.
head -c 100 /dev/urandom >short.bin
for path in missing.db somedir dump.json short.bin /dev/null; do
  for cmd in check "user list --db" "domain list"; do
    expect 1 "$OMBREL" $cmd "$path"
    oneLine "$err"; [[ "$out" != *"to repair"* ]] || fail "$cmd $path advised a repair: $out"
    case $path in
      missing.db) contains "$err" "no database at missing.db" ;;
      somedir) contains "$err" "cannot open the database somedir: Is a directory" ;;
      *) contains "$err" "not an ombrel database: $path" ;;
    esac
  done
done
[[ ! -e missing.db && -d somedir ]] || fail "a read-only command made missing.db or changed somedir"
cmp -s dump.json dump.copy || fail "a read-only command changed a JSON file"

# Files that are not databases are never written, and no output replaces one.
expect 1 "$OMBREL" user add --db dump.json eve --password-stdin <<<"pw"
oneLine "$err"; contains "$err" "not an ombrel database: dump.json"
cmp -s dump.json dump.copy || fail "user add changed a JSON file"
expect 1 "$OMBREL" export admin.db -o admin.db
oneLine "$err"; contains "$err" "refusing to write admin.db"
ln -s admin.db alias.db
expect 1 "$OMBREL" export admin.db -o alias.db
oneLine "$err"
cp admin.db other.db
expect 1 "$OMBREL" export admin.db -o other.db
oneLine "$err"; contains "$err" "is an ombrel database"
[[ -L alias.db ]] || fail "export replaced the symlink"
expect 1 "$OMBREL" export admin.db -o somedir
oneLine "$err"; contains "$err" "cannot write somedir: Is a directory"
[[ -z $(ls | grep '\.tmp-') ]] || fail "a refused export left $(ls | grep '\.tmp-')"
[[ "$(sha256sum admin.db)" == "$before" ]] || fail "an output path replaced the database"

# A writer waiting for a lock another process holds gives up with a clear line.
if command -v python3 >/dev/null; then
  # One process holds the lock (flock on the lock file), as a stray one would.
  python3 -c 'import fcntl, sys, time
f = open(sys.argv[1], "a"); fcntl.flock(f, fcntl.LOCK_EX); open("held", "w"); time.sleep(20)' admin.db.lock \
    >/dev/null 2>&1 &
  holder=$!
  for _ in $(seq 600); do [[ -e held ]] && break; sleep 0.05; done
  OMBREL_LOCK_WAIT=0.3 expect 1 "$OMBREL" user add --db admin.db carol --password-stdin <<<"pw"
  oneLine "$err"; contains "$err" "database is locked by another process"
  kill $holder 2>/dev/null; wait $holder 2>/dev/null
  rm -f admin.db.lock held
  [[ "$(sha256sum admin.db)" == "$before" ]] || fail "a writer that timed out changed the database"
else
  fail "python3 is not installed"
fi

# Names the KDC could not serve are refused with one line.
for bad in "" "$(printf 'tab\tname')" "a/b" "a@b" "$(head -c 300 /dev/zero | tr '\0' n)"; do
  expect 2 "$OMBREL" user add --db admin.db "$bad" --password-stdin <<<"pw"
  oneLine "$err"
  expect 2 "$OMBREL" group add --db admin.db "$bad"
  oneLine "$err"
done
# Service names the KDC could not answer, and a trailing '/' that would make
# a service of every host.
for bad in host/ a/b/c host/web@EXAMPLE.ORG @web " host/web"; do
  expect 2 "$OMBREL" service add --db admin.db "$bad" --password-stdin <<<"pw"
  oneLine "$err"
done
expect 2 "$OMBREL" init ""
oneLine "$err"
# A domain's database of its own: not the administration database, not
# another domain's.
for taken in admin.db ./corp.db "$work/corp.db"; do
  expect 1 "$OMBREL" domain add admin.db again --path "$taken"
  oneLine "$err"
done
[[ "$(sha256sum admin.db)" == "$before" ]] || fail "a refused name changed the database"

# Editing a user's other fields.
expect 0 "$OMBREL" user edit --db admin.db bob --first Robert --mail bob@example.org
expect 0 "$OMBREL" user show --db admin.db bob
contains "$out" "first:    Robert"; contains "$out" "mail:     bob@example.org"
expect 2 "$OMBREL" user edit --db admin.db bob
oneLine "$err"
before=$(sha256sum admin.db)

# Permissions through a session.
expect 0 "$OMBREL" session open --db admin.db alice
contains "$out" "Ombrel: Can Change Password"
expect 1 "$OMBREL" session check --db admin.db alice "Ombrel: Can Manage Users"
expect 0 "$OMBREL" gpo allow --db admin.db "Ombrel: Can Manage Users" staff
expect 0 "$OMBREL" session check --db admin.db alice "Ombrel: Can Manage Users"
expect 1 "$OMBREL" session check --db admin.db bob "Ombrel: Can Manage Users"

# Services and keytabs.
expect 0 "$OMBREL" service add --db admin.db host/web.example --password-stdin <<<"service secret"
expect 0 "$OMBREL" keytab --db admin.db --service host/web.example -o web.keytab
[[ $(stat -c %a web.keytab) == 600 ]] || fail "keytab mode is $(stat -c %a web.keytab)"
if command -v klist >/dev/null; then
  kl=$(klist -k -e web.keytab)
  contains "$kl" "host/web.example@EXAMPLE.ORG (aes256-cts-hmac-sha1-96)"
  contains "$kl" "host/web.example@EXAMPLE.ORG (aes128-cts-hmac-sha1-96)"
else
  fail "klist is not installed"
fi
# A service that came in (here by an import) without a secret gets no keytab:
# keys made from the empty string are keys anyone can make.
expect 0 "$OMBREL" export admin.db -o one.json
python3 - one.json <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
for r in doc["records"]:
    if r["fieldname"] == "servicesecret" and r["datasize"] > 1:
        r["data"], r["datasize"] = "AA==", 1
json.dump(doc, open(sys.argv[1], "w"))
PY
expect 0 "$OMBREL" import nosecret.db one.json
expect 1 "$OMBREL" keytab --db nosecret.db --service host/web.example -o nosecret.keytab
contains "$err" "has neither a key nor a secret"
[[ ! -e nosecret.keytab ]] || fail "a keytab was written from an empty secret"
expect 0 "$OMBREL" client add --db admin.db app1 --password-stdin <<<"client key"
expect 0 "$OMBREL" client list --db admin.db
contains "$out" "app1"

# Export, import into a new database, identical export; removal and compaction.
expect 0 "$OMBREL" export admin.db -o full.json
expect 0 "$OMBREL" import copy.db full.json
expect 0 "$OMBREL" export copy.db -o again.json
cmp -s full.json again.json || fail "re-export differs"
expect 0 "$OMBREL" import copy2.db - <full.json
# A new database keeps the exported domain name; what is already there is
# left out with a warning, or replaced.
[[ $(dd if=copy.db bs=1 skip=4 count=11 2>/dev/null) == "example.org" ]] || fail "import lost the domain name"
users_before=$("$OMBREL" user list --db copy.db)
expect 0 "$OMBREL" import copy.db full.json
contains "$err" "left out (use --replace"
[[ "$("$OMBREL" user list --db copy.db)" == "$users_before" ]] || fail "a repeated import doubled users"
expect 0 "$OMBREL" import --replace copy.db full.json
contains "$out" "replaced"
[[ "$("$OMBREL" user list --db copy.db)" == "$users_before" ]] || fail "a replacing import changed the users"
expect 0 "$OMBREL" check copy.db
# An import stopped by SIGINT or SIGTERM leaves the database as it was (or,
# when the signal comes too late, complete), and a new one is not created.
python3 -c '
import json, uuid, base64
recs = [{"ruid": str(uuid.uuid4()), "type": 1, "storage": 1, "fieldname": "username",
         "data": base64.b64encode(b"bulk%d\0" % i).decode()} for i in range(200000)]
print(json.dumps({"version": 1, "records": recs}))' > big.json
cp copy.db stopped.db
users_before=$("$OMBREL" user list --db stopped.db | wc -l)
# (Early in the parse or later in the writing: either must hold.)
for stop in INT:0.2 TERM:0.8; do
  sig=${stop%%:*}; delay=${stop#*:}
  "$OMBREL" import stopped.db big.json >/dev/null 2>"$work/ierr" & pid=$!
  sleep "$delay"; kill -$sig $pid; wait $pid; code=$?
  n=$("$OMBREL" user list --db stopped.db | wc -l)
  if [[ $code == 0 ]]; then
    [[ $n == $((users_before + 200000)) ]] || fail "a finished import holds $n users"
    cp copy.db stopped.db
  else
    [[ $n == "$users_before" ]] || fail "SIG$sig left $n users (wanted $users_before)"
    grep -q "interrupted" "$work/ierr" || fail "SIG$sig: $(cat "$work/ierr")"
  fi
  expect 0 "$OMBREL" check stopped.db
  "$OMBREL" import brandnew.db big.json >/dev/null 2>&1 & pid=$!
  sleep "$delay"; kill -$sig $pid; wait $pid; code=$?
  if [[ $code != 0 ]]; then
    [[ ! -e brandnew.db ]] || fail "an interrupted import left brandnew.db"
  else
    rm -f brandnew.db
  fi
  [[ -z $(ls | grep '\.import-') ]] || fail "an import left $(ls | grep '\.import-')"
done

# Every database of an administration database at once; --db everywhere.
expect 0 "$OMBREL" export --all admin.db -o backup
[[ -s backup/example.org.json && -s backup/corp.json ]] || fail "export --all wrote: $(ls backup)"
expect 0 "$OMBREL" domain list --db admin.db
contains "$out" "corp"
expect 0 "$OMBREL" domain show --db admin.db corp
expect 0 "$OMBREL" export --db copy.db -o viaopt.json
expect 0 "$OMBREL" vacuum --db copy2.db
expect 0 "$OMBREL" check --db copy2.db
expect 2 "$OMBREL" export admin.db --db admin.db
oneLine "$err"
# A domain whose database cannot be made leaves no record behind.
expect 1 "$OMBREL" domain add admin.db broken --path "$work/no/such/dir/x.db"
oneLine "$err"
expect 0 "$OMBREL" domain list admin.db
[[ "$out" != *broken* ]] || fail "a failed domain add left its record"
# Policies can be granted before any session was opened.
expect 0 "$OMBREL" domain add admin.db fresh
expect 0 "$OMBREL" group add --db fresh.db ops
expect 0 "$OMBREL" gpo allow --db fresh.db "Ombrel: Can Manage Users" ops
expect 0 "$OMBREL" group add-member --db admin.db staff bob
expect 0 "$OMBREL" user remove --db admin.db bob
[[ "$out" == "removed user bob" ]] || fail "remove printed: $out"
expect 0 "$OMBREL" group show --db admin.db staff
[[ "$out" == *"members:  alice" && "$err" == "" ]] || fail "group show after a removal: $out :: $err"
expect 0 "$OMBREL" vacuum admin.db
contains "$out" "compacted"
expect 0 "$OMBREL" user list --db admin.db
[[ "$out" == "alice" ]] || fail "users after removal: $out"

# Ctrl-C at a password prompt ends the command and gives the terminal its
# echo back (the prompt turns it off), with nothing written.
before=$(sha256sum admin.db)
for cmd in "user add --db admin.db zed" "kinit --kdc 127.0.0.1:9 zed@EXAMPLE.ORG"; do
  got=$(/usr/bin/python3 - "$OMBREL" $cmd <<'PY'
import os, pty, select, sys, termios, time
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
deadline = time.time() + 10
while termios.tcgetattr(fd)[3] & termios.ECHO and time.time() < deadline:  # until the prompt turned echo off
    if select.select([fd], [], [], 0.05)[0]:
        os.read(fd, 1024)
os.write(fd, b"\x03")
_, status = os.waitpid(pid, 0)
print("signal" if os.WIFSIGNALED(status) else "exit", "echo" if termios.tcgetattr(fd)[3] & termios.ECHO else "no-echo")
PY
)
  [[ "$got" == "signal echo" ]] || fail "Ctrl-C at the prompt of $cmd: $got"
done
[[ "$(sha256sum admin.db)" == "$before" ]] || fail "a command stopped at its prompt changed the database"

# A realm two domains share (a database made before realms were checked):
# key rotation says which domain it leaves out, as the KDC does, and writes
# nothing to that domain's database.
expect 0 "$OMBREL" init twin.db --domain twin
python3 -c '
import base64, json, sys, uuid
rid = str(uuid.uuid4())
field = lambda name, kind, data: {"ruid": rid, "type": 2, "storage": kind, "fieldname": name,
                                  "data": base64.b64encode(data).decode()}
print(json.dumps({"version": 1, "records": [field("domainname", 1, b"Corp\0"),
    field("domainstorage", 3, b"\0\0\0\0"), field("domainoptions", 1, sys.argv[1].encode() + b"\0")]}))' \
  "$work/twin.db" >twin.json
expect 0 "$OMBREL" import admin.db twin.json
twin=$(sha256sum twin.db)
expect 0 "$OMBREL" realm rotate-keys --db admin.db
oneLine "$err"; contains "$err" "domain Corp left out: its realm CORP is already that of domain corp"
contains "$out" "krbtgt/CORP@CORP: now version"
[[ "$(sha256sum twin.db)" == "$twin" ]] || fail "rotation wrote to the left-out domain's database"
# A domain whose file is gone is left out, not made anew empty.
mv fresh.db fresh.moved
expect 1 "$OMBREL" realm rotate-keys --db admin.db FRESH
contains "$err" "domain fresh left out: its database $work/fresh.db does not exist"
[[ ! -e fresh.db ]] || fail "rotation made a new fresh.db"
mv fresh.moved fresh.db

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "admin scenario passed"
