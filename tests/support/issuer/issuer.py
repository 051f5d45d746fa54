#!/usr/bin/env python3
"""A stand-in OAuth2 issuer for tests: an HTTPS server with a throwaway certificate authority,
serving an OpenID discovery document and the keys it signs with, and minting tokens on request.

    issuer.py --dir DIR

writes DIR/ca.pem (the authority to trust, for SSL_CERT_FILE) and prints the port it serves on
(127.0.0.1, https) on the first line of standard output. Routes:

    GET  /.well-known/openid-configuration   {"issuer": "https://127.0.0.1:PORT", "jwks_uri": ...}
    GET  /jwks                               the published keys: rsa-1, ec-1, ed-1 (and rsa-2 after /rotate)
    GET  /fetches                            how many times /jwks was fetched
    POST /rotate                             publishes rsa-2 as well
    POST /mint   {"key": K, "claims": {...}, "header": {...}}   a compact JWT, as text

K is a key id (rsa-1, ec-1, ed-1, rsa-2, or stray-1, which is never published), "none" (an
unsigned token), or "hs256-public" (HS256 with the PEM of rsa-1's public key as the secret).
"header" entries are added to (or replace) the token's header.
"""
import argparse
import base64
import datetime
import hashlib
import hmac
import http.server
import ipaddress
import json
import os
import ssl
import sys
import threading

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.x509.oid import NameOID


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def uint(n: int) -> str:
    return b64(n.to_bytes((n.bit_length() + 7) // 8, "big"))


def certificates(directory: str):
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "throwaway test authority")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(minutes=5))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                       crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                        x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    pem = serialization.Encoding.PEM
    with open(os.path.join(directory, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(pem))
    with open(os.path.join(directory, "server.pem"), "wb") as f:
        f.write(cert.public_bytes(pem))
    with open(os.path.join(directory, "server.key"), "wb") as f:
        f.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))


class Keys:
    def __init__(self):
        self.private = {
            "rsa-1": rsa.generate_private_key(public_exponent=65537, key_size=2048),
            "rsa-2": rsa.generate_private_key(public_exponent=65537, key_size=2048),
            "stray-1": rsa.generate_private_key(public_exponent=65537, key_size=2048),
            "ec-1": ec.generate_private_key(ec.SECP256R1()),
            "ed-1": ed25519.Ed25519PrivateKey.generate(),
        }
        self.published = ["rsa-1", "ec-1", "ed-1"]

    def jwk(self, kid):
        pub = self.private[kid].public_key()
        if isinstance(pub, rsa.RSAPublicKey):
            n = pub.public_numbers()
            return {"kty": "RSA", "kid": kid, "use": "sig", "alg": "RS256", "n": uint(n.n), "e": uint(n.e)}
        if isinstance(pub, ec.EllipticCurvePublicKey):
            n = pub.public_numbers()
            return {"kty": "EC", "kid": kid, "use": "sig", "alg": "ES256", "crv": "P-256",
                    "x": b64(n.x.to_bytes(32, "big")), "y": b64(n.y.to_bytes(32, "big"))}
        raw = pub.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        return {"kty": "OKP", "kid": kid, "use": "sig", "alg": "EdDSA", "crv": "Ed25519", "x": b64(raw)}

    def jwks(self):
        # An encryption key the verifier must leave out, beside the signing keys.
        enc = dict(self.jwk("rsa-2"), kid="enc-1", use="enc", alg="RSA-OAEP")
        return {"keys": [self.jwk(k) for k in self.published] + [enc]}

    def mint(self, key, claims, extra):
        if key == "none":
            header = {"alg": "none", "typ": "JWT"}
        elif key == "hs256-public":
            header = {"alg": "HS256", "typ": "JWT", "kid": "rsa-1"}
        else:
            header = {"alg": self.jwk(key)["alg"], "typ": "JWT", "kid": key}
        header.update(extra)
        signing_input = (b64(json.dumps(header).encode()) + "." + b64(json.dumps(claims).encode())).encode()
        if key == "none":
            signature = b""
        elif key == "hs256-public":
            secret = self.private["rsa-1"].public_key().public_bytes(
                serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
            signature = hmac.new(secret, signing_input, hashlib.sha256).digest()
        else:
            k = self.private[key]
            if isinstance(k, rsa.RSAPrivateKey):
                signature = k.sign(signing_input, padding.PKCS1v15(), hashes.SHA256())
            elif isinstance(k, ec.EllipticCurvePrivateKey):
                r, s = decode_dss_signature(k.sign(signing_input, ec.ECDSA(hashes.SHA256())))
                signature = r.to_bytes(32, "big") + s.to_bytes(32, "big")
            else:
                signature = k.sign(signing_input)
        return signing_input.decode() + "." + b64(signature)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    certificates(args.dir)
    keys = Keys()
    state = {"fetches": 0, "issuer": ""}
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def send(self, status, body, kind="application/json"):
            data = body.encode() if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path == "/.well-known/openid-configuration":
                self.send(200, json.dumps({"issuer": state["issuer"], "jwks_uri": state["issuer"] + "/jwks"}))
            elif self.path == "/jwks":
                with lock:
                    state["fetches"] += 1
                    body = json.dumps(keys.jwks())
                self.send(200, body)
            elif self.path == "/fetches":
                with lock:
                    self.send(200, str(state["fetches"]), "text/plain")
            else:
                self.send(404, "{}")

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
            if self.path == "/rotate":
                with lock:
                    if "rsa-2" not in keys.published:
                        keys.published.append("rsa-2")
                self.send(200, "{}")
            elif self.path == "/mint":
                ask = json.loads(body)
                self.send(200, keys.mint(ask["key"], ask["claims"], ask.get("header", {})), "text/plain")
            else:
                self.send(404, "{}")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(args.dir, "server.pem"), os.path.join(args.dir, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    state["issuer"] = "https://127.0.0.1:%d" % port
    print(port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
