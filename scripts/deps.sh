#!/usr/bin/env bash
# Installs, when missing, the Debian packages that one or more jobs need.
# Each list holds every package the job runs that a minimal Debian 12 or 13
# lacks, so a bare system gets through; verify holds only what checking a
# release needs, not Wine or the test tools.
# The job lists below are read by name (declare -n).
# shellcheck disable=SC2034
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: scripts/deps.sh [--check] JOB...
Installs the Debian packages that the jobs need and this system lacks
(through sudo when not root); installs nothing when none is missing.
  --check   install nothing: print the missing packages on one line and exit 1
            when any is missing; print "nothing missing for JOB..." and exit 0
            when none is
  build     the cross build and the host unit tests (scripts/build.sh)
  demo      the program under Wine on a virtual display (scripts/demo.sh)
  test      the signing tools and clean roots that the tests use
            (scripts/test.sh takes build demo test release)
  release   publishing (release/publish.sh)
  verify    checking a release by rebuilding it (release/verify.sh)
  attest    signing and checking attestations (release/attest.sh)
  -h, --help  show this help
USAGE
}

# The cross build and the host unit tests: CMake drives make; the Windows
# tests' configure needs Python.
build=(cmake make g++-mingw-w64-x86-64-win32 python3 g++ googletest)
# The program under Wine on a virtual display; shortcuts are read back with liblnk.
demo=(wine wine64 xvfb xauth python3-liblnk imagemagick)
# The signing tools and the clean roots that the release tests build in;
# curl brings the libcurl that the other osslsigncode version, which the
# tests unpack privately, links with where the machine's own does not;
# the test of every shell script runs shellcheck.
test=(unicode-data git openssl ca-certificates osslsigncode softhsm2 libengine-pkcs11-openssl
      mmdebstrap uidmap curl openssh-client shellcheck)
# The offline check page's test drives Debian's chromium through its own
# chromedriver (WebDriver's HTTP, from the test's Python). The driver reaches
# the browser at localhost, which glibc resolves only with netbase's
# /etc/services and /etc/protocols: minbase lacks them, and the session then
# fails with "unable to connect to renderer". It runs again in firefox-esr,
# the other engine Windows people use, which serves WebDriver BiDi itself.
# Its table of zips (among them Info-ZIP zip's) holds the page's verdict
# beside the command line's on the folder that Info-ZIP's unzip makes.
# VELMOR_BROWSER_TEST=no leaves them out, and the test says it was left out.
[ "${VELMOR_BROWSER_TEST:-}" = no ] || test+=(chromium chromium-driver netbase firefox-esr unzip zip)
# Publishing builds in a clean root of the canonical toolchain by default;
# signing with a token checks its PIN and key through OpenSSL's pkcs11 engine.
release=(git openssl ca-certificates osslsigncode mmdebstrap uidmap libengine-pkcs11-openssl)
verify=(cmake make g++-mingw-w64-x86-64-win32 python3 git openssl ca-certificates mmdebstrap uidmap
        openssh-client)
# Signing and checking attestations: SSH signatures, and Python to read them.
attest=(openssh-client python3)

check=0
for arg in "$@"; do
  case $arg in -h|--help) usage; exit 0 ;; esac
done
for arg in "$@"; do
  case $arg in
    --check) check=1 ;;
    -*) echo "deps.sh: unknown option: $arg" >&2; usage >&2; exit 2 ;;
    build|demo|test|release|verify|attest) ;;
    *) echo "deps.sh: unknown job: $arg (build, demo, test, release, verify or attest)" >&2; usage >&2; exit 2 ;;
  esac
done
jobs=()
for arg in "$@"; do [ "$arg" = --check ] || jobs+=("$arg"); done
[ ${#jobs[@]} -gt 0 ] || { echo "deps.sh: name at least one job" >&2; usage >&2; exit 2; }
packages=()
for job in "${jobs[@]}"; do
  declare -n list=$job; packages+=("${list[@]}"); unset -n list
done

if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
  echo "deps.sh: not a Debian system; install by hand what these Debian packages give (README, \"The two commands\"): $(printf '%s\n' "${packages[@]}" | sort -u | tr '\n' ' ')" >&2
  exit 0
fi

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Checking tools ask first, and leave installing to the person.
if [ "$check" -eq 1 ]; then
  [ ${#missing[@]} -eq 0 ] || { echo "${missing[*]}"; exit 1; }
  echo "nothing missing for ${jobs[*]}"
  exit 0
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
