#!/usr/bin/env bash
# Installs the Debian packages into a fresh Debian 12 root and uses them as an
# administrator would. First the single package of before the store library
# had a package of its own: apt resolves its dependencies, the host runs as
# the installed unit's ExecStart line says, as the service user with the
# packaged configuration, and curl lists, uploads and removes certificates
# through it. Then the split packages (certmgt and libzrcertstor1) upgrade
# it, and newer ones upgrade those, keeping the store, the credentials and a
# changed configuration. Where systemd-nspawn can boot the root, systemctl
# then starts and stops the unit there with all of its sandboxing. Removing
# certmgt keeps the store and the library; purge deletes the store, and
# purging the library its files. Last, the split packages are installed
# afresh and serve again.
#
#   tests/packaging/debootstrap_test.sh
#
# Needs root, debootstrap and a reachable Debian mirror (CERTMGT_DEBIAN_MIRROR,
# default http://deb.debian.org/debian); says "skipped" and exits 0 without
# them. The single package is built from its commit, taken from the clone's
# history or fetched from its origin; a clone that has neither installs the
# split packages afresh instead and says the upgrade from the single package
# was skipped. Takes a few minutes.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
mirror=${CERTMGT_DEBIAN_MIRROR:-http://deb.debian.org/debian}

skip() {
  echo "debootstrap test: skipped: $*"
  exit 0
}
[ "$(id -u)" -eq 0 ] || skip "not root"
command -v debootstrap >/dev/null || skip "debootstrap is not installed"
curl -fsS -o /dev/null --max-time 20 "$mirror/dists/bookworm/InRelease" ||
  skip "the Debian mirror $mirror cannot be reached"
unshare --net --mount true 2>/dev/null || skip "no network and mount namespaces here"

work=$(mktemp -d /var/tmp/certmgt-debootstrap.XXXXXX)
root=$work/root
passed=0
in_container() { nsenter -t "$container" -a "$@"; }
# The container of the systemd stage, if one runs: powered off, so that
# nothing uses the root when it is removed.
stop_container() {
  if [ -n "${nspawn_pid:-}" ]; then
    in_container systemctl poweroff >/dev/null 2>&1 || kill "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
    nspawn_pid=
  fi
}
cleanup() {
  stop_container
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "debootstrap test: FAILED: $*" >&2
  exit 1
}
check() {
  local what=$1; shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok: $what"
  else
    fail "$what"
  fi
}

# In the root with /proc mounted, in a mount namespace that takes the mount
# away again when the command ends.
in_root() {
  unshare --mount --fork -- sh -c 'mount -t proc proc "$0/proc" && exec chroot "$0" "$@"' \
    "$root" "$@"
}

# The last commit whose package shipped the store library inside certmgt.
previous_commit=795435a5c52fe3fa1984c12489232d6ff3915ff6
has_previous() { git -C "$source_dir" cat-file -e "$previous_commit^{commit}" 2>/dev/null; }
# A shallow clone lacks it; where it came from may still hand it over.
has_previous || git -C "$source_dir" fetch --quiet origin "$previous_commit" 2>/dev/null || true
sets="previous new newer"
if has_previous; then
  mkdir "$work/previous-source"
  git -C "$source_dir" archive "$previous_commit" | tar -x -C "$work/previous-source"
else
  sets="new newer"
  echo "debootstrap test: the upgrade from the single package is skipped: this clone lacks" \
    "$previous_commit and its origin did not hand it over (a shallow clone?); the split" \
    "packages are installed afresh instead"
fi

step "packages (the single one of before, the split ones and their upgrade) and the root, side by side"
previous_build=
if [ -d "$work/previous-source" ]; then
  "$work/previous-source/packaging/build-deb.sh" "$work/previous" >"$work/previous.path" \
    2>"$work/previous.log" &
  previous_build=$!
fi
# The newer build reuses the first one's tree: only what prints the version
# is built again.
{ "$source_dir/packaging/build-deb.sh" "$work/new" >"$work/new.path" &&
  "$source_dir/packaging/build-deb.sh" "$work/new" +upgradetest >"$work/newer.path"; } \
  2>"$work/new.log" &
new_build=$!
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -n 20 "$work/debootstrap.log"; fail "debootstrap"; }
if [ -n "$previous_build" ]; then
  wait "$previous_build" || { cat "$work/previous.log"; fail "building the single package"; }
fi
wait "$new_build" || { cat "$work/new.log"; fail "building the packages"; }
# Each set in a folder of the root's /tmp: /tmp/SET/NAME_VERSION_ARCH.deb.
for set in $sets; do
  mkdir "$root/tmp/$set"
  tail -n 2 "$work/$set.path" | grep '\.deb$' | xargs cp -t "$root/tmp/$set"
done
if [ -d "$root/tmp/previous" ]; then
  test "$(ls "$root/tmp/previous")" = certmgt_1.0.0-1_amd64.deb ||
    fail "the single package is $(ls "$root/tmp/previous")"
fi
for set in new newer; do
  test "$(ls "$root/tmp/$set" | sed 's/_.*//' | tr '\n' ' ')" = "certmgt libzrcertstor1 " ||
    fail "the $set packages are $(ls "$root/tmp/$set")"
done
new_version=$(dpkg-deb -f "$(ls "$root"/tmp/new/certmgt_*.deb)" Version)
newer_version=$(dpkg-deb -f "$(ls "$root"/tmp/newer/certmgt_*.deb)" Version)
libdir=/usr/lib/x86_64-linux-gnu

export DEBIAN_FRONTEND=noninteractive
apt_install() {
  in_root apt-get install -y -qq -o Dpkg::Use-Pty=0 --no-install-recommends "$@" </dev/null
}
# The state of an installed package as dpkg-query abbreviates it ("ii " is
# installed), "absent" where dpkg knows it no more.
package_state() {
  in_root dpkg-query -W -f '${db:Status-Abbrev}' "$1" 2>/dev/null || echo absent
}
# ldconfig names the folder as /lib or /usr/lib, both the same in the root.
# grep reads to the end: with -q, ldconfig could die of SIGPIPE, failing the
# pipe.
library_is_cached() {
  in_root ldconfig -p | grep 'libzrcertstor\.so\.1 .*=> .*/libzrcertstor\.so\.1$' >/dev/null
}
not() { ! "$@"; }
# The root's paths of the packages of SET.
debs() { (cd "$root/tmp/$1" && printf "/tmp/$1/%s\n" *.deb); }

# A first installation (the packages given) up to the first user.
install_afresh() {
  apt_install "$@" | tee "$work/install.log"
  check "the first start tells how to create the first user" \
    grep -q 'wshost-user --file /etc/certmgt/credentials admin' "$work/install.log"
  check "the service user exists" test -n "$(in_root getent passwd certmgt)"
  check "the unit is enabled" test -L "$root/etc/systemd/system/multi-user.target.wants/certmgt.service"
  check "the store's directory is the service's, mode 0700" \
    test "$(in_root stat -c '%U %a' /var/lib/zrcertstor)" = "certmgt 700"
  check "the credentials file is the service's, mode 0600" \
    test "$(in_root stat -c '%U %a' /etc/certmgt/credentials)" = "certmgt 600"
  check "the loader finds the store library" library_is_cached
  printf '%s\n' "$password" | in_root wshost-user --file /etc/certmgt/credentials admin
  check "root adding a user leaves the file the service's" \
    test "$(in_root stat -c '%U %a' /etc/certmgt/credentials)" = "certmgt 600"
}

password=correct-horse-battery-staple
in_root apt-get update -qq
if [ -d "$root/tmp/previous" ]; then
  step "install the single package with apt into the fresh root"
  install_afresh /tmp/previous/certmgt_1.0.0-1_amd64.deb
else
  step "install the split packages with apt into the fresh root"
  install_afresh $(debs new)
fi

unit=$root/usr/lib/systemd/system/certmgt.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
service_user=$(sed -n 's/^User=//p' "$unit")
check "the unit names a command and a user" test -n "$exec_start" -a -n "$service_user"

# Certificates made now, as an administrator would upload them.
material=$work/material
mkdir -p "$material"
for name in one two; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/C=DE/O=Packaging Test/CN=$name.test" -keyout "$material/$name.key" \
    -out "$material/$name.pem" 2>/dev/null
done

# Runs the host as the unit would, in a network namespace of its own (so the
# packaged port cannot collide with anything on this machine), and the
# session script $1 against it with curl.
with_host() {
  local session=$1
  unshare --net --mount --fork -- bash -euo pipefail -c '
    root=$1 user=$2 exec_start=$3 session=$4
    ip link set lo up
    mount -t proc proc "$root/proc"
    # PrivateTmp gives the service a /tmp of its own; here it shares the root'"'"'s.
    # setpriv execs, as systemd does: the signal reaches the host itself.
    chroot "$root" setpriv --reuid="$user" --regid="$user" --init-groups -- $exec_start \
      >"$root/tmp/host.out" 2>"$root/tmp/host.err" &
    host=$!
    # Ready once the packaged address answers at all (401 without a login).
    answer=000
    for _ in $(seq 200); do
      answer=$(curl -s -o /dev/null -w "%{http_code}" http://127.0.0.1:8080/ || true)
      [ "$answer" != 000 ] && break
      kill -0 "$host" 2>/dev/null || break
      sleep 0.1
    done
    [ "$answer" != 000 ] || { cat "$root/tmp/host.out" "$root/tmp/host.err" >&2; exit 1; }
    status=0
    bash -euo pipefail "$session" || status=$?
    kill -TERM "$host"
    wait "$host" || { echo "the host exited with $?" >&2; cat "$root/tmp/host.err" >&2; exit 1; }
    exit "$status"
  ' with_host "$root" "$service_user" "$exec_start" "$session"
}

base=http://127.0.0.1:8080
# Answers are read whole before grep looks at them: under pipefail, grep -q
# ending early would let curl die of SIGPIPE and fail the line.
cat >"$work/first.sh" <<SESSION
curl_() { curl -fsS -u 'admin:$password' "\$@"; }
grep -q '<certificates status="0"/>' <<<"\$(curl_ $base/certmgt/certificateGetInfo)"
upload() {
  curl_ --form-string 'request=<upload certfile="cert.pem"/>' -F "certfile=@$material/\$1.pem;filename=cert.pem" \
    $base/certmgt/certificateUploadCertificate | sed -n 's/.*certID="\([^"]*\)" status="0".*/\1/p'
}
one=\$(upload one)
two=\$(upload two)
test -n "\$one" && test -n "\$two"
grep -q 'one.test' <<<"\$(curl_ $base/certmgt/certificateGetInfo)"
grep -q '<remove status="0"/>' <<<"\$(curl_ -H 'Content-Type: text/xml' \
  --data "<remove certID=\"\$one\"/>" $base/certmgt/certificatePostRemove)"
listing=\$(curl_ $base/certmgt/certificateGetInfo)
! grep -q 'one.test' <<<"\$listing"
grep -q 'two.test' <<<"\$listing"
# The packaged page, and no way in without the password.
grep -qi '<html' <<<"\$(curl_ $base/)"
test "\$(curl -s -o /dev/null -w '%{http_code}' $base/certmgt/certificateGetInfo)" = 401
SESSION
step "the installed host, started from the unit's ExecStart line as $service_user"
check "list, upload and remove through the installed host" with_host "$work/first.sh"
check "the store was created in the state directory, the service's" \
  test "$(in_root stat -c %U /var/lib/zrcertstor/certificates.db)" = certmgt

# Upgrades to the packages of SET (new or newer), keeping what the service
# and the administrator have made; VERSION is the one they must report.
upgrade_to() {
  local set=$1 version=$2
  config_before=$(sha256sum <"$root/etc/certmgt/wshost.conf")
  credentials_before=$(sha256sum <"$root/etc/certmgt/credentials")
  apt_install $(debs "$set")
  check "both packages are installed at $version" \
    test "$(package_state certmgt) $(package_state libzrcertstor1)" = "ii  ii " -a \
    "$(in_root dpkg-query -W -f '${Version} ' certmgt libzrcertstor1)" = "$version $version "
  check "the host is of that version" test "$(in_root wshost --version)" = "wshost ${version%-*}"
  check "the store library is libzrcertstor1's" \
    test "$(in_root dpkg -S "$libdir/libzrcertstor.so.1.0.0" | cut -d: -f1)" = libzrcertstor1
  check "  and the loader finds it" library_is_cached
  check "the changed configuration is kept" \
    test "$(sha256sum <"$root/etc/certmgt/wshost.conf")" = "$config_before"
  check "the credentials are kept" \
    test "$(sha256sum <"$root/etc/certmgt/credentials")" = "$credentials_before"
  check "no configuration file was left beside as .dpkg-*" \
    test -z "$(find "$root/etc/certmgt" -name '*.dpkg-*')"
  check "the store and the login survived the upgrade" with_host "$work/after.sh"
}
cat >"$work/after.sh" <<SESSION
listing=\$(curl -fsS -u 'admin:$password' $base/certmgt/certificateGetInfo)
grep -q 'two.test' <<<"\$listing"
! grep -q 'one.test' <<<"\$listing"
SESSION
echo "max-connections = 64" >>"$root/etc/certmgt/wshost.conf"
if [ -d "$root/tmp/previous" ]; then
  step "upgrade from the single package to the split ones, $new_version"
  upgrade_to new "$new_version"
fi
step "upgrade to $newer_version"
upgrade_to newer "$newer_version"

# The unit under a real systemd: the root booted in systemd-nspawn, where
# systemctl starts the service (returning once it reports READY=1) with all
# of the unit's sandboxing in force.
# Boots the root; returns 2 when systemd does not come up here (a machine
# that cannot run it), 1 when the root cannot get it.
boot_container() {
  # The root gets systemd, and curl for its private network, from the mirror.
  in_root apt-get install -y -qq -o Dpkg::Use-Pty=0 --no-install-recommends systemd dbus curl \
    </dev/null >"$work/systemd-install.log" 2>&1 || { cat "$work/systemd-install.log"; return 1; }
  unshare --mount -- sh -c 'mount --make-rprivate / && mount -t tmpfs tmpfs /run &&
    exec systemd-nspawn -D "$0" --boot --register=no --keep-unit --private-network --quiet' \
    "$root" >"$work/nspawn.log" 2>&1 &
  nspawn_pid=$!
  local state=
  for _ in $(seq 100); do
    container=$(ps -o pid=,args= --ppid "$nspawn_pid" | awk '$2 ~ /systemd$/ {print $1}')
    if [ -n "$container" ]; then
      state=$(in_container systemctl is-system-running --wait 2>/dev/null || true)
      case $state in running | degraded) break ;; esac
    fi
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.3
  done
  case $state in
    running | degraded) ;;
    *)
      echo "systemd did not boot in the container (${state:-no state}):" >&2
      cat "$work/nspawn.log" >&2
      kill "$nspawn_pid" 2>/dev/null || true
      wait "$nspawn_pid" || true
      nspawn_pid=
      return 2
      ;;
  esac
  return 0
}
service_property() { in_container systemctl show -p "$1" --value certmgt; }
if command -v systemd-nspawn >/dev/null; then
  step "the unit under systemd in systemd-nspawn"
  booted=0
  boot_container || booted=$?
  if [ "$booted" -eq 2 ]; then
    echo "debootstrap test: the systemd stage is skipped: systemd did not boot in systemd-nspawn here"
  else
    check "systemd and curl are installed in the root" test "$booted" -eq 0
    check "systemctl start returns with the service active" in_container systemctl start certmgt
    check "  and it has reported READY=1" test "$(service_property ActiveState)" = active
    check "  with its status" test "$(service_property StatusText)" = "listening on port 8080"
    check "the sandboxed service serves the kept store" \
      sh -c "nsenter -t $container -a curl -fsS -u 'admin:$password' $base/certmgt/certificateGetInfo |
             grep -q two.test"
    in_container systemd-analyze security --no-pager certmgt | tail -n 1
    # The container's /tmp is its own; the package goes where both see it.
    cp -r "$root/tmp/newer" "$root/root/reinstall"
    pid_before=$(service_property MainPID)
    in_container sh -c 'dpkg -i /root/reinstall/*.deb' >/dev/null
    check "installing over the running service restarts it" \
      test "$(service_property ActiveState)" = active -a "$(service_property MainPID)" != "$pid_before"
    check "systemctl stop ends it with its graceful stop" in_container systemctl stop certmgt
    check "  successfully" test "$(service_property Result)" = success
    check "  as the host logged" sh -c "nsenter -t $container -a journalctl -u certmgt --no-pager |
                                        grep -q 'wshost: stopped'"
    stop_container
  fi
else
  echo "debootstrap test: the systemd stage is skipped: systemd-nspawn is not installed"
fi

step "remove, then purge"
in_root apt-get remove -y -qq -o Dpkg::Use-Pty=0 certmgt </dev/null
check "removal keeps the store" test -s "$root/var/lib/zrcertstor/certificates.db"
check "removal keeps the configuration" test -f "$root/etc/certmgt/wshost.conf"
check "removal takes the programs" test ! -e "$root/usr/sbin/wshost"
check "removal of certmgt keeps the library package installed" \
  test "$(package_state libzrcertstor1)" = "ii "
check "  with the library" test -f "$root$libdir/libzrcertstor.so.1.0.0"
in_root apt-get purge -y -qq -o Dpkg::Use-Pty=0 certmgt </dev/null
check "purge deletes the store" test ! -e "$root/var/lib/zrcertstor"
check "purge deletes the configuration and credentials" test ! -e "$root/etc/certmgt"
check "purge leaves the library package" test "$(package_state libzrcertstor1)" = "ii "
in_root apt-get purge -y -qq -o Dpkg::Use-Pty=0 libzrcertstor1 </dev/null
check "purging the library deletes its files" \
  test -z "$(find "$root$libdir" "$root/usr/share/doc" -name 'libzrcertstor*')"
check "  and the loader forgets it" not library_is_cached
check "dpkg keeps neither package" \
  test "$(package_state certmgt) $(package_state libzrcertstor1)" = "absent absent"

step "install the split packages afresh"
install_afresh $(debs new)
check "list, upload and remove through the freshly installed host" with_host "$work/first.sh"

echo
echo "debootstrap test: $passed passed, 0 failed"
