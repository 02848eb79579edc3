#!/bin/bash
# A private MIT krb5kdc for kdc_bench, entirely under a work directory (never
# /etc): its own kdc.conf, krb5.conf, database with a stash file, principals
# and pid file.
#
#   mit_kdc.sh setup <workdir> <REALM> <port> <principals-file>
#       creates the configuration, the realm and every principal. The
#       principals file holds one "<name> <password>" pair per line; each
#       becomes a principal with that password (pre-authentication required),
#       keys of type aes256-cts-hmac-sha1-96 only.
#   mit_kdc.sh serve <workdir> <REALM> <port>
#       (re)writes the configuration for <port> and starts krb5kdc on 127.0.0.1:<port> (TCP) in the background and waits
#       until it answers. MIT_WORKERS=<n> passes -w n; MIT_CPUS=<list> runs it
#       under taskset -c <list>; MIT_TUNED=1 turns off the database write
#       MIT makes per login (last success, lockout counters).
#   mit_kdc.sh start <workdir> <REALM> <port> <principals-file>
#       setup, then serve.
#   mit_kdc.sh stop <workdir>
#       stops that krb5kdc (and its workers).
set -euo pipefail

cmd=${1:?usage: mit_kdc.sh setup|serve|start|stop <workdir> ...}
work=${2:?workdir}
export KRB5_CONFIG="$work/krb5.conf"
export KRB5_KDC_PROFILE="$work/kdc.conf"

write_config() {
    local realm=$1 port=$2
    local tuning=""
    # MIT_TUNED=1: no database write per login (last-success time and
    # lockout counters off), as a deployment tuned for throughput runs it.
    if [[ -n "${MIT_TUNED:-}" ]]; then
        tuning="        disable_last_success = true
        disable_lockout = true"
    fi
    mkdir -p "$work"
    cat > "$work/krb5.conf" <<CONF
[libdefaults]
    default_realm = $realm
    dns_lookup_kdc = false
    dns_lookup_realm = false
    udp_preference_limit = 1
[realms]
    $realm = {
        kdc = 127.0.0.1:$port
    }
CONF
    cat > "$work/kdc.conf" <<CONF
[kdcdefaults]
    kdc_listen = 127.0.0.1:$port
    kdc_tcp_listen = 127.0.0.1:$port
    # The default backlog of 5 drops the connections of a busy load and its
    # clients then wait a second to retry; the measure is the KDC, not that.
    kdc_tcp_listen_backlog = 1024
[realms]
    $realm = {
        database_module = bench
        database_name = $work/principal
        key_stash_file = $work/stash
        acl_file = $work/kadm5.acl
        max_life = 10h 0m 0s
        max_renewable_life = 7d 0h 0m 0s
        master_key_type = aes256-cts-hmac-sha1-96
        supported_enctypes = aes256-cts-hmac-sha1-96:normal
        default_principal_flags = +preauth
    }
[dbmodules]
    bench = {
        db_library = db2
        database_name = $work/principal
$tuning
    }
[logging]
    kdc = FILE:$work/kdc.log
CONF
}

setup() {
    local realm=$1 port=$2 principals=$3
    write_config "$realm" "$port"
    : > "$work/kadm5.acl"
    kdb5_util -r "$realm" create -s -P "$(head -c 24 /dev/urandom | base64)" > "$work/create.log" 2>&1
    # Principals are added by several kadmin.local processes at once; the
    # key derivation dominates and the database locks per operation.
    local jobs
    jobs=$(nproc)
    split -n "l/$jobs" -d "$principals" "$work/chunk."
    for chunk in "$work"/chunk.*; do
        awk '{ printf "addprinc -clearpolicy -pw %s %s\n", $2, $1 }' "$chunk" |
            kadmin.local -r "$realm" > "$chunk.log" 2>&1 &
    done
    wait
    rm -f "$work"/chunk.??
}

serve() {
    local realm=$1 port=$2
    write_config "$realm" "$port"  # a realm made earlier may be served on another port
    local prefix=() workers=()
    if [[ -n "${MIT_CPUS:-}" ]]; then prefix=(taskset -c "$MIT_CPUS"); fi
    if [[ -n "${MIT_WORKERS:-}" && "${MIT_WORKERS}" != 0 ]]; then workers=(-w "$MIT_WORKERS"); fi
    "${prefix[@]}" krb5kdc -r "$realm" -P "$work/kdc.pid" "${workers[@]}"
    for _ in $(seq 1000); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then exit 0; fi
        sleep 0.01
    done
    echo "mit_kdc.sh: krb5kdc did not start; see $work/kdc.log" >&2
    exit 1
}

case "$cmd" in
setup)
    setup "${3:?realm}" "${4:?port}" "${5:?principals file}"
    ;;
serve)
    serve "${3:?realm}" "${4:?port}"
    ;;
start)
    setup "${3:?realm}" "${4:?port}" "${5:?principals file}"
    serve "$3" "$4"
    ;;
stop)
    if [[ -f "$work/kdc.pid" ]]; then
        pid=$(cat "$work/kdc.pid")
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    ;;
*)
    echo "usage: mit_kdc.sh setup|serve|start|stop <workdir> ..." >&2
    exit 2
    ;;
esac
