# Sourced by the build scripts: prepares Wine for running the Windows programs
# of both trees. Expects $build to name the build folder (which holds x86/
# and x64/). Gives Wine one 64-bit prefix inside the build folder, in which
# programs of both platforms run (Debian's wine64 with its 32-bit half),
# keeps one wineserver alive for the whole run (a Wine process then starts in
# a fraction of a second) and, unless NO_XVFB is set, a virtual X display for
# windows. The display is stopped when the sourcing script exits, and the
# wineserver when no other run uses the prefix any more. Sets
# WINENV_RUNS_32BIT to 1 when this machine runs 32-bit programs and to 0 (with
# the reason in WINENV_NO_32BIT_REASON) when it does not.
#
# The display has two monitors, so that window placement can be tested: an
# 800x600 primary one and a 1024x768 second one, joined by Xinerama. Xvfb
# puts both screens at the origin, so the second monitor overlaps the first
# and reaches beyond it to the right and below. RandR is off: with it Wine
# would see a single monitor; without it Wine takes the monitors from Xinerama.
#
# With WINENV_USER_PREFIX=1 (the run command, scanning a user's own plug-ins)
# the user's prefix is used as it is: $WINEPREFIX when set, Wine's default
# otherwise. Nothing in it is changed, no wineserver is kept or stopped, and
# the user's display is used when there is one (a virtual one otherwise).
: "${build:?winenv.sh needs \$build, the build folder}"
# Debian keeps Wine's 64-bit loader off the PATH; "wine" is the 32-bit one.
winenv_wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
if [ -n "${WINENV_USER_PREFIX:-}" ]; then
    [ -n "${DISPLAY:-}" ] && NO_XVFB=1
else
    export WINEPREFIX="$build/wineprefix"
    export WINEARCH=win64
fi
if ! winenv_version=$("$winenv_wine" --version 2>&1); then
    echo "winenv: Wine cannot start here: $winenv_version" >&2
    return 1 2>/dev/null || exit 1
fi
# Some kernels run no 32-bit programs (their 32-bit emulation is switched off
# at boot); Wine's 32-bit half then cannot start, and neither can anything of
# the 32-bit build.
winenv_wine32=/usr/lib/wine/wine
[ -x "$winenv_wine32" ] || winenv_wine32=$(command -v wine32 || echo "$winenv_wine32")
if winenv_version32=$("$winenv_wine32" --version 2>&1); then
    WINENV_RUNS_32BIT=1
    WINENV_NO_32BIT_REASON=
else
    WINENV_RUNS_32BIT=0
    WINENV_NO_32BIT_REASON="this machine runs no 32-bit programs (Wine's 32-bit half cannot start: ${winenv_version32//$'\n'/ }); on Linux the kernel needs its 32-bit emulation (boot option ia32_emulation=on, or a kernel built with IA32_EMULATION)"
fi
# Wine turns Windows file names into Unix ones in the locale's character set;
# under the POSIX locale of a bare environment, names with letters beyond
# ASCII cannot be opened. C.UTF-8 is on every Debian system.
if [ "$(locale charmap 2>/dev/null)" != UTF-8 ]; then
    export LC_ALL=C.UTF-8
fi
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# Several runs may share the build's prefix (the tests, and a scan of the
# user's started beside them) and with it one wineserver, whose end ends
# every program of the prefix. Each run is registered by the process id of
# the shell that sourced this file, in a folder beside the prefix; the last run to leave stops the
# wineserver. Registering, leaving and making the prefix happen under one
# lock (flock on a file beside the prefix), so a run that leaves never stops
# a server another run has just begun to use. A run that was killed leaves
# its entry behind; an entry whose process is gone does not count.
winenv_runs=${WINEPREFIX:-}.runs
winenv_run=$BASHPID
winenv_locked() {
    mkdir -p "$winenv_runs" && (flock 8 && "$@") 8>"$winenv_runs.lock"
}
winenv_register() {
    touch "$winenv_runs/$winenv_run"
}
winenv_leave() {
    rm -f "$winenv_runs/$winenv_run"
    local entry
    for entry in "$winenv_runs"/*; do
        [ -e "$entry" ] || continue
        if kill -0 "${entry##*/}" 2>/dev/null; then
            return 0
        fi
        rm -f "$entry"
    done
    wineserver -k >/dev/null 2>&1 || true
}

winenv_cleanup() {
    [ -z "${WINENV_USER_PREFIX:-}" ] && { winenv_locked winenv_leave || true; }
    [ -n "${winenv_xvfb_pid:-}" ] && kill "$winenv_xvfb_pid" >/dev/null 2>&1 || true
}
trap winenv_cleanup EXIT

if [ -z "${NO_XVFB:-}" ]; then
    displayfile=$(mktemp)
    Xvfb -displayfd 3 +xinerama -extension RANDR -screen 0 800x600x24 -screen 1 1024x768x24 \
         -nolisten tcp 3>"$displayfile" >/dev/null 2>&1 &
    winenv_xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$displayfile" ] && break; sleep 0.1; done
    export DISPLAY=":$(cat "$displayfile")"
    rm -f "$displayfile"
fi

if [ -n "${WINENV_USER_PREFIX:-}" ]; then
    return 0
fi
# A prefix made for 32-bit Windows only (as builds before the 64-bit server
# made) runs no 64-bit program: it is made again.
winenv_prepare() {
    if grep -qs '^#arch=win32' "$WINEPREFIX/system.reg"; then
        echo "winenv: $WINEPREFIX is a 32-bit prefix; making it again as a 64-bit one"
        wineserver -k >/dev/null 2>&1 || true
        rm -rf "$WINEPREFIX"
    fi
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "winenv: creating the Wine prefix in $WINEPREFIX"
        "$winenv_wine" wineboot -i >/dev/null 2>&1 8>&- || true
        wineserver -w
    fi
    winenv_register
    # Started with the lock's descriptor closed, so that the lock ends with
    # this step and is never held by a server that outlives it.
    wineserver -p >/dev/null 2>&1 </dev/null 8>&- &
}
winenv_locked winenv_prepare
# The first program of a Wine session starts Wine's own services, which keep
# the standard handles they inherit; start them here with none of ours. That
# program also tells Wine to leave its windows unmanaged: there is no window
# manager on the virtual display, and Wine would otherwise wait two seconds for
# one whenever an active window is hidden or destroyed.
"$winenv_wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f </dev/null >/dev/null 2>&1 || true
# Programs that show windows need Wine's desktop process; keep it running with
# none of our handles (tests/children/desktop_keeper.cpp says why).
if [ -f "$build/x64/bin/desktop_keeper.exe" ]; then
    "$winenv_wine" "$build/x64/bin/desktop_keeper.exe" </dev/null >/dev/null 2>&1 &
fi
