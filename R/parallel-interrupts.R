# The interrupts of a parallel call: the protocol by which an exchange with
# a worker is bounded in time, and the watchdog that enforces the bound.
# future waits on a worker's socket without a deadline of its own
# (setTimeLimit() does not end such a wait: future's socket reads and
# writes wait in C without checking it), and a worker that stops answering
# would hold the call.  So each exchange runs armed: the watchdog, a shell
# started once for the call, sends this process SIGINT when an exchange
# outlasts its limit, which ends the exchange at once with an interrupt
# condition.  The protocol tells that interrupt from the user's, turns the
# watchdog's into the value `blocked` of the exchange it cut off, and holds
# the user's until the exchange is over.  It is one object (new_interrupts()),
# used only through interrupts_guard(), interrupts_exchange() and
# interrupts_close().

# The protocol's state for one call: the watchdog `wd`, the token of the
# exchange under way (`armed`, 0 outside one) and whether the user
# interrupted an exchange that is finished first (`deferred`).
new_interrupts <- function(wd) {
  p <- new.env(parent = emptyenv())
  p$wd <- wd
  p$armed <- 0L
  p$deferred <- FALSE
  p
}

# The value of an exchange the watchdog cut off.
blocked <- structure(class = c("dravik_blocked", "condition"),
                     list(message = "an exchange outlasted its limit", call = NULL))

# Evaluates expr with the interrupts of the call told apart: every part of
# a call that makes exchanges runs under it.
interrupts_guard <- function(p, expr) {
  withCallingHandlers(expr, interrupt = function(cnd) interrupts_take(p))
}

# An interrupt, seen by the guard.  Without the watchdog's marker it is the
# user's.  Inside an exchange it waits for the exchange to end (at the
# latest when the watchdog cuts it off): future's message to or from the
# worker, cut in the middle, would leave their connection out of step, and
# the next call's launch on that worker would wait for bytes that never
# come.  Then it is raised again (interrupts_disarm()), and goes on as ever.
# A second one in the same exchange goes on at once: the user means it,
# whatever that costs the connection.  With the marker of the exchange under
# way, it is the watchdog's, and ends the exchange; with an older marker,
# the watchdog's for an exchange already over, and is resumed.
interrupts_take <- function(p) {
  token <- p$wd$fired()
  if (!token) {
    if (p$armed > 0L && !p$deferred && !is.null(findRestart("resume"))) {
      p$deferred <- TRUE
      invokeRestart("resume")
    }
    p$deferred <- FALSE
    return()
  }
  if (token == p$armed && !is.null(findRestart("dravik_blocked"))) {
    invokeRestart("dravik_blocked")
  }
  invokeRestart("resume")
}

# The value of expr, an exchange with a worker, evaluated with the watchdog
# armed for `limit` seconds: `blocked` when the watchdog cut it off.
interrupts_exchange <- function(p, expr, limit) {
  if (limit < Inf) {
    p$armed <- p$wd$arm(limit)
    on.exit(interrupts_disarm(p))
  }
  withRestarts(expr, dravik_blocked = function() blocked)
}

# The exchange is over: the watchdog is disarmed, and the user's interrupt
# that came during it raised again.
interrupts_disarm <- function(p) {
  p$wd$disarm()
  p$armed <- 0L
  if (p$deferred) {
    p$deferred <- FALSE
    p$wd$raise()
  }
}

# The end of the call: the watchdog is stopped.  A late signal of it is
# taken in while it is closed, before its marker goes.
interrupts_close <- function(p) {
  interrupts_guard(p, suspendInterrupts(p$wd$close()))
  p$wd$remove()
}

# The watchdog of one parallel call: a shell started once for the call,
# reading "arm TOKEN SECONDS" and "disarm" lines from a pipe.  Armed, it
# waits that long for the next line (read -t); if none comes, it leaves a
# marker holding the token and sends this process SIGINT, which ends any
# exchange of future's at once with an interrupt condition (setTimeLimit()
# does not: future's socket reads and writes wait in C without checking it).
# The shell ignores SIGINT itself (Ctrl-C reaches the whole process group),
# exits at the end of its input (the call closes the pipe, or this process
# is gone) and is ended by its PID when the call ends.  Arming costs a line
# written to the pipe, some 20 microseconds.
#
# fired() gives the token of the marker (0 without one) and removes it;
# raise() sends this process the interrupt that the user sent during an
# exchange.
# Without a shell that can signal this process (Windows) there is no
# watchdog: an exchange then waits as long as future lets it.
watchdog <- function() {
  bash <- if (.Platform$OS.type == "unix") Sys.which("bash") else ""
  dir <- tempfile("dravik-watchdog-")
  if (!nzchar(bash) || !dir.create(dir)) {
    return(no_watchdog)
  }
  con <- tryCatch(pipe(sprintf("exec %s -c %s dravik-watchdog %s %d", shQuote(bash),
                               shQuote(watchdog_script), shQuote(dir), Sys.getpid()), "w"),
                  error = function(e) NULL, warning = function(w) NULL)
  if (is.null(con)) {
    unlink(dir, recursive = TRUE)
    return(no_watchdog)
  }
  token <- 0L
  send <- function(line) {
    tryCatch({
      writeLines(line, con)
      flush(con)
    }, error = function(e) NULL, warning = function(w) NULL)
  }
  marker <- file.path(dir, "fired")
  list(
    arm = function(seconds) {
      token <<- token + 1L
      # Whole seconds, rounded up: the read -t of bash 3 (macOS) takes no
      # fractions.
      send(sprintf("arm %d %.0f", token, min(ceiling(seconds), 2^31 - 1)))
      token
    },
    disarm = function() send("disarm"),
    fired = function() {
      if (!file.exists(marker)) {
        return(0L)
      }
      t <- suppressWarnings(as.integer(readLines(marker, warn = FALSE)[1L]))
      unlink(marker)
      if (is.na(t)) -1L else t
    },
    close = function() {
      if (is.null(con)) {
        return(invisible())
      }
      # By its PID while it is still this process's child (close() reaps
      # it): the pipe alone may not end it, since forked workers (multicore)
      # hold its other end too.  The shell writes its PID as it starts.
      pidfile <- file.path(dir, "pid")
      for (i in 1:100) if (!file.exists(pidfile)) Sys.sleep(0.01) else break
      pid <- if (file.exists(pidfile)) {
        suppressWarnings(as.integer(readLines(pidfile, warn = FALSE)[1L]))
      }
      if (isTRUE(pid > 0L)) tools::pskill(pid, tools::SIGTERM)
      try(close(con), silent = TRUE)
      con <<- NULL
      invisible()
    },
    remove = function() unlink(dir, recursive = TRUE),
    raise = raise_interrupt
  )
}

raise_interrupt <- function() tools::pskill(Sys.getpid(), tools::SIGINT)

# The shell of watchdog(): $1 the folder of its PID and its marker, $2 the
# PID of the R process.  The marker is written whole (renamed into place)
# before the signal.
watchdog_script <- paste(
  'trap "" INT; echo $$ > "$1/pid"; t=; n=0',
  "while :; do",
  '  if [ -n "$t" ]; then',
  '    read -r -t "$t" cmd a b; rc=$?',
  "    if [ $rc -gt 128 ]; then",
  '      echo "$n" > "$1/fired.new" && mv -f "$1/fired.new" "$1/fired"',
  '      kill -INT "$2" 2>/dev/null; t=; continue',
  "    fi",
  "    [ $rc -ne 0 ] && exit 0",
  "  else",
  "    read -r cmd a b || exit 0",
  "  fi",
  '  case "$cmd" in arm) n=$a; t=$b ;; disarm) t= ;; esac',
  "done", sep = "\n")

no_watchdog <- list(arm = function(seconds) 0L, disarm = function() NULL,
                    fired = function() 0L, close = function() NULL, remove = function() NULL,
                    raise = raise_interrupt)
