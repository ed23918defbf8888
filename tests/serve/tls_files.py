"""Certificates for the exporter's TLS tests, made with the cryptography
package: a CA, certificates it signs, self-signed ones, and validity windows
in the past or the future."""

import datetime

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def cert_pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def make(cn, issuer=None, days=(-1, 2), ca=False, server=True):
    """(certificate, key): signed by `issuer` ((cert, key)) or by itself,
    valid from days[0] to days[1] from now."""
    import ipaddress
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    signer_cert, signer_key = issuer if issuer else (None, key)
    builder = (x509.CertificateBuilder()
               .subject_name(_name(cn))
               .issuer_name(signer_cert.subject if signer_cert else _name(cn))
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now + datetime.timedelta(days=days[0]))
               .not_valid_after(now + datetime.timedelta(days=days[1]))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if server:
        builder = builder.add_extension(
            x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
    return builder.sign(signer_key, hashes.SHA256()), key


def write_pair(folder, stem, pair, key_mode=0o600):
    cert, key = pair
    (folder / f"{stem}.pem").write_bytes(cert_pem(cert))
    path = folder / f"{stem}-key.pem"
    path.write_bytes(key_pem(key))
    path.chmod(key_mode)
    return folder / f"{stem}.pem", path
