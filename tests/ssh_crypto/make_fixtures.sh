#!/usr/bin/env bash
# Makes the keys and certificates of the ssh_crypto tests in the given directory, once: RSA and
# DSA keys from ssh-keygen, GOST R 34.10-2001 CAs and leaves (one good, one expired, one of
# another CA) and a self-signed RSA certificate from the openssl command line.
set -euo pipefail

dir=$1
mkdir -p "$dir"
exec 9>"$dir.lock"
flock 9
[ -e "$dir/complete" ] && exit 0
cd "$dir"
rm -rf ./*

gost=(-engine gost)
quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; "$@"; exit 1; }; }

quiet ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C '' -f rsa.pem
quiet openssl rsa -in rsa.pem -pubout -out rsa_pub.pem
quiet ssh-keygen -q -t dsa -m PEM -N '' -C '' -f dsa.pem
quiet openssl dsa -in dsa.pem -pubout -out dsa_pub.pem
# An encrypted key, which the loaders refuse.
quiet ssh-keygen -q -t rsa -b 1024 -m PEM -N 'secret' -C '' -f rsa_encrypted.pem

gost_key() { quiet openssl genpkey "${gost[@]}" -algorithm gost2001 -pkeyopt paramset:A -out "$1"; }
gost_ca() {  # key, certificate, common name
    gost_key "$1"
    quiet openssl req "${gost[@]}" -x509 -new -key "$1" -subj "/CN=$3" -days 3650 -md_gost94 \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -out "$2"
}
gost_ca ca_key.pem ca.pem "Test CA"
gost_ca other_ca_key.pem other_ca.pem "Other CA"

cat > ca.cnf <<CNF
[ca]
default_ca = test_ca
[test_ca]
database = $dir/index.txt
new_certs_dir = $dir
serial = $dir/serial
policy = any
default_md = md_gost94
unique_subject = no
[any]
commonName = supplied
CNF
: > index.txt
echo 01 > serial

gost_leaf() {  # name, CA certificate, CA key, then openssl ca date options
    local name=$1 ca=$2 ca_key=$3
    shift 3
    gost_key "${name}_key.pem"
    quiet openssl req "${gost[@]}" -new -key "${name}_key.pem" -subj "/CN=$name" -md_gost94 -out "$name.csr"
    quiet openssl ca "${gost[@]}" -config ca.cnf -batch -notext -md md_gost94 -cert "$ca" -keyfile "$ca_key" \
        -in "$name.csr" -out "$name.pem" "$@"
    quiet openssl pkey "${gost[@]}" -in "${name}_key.pem" -pubout -out "${name}_pub.pem"
}
gost_leaf leaf ca.pem ca_key.pem -days 365
gost_leaf expired ca.pem ca_key.pem -startdate 20200101000000Z -enddate 20210101000000Z
gost_leaf stranger other_ca.pem other_ca_key.pem -days 365

# The leaf's chain file: leaf, its CA and, for the count, the other CA.
cat leaf.pem ca.pem other_ca.pem > leaf_chain.pem
cat leaf.pem ca.pem > leaf_with_ca.pem

quiet openssl req -x509 -new -key rsa.pem -subj "/CN=rsa-host" -days 365 -sha256 -out rsa_cert.pem

touch complete
