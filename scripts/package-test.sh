#!/usr/bin/env bash
# Checks the Debian package made from a build folder (build/ unless one is
# named): the desktop entry and the AppStream metadata as the package holds
# them, lintian, and then, as root, the package itself: installed with apt so
# that its dependencies resolve, Prismdeck started from its menu entry on a
# private X server, the package removed again without a trace.
#
# Installing touches the whole machine, so as a user other than root it is
# done only in CI (with sudo); elsewhere the script says so and stops after
# lintian. It never leaves the package installed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

APP_ID=io.github.prismdeck.Prismdeck
PREFIX=/usr
ICON_SIZES=(16 24 32 48 64 128 256)

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

temp=$(mktemp -d)
xvfb_pid=
app_pid=
installed_here=false
sudo=()
# Every step runs even when one before it fails: under set -e a failed kill of
# a program that already ended would otherwise leave the package installed.
cleanup() {
    set +e
    [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
    if $installed_here; then
        "${sudo[@]}" dpkg --purge prismdeck >/dev/null || echo "could not remove the prismdeck package" >&2
    fi
    rm -rf "$temp"
}
trap cleanup EXIT

echo "--- building the package"
rm -f "$build"/prismdeck_*.deb
(cd "$build" && cpack -G DEB) >"$temp/cpack.log" 2>&1 || { cat "$temp/cpack.log"; fail "cpack"; }
debs=("$build"/prismdeck_*.deb)
[[ -f ${debs[0]} ]] || fail "cpack made no prismdeck_*.deb in $build"
deb=$(realpath "${debs[0]}")
echo "$deb"

echo "--- the desktop entry and the metadata in the package"
dpkg-deb -x "$deb" "$temp/tree"
# SingleMainWindow came with version 1.5 of the desktop entry format, after
# Debian 12's validator (0.26), which takes it for an unknown key: that one
# complaint is let through, any other fails.
desktop-file-validate "$temp/tree$PREFIX/share/applications/$APP_ID.desktop" >"$temp/desktop.log" 2>&1 || true
if grep -v 'key "SingleMainWindow" in group "Desktop Entry"' "$temp/desktop.log" | grep -q .; then
    cat "$temp/desktop.log"
    fail "desktop-file-validate"
fi
# The whole tree rather than the metadata alone: the desktop entry it names
# as its launchable must be in the package too.
appstreamcli validate-tree --no-net "$temp/tree" || fail "appstreamcli validate-tree"

echo "--- lintian"
lintian --tag-display-limit 0 "$deb" || fail "lintian found errors"

if [[ $(id -u) -ne 0 ]]; then
    if [[ ${CI:-} == true ]]; then
        sudo=(sudo)
    else
        echo "Skipped installing the package: that needs root, and changes this machine's packages (CI does it)."
        exit 0
    fi
fi
if dpkg-query -W -f='${Status}' prismdeck 2>/dev/null | grep -q "install ok installed" && [[ ${CI:-} != true ]]; then
    echo "Skipped installing the package: prismdeck is installed here, and the check would replace it and then remove it."
    exit 0
fi

echo "--- installing"
installed_here=true
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" \
    >"$temp/apt.log" 2>&1 || { cat "$temp/apt.log"; fail "apt-get install"; }
dpkg -L prismdeck >"$temp/files"
expected=(
    "$PREFIX/bin/prismdeck"
    "$PREFIX/bin/prismdeck-virtual-apc"
    "$PREFIX/share/applications/$APP_ID.desktop"
    "$PREFIX/share/metainfo/$APP_ID.metainfo.xml"
    "$PREFIX/share/man/man1/prismdeck.1.gz"
    "$PREFIX/share/man/man1/prismdeck-virtual-apc.1.gz"
)
for size in "${ICON_SIZES[@]}"; do
    expected+=("$PREFIX/share/icons/hicolor/${size}x${size}/apps/$APP_ID.png")
done
for file in "${expected[@]}"; do
    grep -qxF "$file" "$temp/files" && [[ -f $file ]] || fail "the installed package has no $file"
done

echo "--- starting it from its menu entry"
entry=$PREFIX/share/applications/$APP_ID.desktop
exec_line=$(sed -n 's/^Exec=//p' "$entry")
wm_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
# The entry's field codes (%f, %U, ...) stand for files and addresses, of
# which a start from the menu passes none.
read -ra command <<<"${exec_line//%[fFuUick]/}"
mkdir -p "$temp/home" "$temp/data"
# -noreset: by default the server resets when its last client leaves, and
# drops a client still in its greeting at that moment. xdotool below comes and
# goes while Prismdeck may be connecting, and on a busy machine Prismdeck's
# greeting was caught by such a reset ("Failed to open display").
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$temp/display" 2>"$temp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 200); do
    [[ -s $temp/display ]] && break
    sleep 0.1
done
[[ -s $temp/display ]] || { cat "$temp/xvfb.log"; fail "Xvfb did not start"; }
display=:$(head -n1 "$temp/display")
# As the menu would: the installed program found on the PATH. A JACK server
# name that nobody runs keeps it off any server of this machine, so that
# ending it with a signal can leave no server wedged; without a session bus
# it has no tray.
env -u WAYLAND_DISPLAY PATH=/usr/bin:/bin DISPLAY="$display" HOME="$temp/home" XDG_DATA_HOME="$temp/data" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$temp/no-bus" JACK_DEFAULT_SERVER="prismdeck-package-test-$$" \
    "${command[@]}" >"$temp/app.log" 2>&1 &
app_pid=$!
window=
for _ in $(seq 200); do
    window=$(DISPLAY=$display xdotool search --onlyvisible --name '^Prismdeck$' 2>/dev/null | head -n1) || true
    [[ -n $window ]] && break
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
done
[[ -n $window ]] || { cat "$temp/app.log" "$temp/xvfb.log"; fail "no Prismdeck window after starting '$exec_line'"; }
# The class the dock matches against the entry's StartupWMClass.
class=$(xprop -display "$display" -id "$window" WM_CLASS)
[[ $class == *", \"$wm_class\"" ]] || fail "the window's $class does not end in StartupWMClass=$wm_class"
echo "window $window, $class"
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=

echo "--- removing"
installed_here=false
"${sudo[@]}" dpkg --purge prismdeck >"$temp/purge.log" 2>&1 || { cat "$temp/purge.log"; fail "dpkg --purge"; }
left=()
while read -r path; do
    # Folders such as /usr/share/icons belong to other packages as well.
    [[ -e $path && ! -d $path ]] && left+=("$path")
done <"$temp/files"
[[ -e $PREFIX/share/doc/prismdeck ]] && left+=("$PREFIX/share/doc/prismdeck")
[[ ${#left[@]} -eq 0 ]] || fail "left behind after removal: ${left[*]}"
echo "The package installs, starts from its menu entry and leaves nothing behind."
