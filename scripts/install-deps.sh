#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need, and nothing that is already there.
# Safe to run again and again: every step first checks whether its work is done.
set -euo pipefail

# Debian package name -> what it provides.
packages=(
  cmake ninja-build g++ pkg-config
  clang-14 libclang-rt-14-dev  # the -Werror build of CI and libFuzzer (with its sanitizer runtimes)
  libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libsqlite3-dev
  liblmdb-dev  # the LMDB peer of the read-speed benchmark
  jq sqlite3  # the peers of the data filter's benchmark
  redis-server libhiredis-dev  # the Redis Streams peer of the message benchmark
  python3 python3-pytest python3-venv
  nats-server libnats-dev
  libmicrohttpd-dev  # the HTTP server of `quorlane serve`
  chromium  # the browser test of serve's page (driven by playwright-core from npm)
  nginx wrk  # the peer and the load generator of serve's benchmark
)

have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "install-deps: not root and no sudo; run as root: $*" >&2
    exit 1
  fi
}

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "install-deps: this script knows Debian's apt; install by hand: cmake ninja g++ clang-14 (with libFuzzer) pkg-config" \
       "openssl headers, googletest, google benchmark, CLI11, sqlite3 and lmdb headers, yyjson >= 0.10," \
       "python3 with pytest, redis-server and hiredis headers, nats-server, the NATS C client (libnats)" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do have_pkg "$p" || missing+=("$p"); done
# Node.js and npm, for the browser test's driver; a Node.js of another origin that is already
# there (with its own npm) serves as well.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi
need_yyjson=0
if ! have_pkg libyyjson-dev; then need_yyjson=1; fi

# playwright-core (pinned to its major version) drives Debian's chromium in the browser test of
# serve's page. It goes into the build tree, never into the repository, and downloads no browser.
install_node_modules() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/build/node"
  if [ ! -f "$dir/node_modules/playwright-core/package.json" ]; then
    mkdir -p "$dir"
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix "$dir" --no-audit --no-fund \
      --no-save --loglevel=error playwright-core@1
  fi
}

if [ ${#missing[@]} -eq 0 ] && [ $need_yyjson -eq 0 ]; then
  install_node_modules
  exit 0
fi

apt_updated=0
apt_update_once() {
  if [ $apt_updated -eq 0 ]; then as_root apt-get update -qq; apt_updated=1; fi
}

if [ ${#missing[@]} -gt 0 ]; then
  apt_update_once
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

if [ $need_yyjson -eq 1 ]; then
  apt_update_once
  if apt-cache show libyyjson-dev >/dev/null 2>&1 && \
     [ -n "$(apt-cache policy libyyjson-dev | sed -n 's/^ *Candidate: *//p' | grep -v none)" ]; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libyyjson-dev
  else
    # Debian 12 does not package yyjson; Debian 13 does, with no dependency beyond libc6.
    # Take those two packages from the newer suite of the archive this system already uses,
    # with a private apt state so the system's own sources and lists stay untouched.
    uri=""
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      uri=$(awk '/^URIs:/ {print $2; exit}' "$f" | grep -v security || true)
      [ -n "$uri" ] && break
    done
    if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
      uri=$(awk '$1=="deb" && $0 !~ /security/ {for (i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
    fi
    if [ -z "$uri" ]; then
      echo "install-deps: no Debian archive found in the apt sources; install libyyjson-dev (>= 0.10) by hand" >&2
      exit 1
    fi
    state=$(mktemp -d)
    trap 'rm -rf "$state"' EXIT
    chmod 755 "$state"
    mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/parts" "$state/debs"
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    echo "deb [signed-by=$keyring] $uri trixie main" > "$state/sources.list"
    opts=(-o "Dir::State=$state" -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache"
          -o "Dir::Etc::SourceList=$state/sources.list" -o "Dir::Etc::SourceParts=$state/parts"
          -o "Dir::State::status=/var/lib/dpkg/status")
    apt-get "${opts[@]}" update -qq
    (cd "$state/debs" && apt-get "${opts[@]}" download libyyjson0 libyyjson-dev)
    as_root dpkg -i "$state"/debs/*.deb
  fi
fi

install_node_modules
