# Shared by the scripts that drive the program under its own X server.
# Source it after setting $work (a scratch directory) and defining fail().

# Waits for a condition by polling; the bound only stops a hang, so it is
# far beyond what any machine needs.
waitFor() {
    local tries=600
    until eval "$1"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.1
    done
}

# startXvfb WxHxD: Xvfb picks a free display itself and reports it once it
# accepts clients; sets $xvfbPid and exports DISPLAY.
startXvfb() {
    rm -f "$work/display"
    exec 3>"$work/display"
    Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 "$1" >"$work/xvfb.log" 2>&1 &
    xvfbPid=$!
    exec 3>&-
    waitFor '[ -s "$work/display" ]' || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
    export DISPLAY=:$(tr -d '\n' <"$work/display")
}
