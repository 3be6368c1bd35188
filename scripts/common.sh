# Helpers of test.sh and run.sh (sourced; `top` is the checkout's top folder).

# Runs a phase of the set-up: prints its name, runs the command, prints how long it took and
# keeps the time for phase_summary. Returns the command's status.
phase_names=()
phase_times=()
# The load when the set-up started: timings mean little without it on a shared machine.
phase_start_load=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || true)
phase() {
    local name=$1 start=$SECONDS status=0
    shift
    echo "== $name"
    # The command runs in this shell (a phase may set the script's variables); what it prints
    # passes through say_while_silent, which has printed it all once it has ended.
    local out filter
    exec {out}> >(say_while_silent "$name" "$start")
    filter=$!
    "$@" >&"$out" 2>&1 || status=$?
    exec {out}>&-
    wait "$filter" 2>/dev/null || true
    phase_ended "$name" $((SECONDS - start)) "$status"
}

# Passes a phase's output through and, whenever it has been silent for a minute, says that the
# phase still runs: a CI service may end a job that prints nothing for ten minutes, and a slow
# compile or two long tests side by side on a busy machine print nothing for minutes.
say_while_silent() {
    local name=$1 start=$2 line pending= rc
    while :; do
        rc=0
        IFS= read -r -t 60 line || rc=$?
        if [ "$rc" -eq 0 ]; then
            printf '%s%s\n' "$pending" "$line"
            pending=
            continue
        fi
        if [ "$rc" -le 128 ]; then
            # The end of the output; a last line without its newline is kept.
            [ -z "$pending$line" ] || printf '%s%s\n' "$pending" "$line"
            return 0
        fi
        # A line begun but not ended within the minute stays whole.
        pending+=$line
        echo "   $name: still running after $((SECONDS - start)) s (load average $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null))"
    done
}

# Prints how a phase ended and keeps its time for phase_summary (also for a phase that ran in
# the background). Returns the phase's status.
phase_ended() {
    local name=$1 took=$2 status=$3
    phase_names+=("$name")
    phase_times+=("$took")
    if [ "$status" -eq 0 ]; then
        echo "== $name: ${took} s"
    else
        echo "== $name: failed after ${took} s"
    fi
    return "$status"
}

phase_summary() {
    local i
    echo "== times"
    for i in "${!phase_names[@]}"; do
        printf '   %6d s  %s\n' "${phase_times[$i]}" "${phase_names[$i]}"
    done
    # Phases may run side by side: the whole is the time since the start, not their sum.
    printf '   %6d s  in all\n' "$SECONDS"
    echo "   on $(nproc) processors; load average ${phase_start_load:-?} at the start, $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo ?) at the end"
}

# cmake --preset, quiet unless it fails: then its whole output is shown.
configure() {
    local log status=0
    log=$(mktemp)
    cmake --preset "$1" >"$log" 2>&1 || status=$?
    [ "$status" -eq 0 ] || cat "$log"
    rm -f "$log"
    return "$status"
}

# The compiler cache (used when ccache is installed): kept outside the checkout, in
# /var/cache/zorvan/ccache when that can be written, else in the user's cache folder, capped at
# ZORVAN_CCACHE_SIZE (5G) when it is made. Paths are taken relative to the checkout's top, so a
# clone in another folder finds what this one compiled. CCACHE_* set by the caller stay.
use_ccache() {
    command -v ccache >/dev/null || return 0
    if [ -z "${CCACHE_DIR:-}" ]; then
        CCACHE_DIR=/var/cache/zorvan/ccache
        if ! mkdir -p "$CCACHE_DIR" 2>/dev/null || [ ! -w "$CCACHE_DIR" ]; then
            CCACHE_DIR=${XDG_CACHE_HOME:-$HOME/.cache}/zorvan/ccache
            mkdir -p "$CCACHE_DIR"
        fi
    fi
    export CCACHE_DIR
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top}
    export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
    grep -qs '^ *max_size' "$CCACHE_DIR/ccache.conf" || ccache --max-size "${ZORVAN_CCACHE_SIZE:-5G}" >/dev/null
}
