#!/usr/bin/python3
"""Twisted's FTP server on 127.0.0.1 for tests: one user whose home is USERS/<user>,
plain FTP only, LIST only (no MLSD/MLST), PASV only (no EPSV), and SIZE answered for
folders too. Prints "PORT <n>" once it accepts connections and serves until killed:

    /usr/bin/python3 tests/servers/twisted_ftpd.py --users DIR --user U --password P \
        --pasv LO:HI
"""

import argparse
import sys


def main():
    p = argparse.ArgumentParser(description="Twisted FTP test server on 127.0.0.1")
    p.add_argument("--users", required=True, help="the folder that holds <user>/")
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--pasv", required=True, help="LO:HI passive ports")
    opts = p.parse_args()

    from twisted.cred.checkers import InMemoryUsernamePasswordDatabaseDontUse
    from twisted.cred.portal import Portal
    from twisted.internet import reactor
    from twisted.protocols.ftp import FTPFactory, FTPRealm

    checker = InMemoryUsernamePasswordDatabaseDontUse()
    # Twisted's FTP server hands the checker the name and password as text.
    checker.addUser(opts.user, opts.password)
    portal = Portal(FTPRealm(opts.users, opts.users), [checker])
    factory = FTPFactory(portal)
    lo, hi = (int(x) for x in opts.pasv.split(":"))
    factory.passivePortRange = range(lo, hi + 1)
    port = reactor.listenTCP(opts.port, factory, interface="127.0.0.1")
    print("PORT %d" % port.getHost().port, flush=True)
    reactor.run()


if __name__ == "__main__":
    sys.exit(main())
