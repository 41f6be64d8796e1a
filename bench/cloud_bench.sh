#!/usr/bin/env bash
# Uploads and downloads a large random archive through a local HTTPS server and
# prints time and peak RSS, next to the same transfers by the curl command line
# with a pre-encoded body. Not part of the test suite.
#   bench/cloud_bench.sh [SIZE_MIB]     (default 1024; needs a built build/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
size_mib="${1:-1024}"
build="${BUILD_DIR:-$root/build}"
work="$(mktemp -d /tmp/stowline-cloud-bench-XXXXXX)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

echo "building the driver..."
g++ -std=c++23 -O2 -I"$root/src" "$root/bench/cloud_bench.cc" "$build/libstowline_lib.a" \
  -lcurl -lcrypto -pthread -o cloud_bench

echo "making a ${size_mib} MiB archive and its encodings..."
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > archive.zip
base64 -w0 archive.zip > archive.b64
{ printf '{"Name":"","Content":"'; cat archive.b64; printf '"}'; } > body.json
mkdir downloads control

openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout ca.key -out ca.crt -days 2 -subj '/CN=stowline bench CA' \
  -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout server.key -out server.csr -subj '/CN=localhost' 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' > server.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt \
  -days 2 -extfile server.ext 2>/dev/null

cat > control/routes.json <<JSON
{"default": {"status": 204, "reason": null, "headers": [], "body_file": "", "record_body": false},
 "/backups/1": {"status": 200, "reason": null, "headers": [], "body_file": "$work/archive.b64", "record_body": false}}
JSON
python3 "$root/src/testing/https_server.py" server.crt server.key control > port &
server_pid=$!
for _ in $(seq 200); do [[ -s port ]] && break; sleep 0.05; done
port="$(head -1 port)"
base="https://127.0.0.1:$port"
export BENCH_TOKEN="bench-token"

./cloud_bench upload "$base/backups" archive.zip ca.crt
./cloud_bench download "$base/backups/1" downloads ca.crt
cmp -s archive.zip downloads/*.zip && echo "download identical to the archive" || echo "DOWNLOAD DIFFERS"

curl_run() {
  local label="$1"; shift
  /usr/bin/time -f "%e %M" -o curl.time curl -sS --http1.1 --cacert ca.crt \
    -H "Authorization: Bearer $BENCH_TOKEN" -H "Content-Type: application/json" -H "Expect:" "$@"
  read -r secs kib < curl.time
  printf "curl     %-8s %7.2f s  peak RSS %6.1f MiB\n" "$label" "$secs" "$(echo "$kib / 1024" | bc -l)"
}
curl_run upload -T body.json -o /dev/null "$base/backups"
curl_run download -o curl.b64 "$base/backups/1"
