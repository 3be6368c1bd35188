#!/usr/bin/env bash
# Installs the Debian packages of deps/debian-packages.txt that are not installed yet.
# The test peers among them (nginx, MiniDLNA) are installed as programs only: their system
# services are not started during the install, and those that this run installed are disabled
# and stopped afterwards, so they neither serve now nor start at boot. The tests start their own
# copies on loopback or in network namespaces.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
wanted=()
while read -r p; do
    [ -n "$p" ] && wanted+=("$p")
done <<<"$(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$top/deps/debian-packages.txt")"
# One query for all (a query each takes a second apiece on a loaded machine).
installed=" $({ dpkg-query -W -f='${Package}\t${Status}\n' "${wanted[@]}" 2>/dev/null || true; } |
    awk -F'\t' '$2 == "install ok installed" { printf "%s ", $1 }')"
missing=()
for p in "${wanted[@]}"; do
    [[ "$installed" == *" $p "* ]] || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "all ${#wanted[@]} packages are installed"
    exit 0
fi
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive

peer_services=(nginx minidlna)
unit_exists() { [ -e "/lib/systemd/system/$1.service" ] || [ -e "/etc/init.d/$1" ]; }
present_before=()
for s in "${peer_services[@]}"; do
    unit_exists "$s" && present_before+=("$s")
done

# Refuse service starts while the packages install.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod +x "$policy"
    made_policy=1
fi
cleanup() { [ "$made_policy" = 1 ] && "${sudo_cmd[@]}" rm -f "$policy"; true; }
trap cleanup EXIT

echo "updating the package lists"
"${sudo_cmd[@]}" apt-get update -q >/dev/null
# apt's own estimate, from a dry run that answers no.
size=$("${sudo_cmd[@]}" apt-get install --no-install-recommends --assume-no "${missing[@]}" 2>/dev/null |
    sed -n 's/^After this operation, \(.*\) of additional disk space will be used\./\1/p' || true)
echo "installing ${#missing[@]} packages with their dependencies${size:+ (about $size on disk)}: ${missing[*]}"
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"

stopped=()
for s in "${peer_services[@]}"; do
    [[ " ${present_before[*]} " == *" $s "* ]] && continue
    unit_exists "$s" || continue
    if [ -d /run/systemd/system ]; then
        "${sudo_cmd[@]}" systemctl disable --now "$s" >/dev/null 2>&1 || true
    else
        # Not booted with systemd (a container or chroot): the policy above kept it from
        # starting, so only the boot links go.
        "${sudo_cmd[@]}" systemctl disable "$s" >/dev/null 2>&1 || true
        "${sudo_cmd[@]}" update-rc.d "$s" disable >/dev/null 2>&1 || true
    fi
    stopped+=("$s")
done
if [ ${#stopped[@]} -gt 0 ]; then
    echo "installed as test peers only, their services disabled and stopped: ${stopped[*]}"
fi
