# What the tests of one ctest run that failed or were skipped said, for the end of test.sh's
# output, where it is read: a failed test's progress lines come first and its error last, so
# its last lines are shown, with any failure or sanitizer headline from further up; a skipped
# test's reason is the text GoogleTest gave after "Skipped"; a disabled one is only named.
#   awk -f test-report.awk CONSOLE LASTTEST_LOG
# CONSOLE is what ctest printed (its closing lists name the failed and skipped tests);
# LASTTEST_LOG is Testing/Temporary/LastTest.log, which holds every test's whole output.

function flush(    i, first, shown, n, reason, end) {
    if (name == "" || !(name in wanted))
        return
    seen[name] = 1
    # A disabled test is not run by design (a helper that other tests start): no output to show.
    if (wanted[name] == "Disabled") {
        disabled_lines[++disabled_count] = "   " name
        return
    }
    if (wanted[name] == "Skipped") {
        reason = ""
        for (i = 1; i <= count; i++) {
            if (out[i] ~ /: Skipped$/) {
                for (end = i + 1; end <= count && out[end] != "" && out[end] !~ /^\[  SKIPPED \]/; end++)
                    reason = reason (reason == "" ? "" : " ") out[end]
            }
        }
        if (reason == "") {
            # Not GoogleTest's words: the last line the test printed before its skip marker.
            for (i = count; i >= 1; i--)
                if (out[i] != "" && out[i] !~ /^\[  SKIPPED \]|^\[  PASSED  \]|^\[==========\]/) {
                    reason = out[i]
                    break
                }
        }
        skipped_lines[++skipped_count] = "   " name ": " (reason == "" ? "(it gave no reason)" : reason)
        return
    }
    # GoogleTest's closing summary says nothing the failure's own lines do not.
    for (i = count; i >= 1; i--)
        if (out[i] ~ /^\[----------\] Global test environment tear-down/) {
            count = i - 1
            break
        }
    print "-- " name " (" wanted[name] "), " count " lines of output; the last ones:"
    first = count - tail + 1
    if (first < 1)
        first = 1
    # Headlines above the tail, each with the lines that explain it.
    shown = 0
    for (i = 1; i < first && shown < headline_cap; i++) {
        if (out[i] ~ headline) {
            for (n = i; n < first && n < i + 4 && shown < headline_cap; n++) {
                print "   " out[n]
                shown++
            }
            if (n < first)
                print "   ..."
            i = n - 1
        }
    }
    for (i = first; i <= count; i++)
        print "   " out[i]
}

BEGIN {
    tail = 30
    headline_cap = 24
    headline = " Failure$|^\\[  FAILED  \\]|: runtime error: |^(WARNING|ERROR|FATAL): [A-Za-z]*Sanitizer|^SUMMARY: |timed out|[Ee]rror"
}

# The console: the lists at its end name the tests that did not pass.
FNR == NR {
    if ($0 ~ /^The following tests (FAILED|did not run):/)
        listing = 1
    else if (listing && match($0, /^[[:space:]]*[0-9]+ - .* \([^()]*\)$/)) {
        line = $0
        sub(/^[[:space:]]*[0-9]+ - /, "", line)
        status = line
        sub(/ \([^()]*\)$/, "", line)
        sub(/^.* \(/, "", status)
        sub(/\)$/, "", status)
        wanted[line] = status
    } else if ($0 !~ /^[[:space:]]/)
        listing = 0
    next
}

/^[0-9]+\/[0-9]+ Test: / {
    flush()
    name = $0
    sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
    count = 0
    in_output = 0
    next
}
/^Output:$/ && name != "" {
    getline  # the rule under "Output:"
    in_output = 1
    next
}
/^<end of output>$/ {
    in_output = 0
    next
}
in_output {
    out[++count] = $0
}

END {
    flush()
    for (n in wanted)
        if (!(n in seen) && wanted[n] == "Disabled")
            disabled_lines[++disabled_count] = "   " n
        else if (!(n in seen) && wanted[n] != "Skipped")
            print "-- " n " (" wanted[n] "): ctest kept no output of it"
    if (disabled_count > 0) {
        print "-- disabled, not run by design:"
        for (i = 1; i <= disabled_count; i++)
            print disabled_lines[i]
    }
    if (skipped_count > 0) {
        print "-- skipped, and why:"
        for (i = 1; i <= skipped_count; i++)
            print skipped_lines[i]
    }
}
