#!/usr/bin/python3
"""A GSSAPI initiator (python3-gssapi over MIT Kerberos) driven line by line.

    gss_initiator.py <service principal>

Uses the credential cache named by KRB5CCNAME. Writes the first context token
as one hex line on standard output, then reads the acceptor's token as one hex
line from standard input and prints "established" when the context is
complete (mutual authentication), or "error: <message>" on failure.
"""

import sys

import gssapi


def main() -> int:
    target = gssapi.Name(sys.argv[1], gssapi.NameType.kerberos_principal)
    mech = gssapi.MechType.kerberos
    ctx = gssapi.SecurityContext(
        name=target,
        mech=mech,
        usage="initiate",
        flags=gssapi.RequirementFlag.mutual_authentication,
    )
    try:
        token = ctx.step()
    except gssapi.exceptions.GSSError as e:
        print("error: " + str(e), flush=True)
        return 1
    print(token.hex(), flush=True)

    line = sys.stdin.readline().strip()
    if not line:
        print("error: no reply token", flush=True)
        return 1
    try:
        ctx.step(bytes.fromhex(line))
    except gssapi.exceptions.GSSError as e:
        print("error: " + str(e), flush=True)
        return 1
    print("established" if ctx.complete else "error: context not complete", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
