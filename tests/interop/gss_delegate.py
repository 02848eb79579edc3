#!/usr/bin/python3
"""Delegation through GSSAPI (krb5), in one process: initiates a context to
a service with the delegate flag (tickets from the cache named by
KRB5CCNAME), accepts it with the keytab named by KRB5_KTNAME, and with the
credentials the acceptor was handed initiates a second context to another
service, which the forwarded TGT must get a ticket for. Prints
"delegated <initiator> <second service>" and exits 0 when all of it worked.

    gss_delegate.py <service principal> <second service principal>
"""

import sys

import gssapi


def main() -> int:
    first = gssapi.Name(sys.argv[1], gssapi.NameType.kerberos_principal)
    second = gssapi.Name(sys.argv[2], gssapi.NameType.kerberos_principal)
    flags = gssapi.RequirementFlag.mutual_authentication | gssapi.RequirementFlag.delegate_to_peer
    initiator = gssapi.SecurityContext(name=first, mech=gssapi.MechType.kerberos, usage="initiate", flags=flags)
    acceptor = gssapi.SecurityContext(creds=gssapi.Credentials(usage="accept", name=first), usage="accept")
    try:
        reply = acceptor.step(initiator.step())
        initiator.step(reply)
        if not (initiator.complete and acceptor.complete):
            print("error: context not complete")
            return 1
        delegated = acceptor.delegated_creds
        if delegated is None:
            print("error: no delegated credentials")
            return 1
        onward = gssapi.SecurityContext(name=second, mech=gssapi.MechType.kerberos, usage="initiate",
                                        creds=delegated)
        onward.step()
    except gssapi.exceptions.GSSError as e:
        print("error: " + str(e))
        return 1
    print("delegated " + str(acceptor.initiator_name) + " " + str(sys.argv[2]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
