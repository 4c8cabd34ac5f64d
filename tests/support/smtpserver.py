#!/usr/bin/python3
"""A real SMTP server for the tests of the notification mail, on loopback,
with Debian's aiosmtpd (python3-aiosmtpd). scripts/testsmtp starts it.

    smtpserver.py DIR ENVFILE

DIR holds its certificate (tls/server-cert.pem, tls/server-key.pem, made by
scripts/testsmtp from the tests' own authority tls/ca.pem). It listens on
127.0.0.1, each on a free port:

  SMTP_STARTTLS_PORT  plain, then STARTTLS, which it requires before
                      anything else; a login (SMTP_USER, SMTP_PASSWORD)
                      required, and taken only over TLS
  SMTP_TLS_PORT       TLS from the first byte, the same login required
  SMTP_PLAIN_PORT     never encrypted, no login (a local relay)
  SMTP_WIRE_PORT      a relay to SMTP_STARTTLS_PORT that writes every byte
                      the client sends to DIR/wire/N.bin (N counting the
                      connections), before passing it on: what went over
                      the wire before the encryption began
  SMTP_SILENT_PORT    accepts connections and never says a word

Every mail it takes is written to DIR/mail/N.txt: four lines, "port NAME"
("starttls", "tls", "plain"), "from ADDRESS", "to ADDRESS..." (separated by
blanks) and "login USER" (empty without one), a blank line, then the
message as it came. ENVFILE gets KEY=VALUE lines
(those ports, SMTP_DIR, SMTP_CA, SMTP_USER, SMTP_PASSWORD, SMTP_PID) once
every port listens.
"""
import asyncio
import itertools
import os
import socket
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

USER = "korvaden@school.example"
PASSWORD = "M4il-Pa55;word"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_atomically(path, data):
    temporary = path + ".tmp"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


class Store:
    """Writes every mail taken into DIR/mail."""

    counter = itertools.count(1)

    def __init__(self, folder, name):
        self.folder = folder
        self.name = name

    async def handle_DATA(self, server, session, envelope):
        login = session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else None
        head = (f"port {self.name}\nfrom {envelope.mail_from}\nto {' '.join(envelope.rcpt_tos)}\n"
                f"login {login or ''}\n\n")
        n = next(Store.counter)
        write_atomically(os.path.join(self.folder, f"{n}.txt"), head.encode() + envelope.original_content)
        return "250 2.0.0 Message accepted for delivery"


def authenticate(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword) and auth_data.login == USER.encode() \
            and auth_data.password == PASSWORD.encode():
        return AuthResult(success=True, auth_data=auth_data)
    return AuthResult(success=False, handled=False)


async def relay(folder, target_port, counter, reader, writer):
    n = next(counter)
    path = os.path.join(folder, f"{n}.bin")
    try:
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        writer.close()
        return

    async def client_to_server():
        with open(path, "ab") as record:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                record.write(data)
                record.flush()
                up_writer.write(data)
                await up_writer.drain()
        up_writer.close()

    async def server_to_client():
        while True:
            data = await up_reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
        writer.close()

    try:
        await asyncio.gather(client_to_server(), server_to_client())
    except (ConnectionError, OSError):
        pass


def main():
    folder, envfile = sys.argv[1:3]
    mail = os.path.join(folder, "mail")
    wire = os.path.join(folder, "wire")
    os.makedirs(mail, exist_ok=True)
    os.makedirs(wire, exist_ok=True)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(os.path.join(folder, "tls", "server-cert.pem"),
                            os.path.join(folder, "tls", "server-key.pem"))

    ports = {name: free_port() for name in ("STARTTLS", "TLS", "PLAIN", "WIRE", "SILENT")}
    common = {"hostname": "127.0.0.1", "authenticator": authenticate}
    controllers = [
        Controller(Store(mail, "starttls"), port=ports["STARTTLS"], tls_context=context, require_starttls=True,
                   auth_required=True, auth_require_tls=True, **common),
        # aiosmtpd counts only STARTTLS as encryption: the login on a port
        # that is TLS from the first byte is allowed explicitly.
        Controller(Store(mail, "tls"), port=ports["TLS"], ssl_context=context, auth_required=True,
                   auth_require_tls=False, server_hostname="localhost", **common),
        Controller(Store(mail, "plain"), port=ports["PLAIN"], auth_require_tls=True, **common),
    ]
    for controller in controllers:
        controller.start()

    silent = socket.socket()
    silent.bind(("127.0.0.1", ports["SILENT"]))
    silent.listen(16)

    loop = asyncio.new_event_loop()
    counter = itertools.count(1)
    server = loop.run_until_complete(asyncio.start_server(
        lambda r, w: relay(wire, ports["STARTTLS"], counter, r, w), "127.0.0.1", ports["WIRE"]))

    lines = [f"SMTP_{name}_PORT={port}" for name, port in ports.items()]
    lines += [f"SMTP_DIR={folder}", f"SMTP_CA={os.path.join(folder, 'tls', 'ca.pem')}",
              f"SMTP_OTHER_CA={os.path.join(folder, 'tls', 'other-ca.pem')}",
              f"SMTP_USER={USER}", f"SMTP_PASSWORD={PASSWORD}", f"SMTP_PID={os.getpid()}"]
    write_atomically(envfile, ("\n".join(lines) + "\n").encode())
    try:
        loop.run_forever()
    finally:
        server.close()
        for controller in controllers:
            controller.stop()


if __name__ == "__main__":
    main()
