# Shared set-up of the Tcl tests: tcltest, tola.so, a private configuration
# directory, and an exit status that fails the CTest run on any failure.
package require tcltest 2
namespace import ::tcltest::*

load $env(TOLA_SO)

namespace eval tola {
    variable tmp [expr {[info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}]
    # No long run of digits: a path shown in a result would read as a card
    # number and show masked.
    variable dir [file join $tmp tola-tcl-[pid]-s[clock seconds]u[expr {[clock microseconds] % 1000000}]]
}
file mkdir $tola::dir
file attributes $tola::dir -permissions 0700
set env(TOLA_CONFIG_DIR) $tola::dir

# The data directory of configuration NAME.
proc tola::datadir {name} {
    variable dir
    return [file join $dir data-$name]
}

# Writes configuration NAME (a working demonstration configuration for the
# current user) through the library's codec; KEY VALUE pairs override or
# add settings, and a value of {} drops the setting.
proc tola::config {name args} {
    variable dir
    set settings [dict create TOLAPath [datadir $name] MerchantNo 123456789012 \
        Uname [exec id -un] ClearingProtocol demo ModemPort ttyS0 \
        ConfigConnection DirectDial BaudRate 2400]
    foreach {k v} $args {
        if {$v eq ""} { dict unset settings $k } else { dict set settings $k $v }
    }
    set pairs {}
    dict for {k v} $settings { lappend pairs $k=$v }
    exec [file join $::env(TOLA_BIN_DIR) tola_write_config] [file join $dir $name.conf] {*}$pairs
}

# The result of a px_init of NAME that failed: the binding's text, then
# px_initerror, WHY.
proc tola::refused {name why} {
    return "Unable to use configuration named '$name'. $why"
}

# WHY of a configuration NAME that has no file in the directory.
proc tola::nofile {name} {
    variable dir
    return "Unable to read in configuration '$name': [file join $dir $name.conf] cannot be opened:\
        No such file or directory."
}

# Descriptors open in this process (an open session holds its queues').
proc tola::fds {} {
    return [llength [glob -nocomplain /proc/[pid]/fd/*]]
}

# Runs SCRIPT and returns {code result}.
proc tola::run {script} {
    set code [catch {uplevel 1 $script} result]
    return [list $code $result]
}

# Reports, removes the directory, and exits 1 when a test failed (tcltest
# itself always exits 0).
proc tola::finish {} {
    variable dir
    set failed $::tcltest::numTests(Failed)
    cleanupTests
    file delete -force $dir
    exit [expr {$failed > 0}]
}
