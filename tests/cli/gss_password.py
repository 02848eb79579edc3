#!/usr/bin/python3
"""Acquires a Kerberos initiator credential with a user's password (GSSAPI's
acquire_cred_with_password, no ticket cache involved), initiates a context to
a service with it and accepts that context with the keytab named by
KRB5_KTNAME, in one process. Prints "accepted <initiator>" and exits 0 when
the acceptor accepted the ticket; the password is read from standard input.

    gss_password.py <user principal> <service principal>
"""

import sys

import gssapi
import gssapi.raw


def main() -> int:
    user = gssapi.Name(sys.argv[1], gssapi.NameType.kerberos_principal)
    target = gssapi.Name(sys.argv[2], gssapi.NameType.kerberos_principal)
    password = sys.stdin.readline().rstrip("\n").encode()
    try:
        acquired = gssapi.raw.acquire_cred_with_password(user, password, usage="initiate",
                                                         mechs=[gssapi.MechType.kerberos])
        initiator = gssapi.SecurityContext(name=target, creds=gssapi.Credentials(acquired.creds),
                                           mech=gssapi.MechType.kerberos, usage="initiate")
        acceptor = gssapi.SecurityContext(creds=gssapi.Credentials(usage="accept", name=target), usage="accept")
        acceptor.step(initiator.step())
    except gssapi.exceptions.GSSError as e:
        print("error: " + str(e))
        return 1
    if not acceptor.complete:
        print("error: context not complete")
        return 1
    print("accepted " + str(acceptor.initiator_name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
