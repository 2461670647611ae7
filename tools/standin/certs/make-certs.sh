#!/usr/bin/env bash
# Makes the stand-in's test certificates: a CA (its key is thrown away, so nobody can sign
# more certificates under it), a server certificate for localhost and 127.0.0.1 signed by it,
# and the failures the tests need: a certificate for another name, an expired one and a
# self-signed one. All valid for a century, except the expired one and one not valid before 2100.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

days=36500
subj="/O=Quillbox test/OU=stand-in"

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out ca.crt -days $days \
    -subj "$subj/CN=Quillbox test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>/dev/null

# name SAN [startdate enddate]
sign() {
    local name=$1 san=$2 cn=${2%%,*}
    openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$work/$name.csr" \
        -subj "$subj/CN=${cn#DNS:}" 2>/dev/null
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n'`
          `'extendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$san" >"$work/$name.ext"
    if [ $# -gt 2 ]; then
        # A fixed window in the past needs `openssl ca`, which takes explicit dates.
        mkdir -p "$work/db"
        : >"$work/db/index.txt"
        printf '[ca]\ndefault_ca=d\n[d]\ndatabase=%s/db/index.txt\nnew_certs_dir=%s/db\n'`
              `'serial=%s/db/serial\ndefault_md=sha256\npolicy=p\nunique_subject=no\n[p]\n'`
              `'commonName=supplied\n' "$work" "$work" "$work" >"$work/ca.cnf"
        echo 01 >"$work/db/serial"
        openssl ca -batch -config "$work/ca.cnf" -cert ca.crt -keyfile "$work/ca.key" \
            -in "$work/$name.csr" -out "$name.crt" -extfile "$work/$name.ext" \
            -startdate "$3" -enddate "$4" -notext 2>/dev/null
    else
        openssl x509 -req -in "$work/$name.csr" -CA ca.crt -CAkey "$work/ca.key" \
            -CAcreateserial -CAserial "$work/ca.srl" -out "$name.crt" -days $days \
            -extfile "$work/$name.ext" 2>/dev/null
    fi
}

sign server "DNS:localhost,IP:127.0.0.1"
sign wrong-name "DNS:wrong-name.example"
sign expired "DNS:localhost,IP:127.0.0.1" 20000101000000Z 20010101000000Z
sign not-yet-valid "DNS:localhost,IP:127.0.0.1" 21000101000000Z 21010101000000Z

openssl req -x509 -newkey rsa:2048 -nodes -keyout self-signed.key -out self-signed.crt \
    -days $days -subj "$subj/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null

chmod 644 ./*.key
echo "Made ca.crt and the server certificates in $(pwd)"
