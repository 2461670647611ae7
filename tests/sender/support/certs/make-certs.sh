#!/usr/bin/env bash
# Makes the proxy tests' certificates: a CA of their own (its key is thrown away) and a server
# certificate for the names those tests reach only through their proxy, which maps them to
# 127.0.0.1. Valid for a century.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

days=36500
subj="/O=Quillbox test/OU=proxy"

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out proxy-ca.crt -days $days \
    -subj "$subj/CN=Quillbox proxy test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout proxied.key -out "$work/proxied.csr" \
    -subj "$subj/CN=home.quillbox.test" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n'`
      `'extendedKeyUsage=serverAuth\nsubjectAltName=DNS:home.quillbox.test,'`
      `'DNS:gateway.quillbox.test\n' >"$work/proxied.ext"
openssl x509 -req -in "$work/proxied.csr" -CA proxy-ca.crt -CAkey "$work/ca.key" \
    -CAcreateserial -CAserial "$work/ca.srl" -out proxied.crt -days $days \
    -extfile "$work/proxied.ext" 2>/dev/null
chmod 644 ./*.key
echo "Made proxy-ca.crt and proxied.crt in $(pwd)"
