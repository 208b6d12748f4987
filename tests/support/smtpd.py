#!/usr/bin/python3
"""SMTP server for the tests (Debian python3-aiosmtpd; run with /usr/bin/python3).
Modes: tls (implicit TLS) | starttls (STARTTLS required) | plain.
Each accepted message: OUTDIR/<ms>-NNNN.eml (raw) and .json (envelope, auth user, tls).
Faults, from flags or OUTDIR/control.json (applied once when it appears):
  {"reject_rcpt": "regex", "tempfail_rcpt": N, "tempfail_data": N, "fail_data_at": K (the K-th DATA, from 1),
   "stall_mail": S (after EHLO, MAIL FROM gets no answer for S seconds)}
Ends by itself after --max-seconds."""
import argparse, asyncio, itertools, json, os, re, ssl, time
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

ap = argparse.ArgumentParser()
ap.add_argument("--mode", choices=["tls", "starttls", "plain"], required=True)
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--host", default="127.0.0.1")
ap.add_argument("--cert", required=True)
ap.add_argument("--key", required=True)
ap.add_argument("--outdir", required=True)
ap.add_argument("--user")
ap.add_argument("--password")
ap.add_argument("--reject-rcpt", default="")
ap.add_argument("--tempfail-rcpt", type=int, default=0)
ap.add_argument("--tempfail-data", type=int, default=0)
ap.add_argument("--max-seconds", type=float, default=600)
a = ap.parse_args()
os.makedirs(a.outdir, exist_ok=True)
state = {"reject_rcpt": a.reject_rcpt, "tempfail_rcpt": a.tempfail_rcpt, "tempfail_data": a.tempfail_data,
         "fail_data_at": 0, "data_seen": 0, "stall_mail": 0}
counter = itertools.count(1)


def control():
    p = os.path.join(a.outdir, "control.json")
    if os.path.exists(p):
        with open(p) as f:
            state.update(json.load(f))
        os.rename(p, p + ".applied")
    return state


class Handler:
    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        st = control()
        if st["stall_mail"]:
            await asyncio.sleep(st["stall_mail"])
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        st = control()
        if st["reject_rcpt"] and re.search(st["reject_rcpt"], address):
            return f"550 5.1.1 <{address}>: Recipient address rejected"
        if st["tempfail_rcpt"] > 0:
            st["tempfail_rcpt"] -= 1
            return "451 4.3.0 Temporary failure (rcpt), try again later"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        st = control()
        st["data_seen"] += 1
        if st["fail_data_at"] == st["data_seen"]:
            return "451 4.3.0 Temporary failure (data), try again later"
        if st["tempfail_data"] > 0:
            st["tempfail_data"] -= 1
            return "451 4.3.0 Temporary failure (data), try again later"
        n = next(counter)
        base = os.path.join(a.outdir, f"{int(time.time() * 1000)}-{n:04d}")
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        meta = {"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                "auth_user": (session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else None),
                "tls": a.mode == "tls" or session.ssl is not None, "helo": session.host_name}
        with open(base + ".json", "w") as f:
            json.dump(meta, f)
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 2.0.0 Message accepted for delivery"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == a.user
          and auth_data.password.decode() == a.password)
    return AuthResult(success=ok, handled=False, auth_data=auth_data)


ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(a.cert, a.key)
kw = dict(hostname=a.host, port=a.port, server_hostname="localhost", ready_timeout=10)
if a.user:
    kw.update(authenticator=authenticator, auth_required=True, auth_require_tls=(a.mode == "starttls"))
if a.mode == "tls":
    kw["ssl_context"] = ctx
elif a.mode == "starttls":
    kw.update(tls_context=ctx, require_starttls=True)
c = Controller(Handler(), **kw)
c.start()
print(f"smtpd {a.mode} listening on {a.host}:{a.port}", flush=True)
try:
    time.sleep(a.max_seconds)
except KeyboardInterrupt:
    pass
finally:
    c.stop()
