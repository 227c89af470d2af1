#!/usr/bin/env bash
# TLS 1.2 servers on 127.0.0.1 for the Windows TLS tests, which run under wine and cannot start
# Linux programs themselves: tls_servers.sh start DIR | stop DIR.
#
# start makes a test CA (DIR/ca.pem, trusted by the tests through the library's configuration),
# a second CA that nobody trusts, server certificates that share one key, and one
# `openssl s_server` per case; DIR/ports lists "case port" lines, DIR/pids the servers' PIDs.
# Every server ends by itself after ten minutes at the latest; stop ends them by their PIDs.
set -u
dir=$2

stop_servers() {
  if [ -f "$dir/pids" ]; then
    while read -r pid; do kill "$pid" 2>/dev/null; done <"$dir/pids"
    rm -f "$dir/pids"
  fi
}

if [ "$1" = stop ]; then
  stop_servers
  exit 0
fi

stop_servers
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir" || exit 1
quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; }
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1)
make_ca() { # name, subject
  quiet openssl req -x509 -nodes "${ec[@]}" -keyout "$1.key" -out "$1.pem" -days 2 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
signed_certificate() { # name, subjectAltName, days, CA
  echo "subjectAltName=$2" >"$1.ext"
  quiet openssl req -new -key server.key -out "$1.csr" -subj "/CN=$1"
  quiet openssl x509 -req -in "$1.csr" -CA "$4.pem" -CAkey "$4.key" -CAcreateserial -days "$3" \
    -extfile "$1.ext" -out "$1.pem"
}
make_ca ca "Fernwheel Test CA"
make_ca other_ca "Fernwheel Other CA"
quiet openssl genpkey -out server.key -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1
signed_certificate localhost DNS:localhost,IP:127.0.0.1 2 ca
signed_certificate expired DNS:localhost,IP:127.0.0.1 -1 ca
signed_certificate other DNS:other.example 2 ca
signed_certificate unknown_ca DNS:localhost,IP:127.0.0.1 2 other_ca
quiet openssl req -x509 -key server.key -out self_signed.pem -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1

start_server() { # case, certificate, options...
  local name=$1 certificate=$2
  shift 2
  timeout 600 openssl s_server -tls1_2 -accept 127.0.0.1:0 -cert "$certificate.pem" -key server.key "$@" \
    </dev/null >"$name.log" 2>&1 &
  echo $! >>pids
  for _ in $(seq 100); do
    port=$(grep -o 'ACCEPT 127.0.0.1:[0-9]*' "$name.log" | cut -d: -f2)
    [ -n "$port" ] && { echo "$name $port" >>ports; return 0; }
    sleep 0.05
  done
  echo "server $name did not start" >&2
  exit 1
}
# The good certificate only for a client that sends the server name localhost.
start_server sni other -www -servername localhost -cert2 localhost.pem -key2 server.key
start_server echo localhost -rev
start_server unknown_ca unknown_ca -www
start_server self_signed self_signed -www
start_server other_host other -www
start_server expired expired -www
