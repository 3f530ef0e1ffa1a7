#!/bin/sh
# Certificates for the test cloud, made with the openssl command line in a scratch folder:
#   test_cloud_certs.sh DIR SERIAL
# DIR/ca.pem               test CA (ca.key)
# DIR/server.pem|.key      server certificate of the test CA for 127.0.0.1 and localhost
# DIR/server-noip.pem      the same CA, names "localhost" and "cloud.test" only (no IP name)
# DIR/server-expired.pem   the same CA and names, valid in January 2020 only
# DIR/other-ca.pem         a second CA; DIR/server-otherca.pem its server certificate (right names)
# DIR/client/SERIAL.cert.pem and SERIAL.key.pem   the station's client certificate (test CA),
#                          common name "station-SERIAL", named as the station's own files are
# EC P-256 keys throughout: quick to make.
set -eu
dir=$1
serial=$2
mkdir -p "$dir/client" "$dir/db"
cd "$dir"

key() { openssl ecparam -name prime256v1 -genkey -noout -out "$1" 2>/dev/null; }

ca() { # name subject
    key "$1.key"
    openssl req -new -x509 -sha256 -key "$1.key" -out "$1.pem" -days 30 -subj "$2" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

csr() { # name subject san eku
    key "$1.key"
    openssl req -new -sha256 -key "$1.key" -out "$1.csr" -subj "$2" \
        -addext "subjectAltName=$3" -addext "extendedKeyUsage=$4" -addext "basicConstraints=CA:FALSE" 2>/dev/null
}

sign() { # name ca [startdate enddate]
    : > db/index.txt
    [ -f db/serial ] || echo 1000 > db/serial
    cat > db/ca.cnf <<EOF
[ ca ]
default_ca = test_ca
[ test_ca ]
database = db/index.txt
new_certs_dir = db
serial = db/serial
default_md = sha256
default_days = 30
policy = policy_any
copy_extensions = copy
unique_subject = no
[ policy_any ]
commonName = supplied
EOF
    if [ $# -ge 4 ]; then
        dates="-startdate $3 -enddate $4"
    else
        dates=""
    fi
    # shellcheck disable=SC2086
    openssl ca -batch -notext -config db/ca.cnf -cert "$2.pem" -keyfile "$2.key" -in "$1.csr" -out "$1.pem" \
        $dates 2>/dev/null >/dev/null
}

ca ca "/CN=QELT Test Cloud CA"
ca other-ca "/CN=Another CA"

csr server "/CN=localhost" "IP:127.0.0.1,DNS:localhost" serverAuth
sign server ca
csr server-noip "/CN=cloud.test" "DNS:localhost,DNS:cloud.test" serverAuth
sign server-noip ca
csr server-expired "/CN=localhost" "IP:127.0.0.1,DNS:localhost" serverAuth
sign server-expired ca 20200101000000Z 20200131000000Z
csr server-otherca "/CN=localhost" "IP:127.0.0.1,DNS:localhost" serverAuth
sign server-otherca other-ca

csr "client/$serial" "/CN=station-$serial" "DNS:station-$serial" clientAuth
sign "client/$serial" ca
mv "client/$serial.pem" "client/$serial.cert.pem"
mv "client/$serial.key" "client/$serial.key.pem"
rm -f ./*.csr client/*.csr
chmod 600 ./*.key client/*.key.pem
