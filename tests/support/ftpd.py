#!/usr/bin/python3
"""The tests' FTP server (Debian python3-pyftpdlib) on loopback.
  ftpd.py --port N --home DIR --user U --password P [--refuse-login] [--bytes-per-second N] --max-seconds S
--refuse-login answers every login with 530 at once; --bytes-per-second
throttles every data connection to a trickle."""
import argparse, logging, os, threading
from pyftpdlib.authorizers import DummyAuthorizer, AuthenticationFailed
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.log import config_logging
from pyftpdlib.servers import FTPServer

ap = argparse.ArgumentParser()
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--home", required=True)
ap.add_argument("--user", required=True)
ap.add_argument("--password", required=True)
ap.add_argument("--refuse-login", action="store_true")
ap.add_argument("--bytes-per-second", type=int, default=0)
ap.add_argument("--max-seconds", type=float, default=300)
a = ap.parse_args()
os.makedirs(a.home, exist_ok=True)


class Authorizer(DummyAuthorizer):
    def validate_authentication(self, username, password, handler):
        if a.refuse_login:
            raise AuthenticationFailed("Authentication failed.")
        return super().validate_authentication(username, password, handler)


config_logging(level=logging.WARNING)
authorizer = Authorizer()
authorizer.add_user(a.user, a.password, a.home, perm="elradfmwMT")
FTPHandler.authorizer = authorizer
FTPHandler.permit_foreign_addresses = False
FTPHandler.auth_failed_timeout = 0
if a.bytes_per_second:
    ThrottledDTPHandler.read_limit = ThrottledDTPHandler.write_limit = a.bytes_per_second
    FTPHandler.dtp_handler = ThrottledDTPHandler
server = FTPServer(("127.0.0.1", a.port), FTPHandler)
threading.Timer(a.max_seconds, server.close_all).start()
server.serve_forever(timeout=0.5, blocking=True, handle_exit=True)
