#!/usr/bin/python3
"""Initiates a GSSAPI (krb5) context to a service with the ticket cache named
by KRB5CCNAME and accepts it with the keytab named by KRB5_KTNAME, in one
process. Prints "accepted <initiator>" and exits 0 when the acceptor accepted
the ticket and mutual authentication completed.

    gss_accept.py <service principal, e.g. host/web.example@REALM>
"""

import sys

import gssapi


def main() -> int:
    target = gssapi.Name(sys.argv[1], gssapi.NameType.kerberos_principal)
    initiator = gssapi.SecurityContext(name=target, mech=gssapi.MechType.kerberos, usage="initiate",
                                       flags=gssapi.RequirementFlag.mutual_authentication)
    acceptor_creds = gssapi.Credentials(usage="accept", name=target)
    acceptor = gssapi.SecurityContext(creds=acceptor_creds, usage="accept")
    try:
        token = initiator.step()
        reply = acceptor.step(token)
        initiator.step(reply)
    except gssapi.exceptions.GSSError as e:
        print("error: " + str(e))
        return 1
    if not (initiator.complete and acceptor.complete):
        print("error: context not complete")
        return 1
    print("accepted " + str(acceptor.initiator_name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
