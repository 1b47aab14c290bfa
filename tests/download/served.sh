#!/usr/bin/env bash
# Runs a command beside a real web server: nginx from Debian, started here on
# 127.0.0.1 with its own configuration, pid file, logs and temp folders in a temp
# folder, serving a release folder made here, with the fault proxy in front of
# it; both are stopped by their pids when the command ends (also when it fails
# or is interrupted). The system's nginx (its configuration, logs, service) is
# never touched.
#
#   served.sh FAULT_PROXY [--size BYTES] -- COMMAND ARGS...
#
# The release folder holds one installer-like file of BYTES (default 4000037)
# random bytes; the command is given, in its environment:
#   QUEV_TEST_RELEASE_FILE, _SIZE, _SHA256   the file's name, size and SHA-256
#   QUEV_TEST_HTTP_PORT      nginx, plain HTTP
#   QUEV_TEST_HTTPS_PORT     nginx, HTTPS with a certificate for 127.0.0.1 from
#                            the authority in QUEV_TEST_CA (PEM; QUEV_TEST_CA_DER)
#   QUEV_TEST_UNTRUSTED_PORT nginx, HTTPS with a certificate from another
#                            authority, which nobody trusts
#   QUEV_TEST_NAMED_PORT     nginx, HTTPS with a certificate for release.invalid from
#                            the first authority, where the proxy's tunnels go
#   QUEV_TEST_PROXY_PORT     the fault proxy (tests/download/fault_proxy.cpp)
#   QUEV_TEST_CLOSED_PORT    a port nothing listens on
#   QUEV_TEST_SERVED         the temp folder (the release in release/; the
#                            servers' logs in nginx/)
# nginx also answers /to-plain/<path> on its HTTPS ports with a redirect to
# <path> over plain HTTP.
set -u
proxy_bin=$1
shift
size=4000037
if [ "${1:-}" = --size ]; then
  size=$2
  shift 2
fi
[ "${1:-}" = -- ] && shift

work=$(mktemp -d "${TMPDIR:-/tmp}/quev-served.XXXXXX")
nginx_pid= proxy_pid=
stop() {
  local pid
  for pid in $proxy_pid $nginx_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  proxy_pid= nginx_pid=
}
cleanup() {
  stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

command -v nginx >/dev/null || { echo "served.sh: nginx is not installed (scripts/bootstrap installs it)" >&2; exit 1; }

# The release folder: one file, and what a Release needs of it.
mkdir -p "$work/release" "$work/nginx/tmp" "$work/pki"
file=quev-setup-0.8.157.exe
head -c "$size" /dev/urandom >"$work/release/$file"
export QUEV_TEST_RELEASE_FILE=$file QUEV_TEST_RELEASE_SIZE=$size
QUEV_TEST_RELEASE_SHA256=$(sha256sum "$work/release/$file" | cut -d' ' -f1)
export QUEV_TEST_RELEASE_SHA256 QUEV_TEST_SERVED=$work

# Two throw-away authorities, each with a certificate for 127.0.0.1, and one more
# of the first for the name release.invalid (reached through the fault proxy
# alone). The name is the certificate's subject alone: Wine's check of a
# server's name does not match an IP address among the subject's alternative
# names.
pki=$work/pki
authority() {  # <name>
  openssl genrsa -out "$pki/$1-ca.key" 2048 2>/dev/null &&
    openssl req -x509 -new -key "$pki/$1-ca.key" -subj "/CN=quev test authority $1" -days 2 \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
      -out "$pki/$1-ca.pem" 2>/dev/null
}
certificate() {  # <authority> <file name> <server name>
  openssl genrsa -out "$pki/$2.key" 2048 2>/dev/null &&
    openssl req -new -key "$pki/$2.key" -subj "/CN=$3" -out "$pki/$2.csr" 2>/dev/null &&
    printf 'extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' >"$pki/$2.ext" &&
    openssl x509 -req -in "$pki/$2.csr" -CA "$pki/$1-ca.pem" -CAkey "$pki/$1-ca.key" -CAcreateserial \
      -days 2 -extfile "$pki/$2.ext" -out "$pki/$2.pem" 2>/dev/null
}
{ authority trusted && authority other && certificate trusted trusted-server 127.0.0.1 &&
  certificate other other-server 127.0.0.1 && certificate trusted named-server release.invalid; } ||
  { echo "served.sh: openssl could not make the test authorities" >&2; exit 1; }
openssl x509 -in "$pki/trusted-ca.pem" -outform DER -out "$pki/trusted-ca.der"
export QUEV_TEST_CA=$pki/trusted-ca.pem QUEV_TEST_CA_DER=$pki/trusted-ca.der

# Answers a request for / (any status) on the port.
answers() { curl -s -o /dev/null --max-time 2 -k "$1://127.0.0.1:$2/"; }

start_nginx() {
  local plain tls other named
  plain=$("$proxy_bin" --free-port) && tls=$("$proxy_bin" --free-port) && other=$("$proxy_bin" --free-port) &&
    named=$("$proxy_bin" --free-port) || return 1
  cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$plain;
    root $work/release;
  }
  server {
    listen 127.0.0.1:$tls ssl;
    ssl_certificate $pki/trusted-server.pem;
    ssl_certificate_key $pki/trusted-server.key;
    root $work/release;
    location /to-plain/ { rewrite ^/to-plain(/.*)\$ http://127.0.0.1:$plain\$1 redirect; }
  }
  server {
    listen 127.0.0.1:$other ssl;
    ssl_certificate $pki/other-server.pem;
    ssl_certificate_key $pki/other-server.key;
    root $work/release;
  }
  server {
    listen 127.0.0.1:$named ssl;
    ssl_certificate $pki/named-server.pem;
    ssl_certificate_key $pki/named-server.key;
    root $work/release;
  }
}
EOF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" >"$work/nginx/stdout.log" 2>&1 &
  nginx_pid=$!
  local _
  for _ in $(seq 100); do
    if answers http "$plain" && answers https "$tls" && answers https "$other" && answers https "$named"; then
      export QUEV_TEST_HTTP_PORT=$plain QUEV_TEST_HTTPS_PORT=$tls QUEV_TEST_UNTRUSTED_PORT=$other
      export QUEV_TEST_NAMED_PORT=$named
      return 0
    fi
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.05
  done
  stop
  return 1
}
# A port taken between the look and nginx's start: other ports.
started=
for _ in 1 2 3; do
  start_nginx && { started=1; break; }
done
[ -n "$started" ] || { echo "served.sh: nginx did not start:" >&2; cat "$work/nginx/error.log" >&2; exit 1; }

"$proxy_bin" "$work/proxy.port" "$QUEV_TEST_HTTP_PORT" "$QUEV_TEST_NAMED_PORT" 2>"$work/proxy.log" &
proxy_pid=$!
for _ in $(seq 100); do
  [ -s "$work/proxy.port" ] && break
  sleep 0.05
done
[ -s "$work/proxy.port" ] || { echo "served.sh: the fault proxy did not start" >&2; cat "$work/proxy.log" >&2; exit 1; }
QUEV_TEST_PROXY_PORT=$(cat "$work/proxy.port")
QUEV_TEST_CLOSED_PORT=$("$proxy_bin" --free-port)
export QUEV_TEST_PROXY_PORT QUEV_TEST_CLOSED_PORT

"$@"
status=$?
kill -0 "$nginx_pid" 2>/dev/null || { echo "served.sh: nginx ended during the run" >&2; status=1; }
kill -0 "$proxy_pid" 2>/dev/null || { echo "served.sh: the fault proxy ended during the run" >&2; status=1; }
exit $status
