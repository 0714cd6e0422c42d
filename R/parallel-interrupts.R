# The interrupts of a parallel call: the protocol by which an exchange with
# a worker is bounded in time, and the watchdog that enforces the bound
# where nothing else can.  future waits on a worker's socket without a
# deadline of its own (setTimeLimit() does not end such a wait: future's
# socket reads and writes wait in C without checking it), and a worker that
# stops answering would hold the call.  It is one object (new_interrupts()),
# used only through interrupts_guard(), interrupts_exchange() and
# interrupts_close(), in one of two ways:
#
# - Under a plan whose workers are reached through socket connections
#   (multisession, cluster), each exchange runs with the timeout of those
#   sockets set to its limit (socketTimeout()), and restored after it.  A
#   worker that does not answer then ends the exchange with future's own
#   FutureError, and future itself takes the worker for lost: the
#   validation call of a launch relaunches it, a look or a value marks its
#   future interrupted and drops it from its registry.  No signal is sent,
#   so nothing of the package's own can reach code outside the exchanges.
#   The user's interrupt passes at once, as it would without dravik; the
#   connection of the worker whose exchange it cut is then closed when the
#   call ends, so that future starts a new worker in its place instead of
#   reading the cut exchange's bytes as the answer to the next one.
# - Under other plans the watchdog, a shell started at the first exchange,
#   sends this process SIGINT when an exchange outlasts its limit (and again
#   each second until the exchange is over), which ends the exchange at once
#   with an interrupt condition.  The protocol tells that interrupt from the
#   user's by the watchdog's marker, turns it into the value `blocked` of the
#   exchange it cut off, and holds the user's until the exchange is over,
#   a second at most (a second Ctrl-C goes on at once).  The user's
#   interrupt is then raised again as a condition, synchronously, not by a
#   signal.  Before a condition that the backend relays from a worker
#   reaches the user's handlers, the watchdog is paused with a handshake
#   (a minute at least), so that no signal of its own is in flight while
#   they run; and a late signal is taken in before the call returns.

# The protocol's state for one call: `connections`, a function giving the
# socket connections of the plan's workers (NULL: the plan has none, and the
# watchdog bounds the exchanges), `make_watchdog` the watchdog's maker, the
# watchdog `wd` once started, the token of the exchange under way (`armed`:
# 0 outside one, -1 in one bounded by its sockets), whether the user
# interrupted an exchange that is finished first (`deferred`), the
# connections of exchanges the user's interrupt cut (`cut`), and `locate`,
# a function giving the connection of the exchange under way (NULL when not
# known), and `abandon`, which closes such a connection.
new_interrupts <- function(make_watchdog, connections = NULL, locate = function() NULL,
                           abandon = function(con) NULL, deadline = FALSE) {
  p <- new.env(parent = emptyenv())
  p$make_watchdog <- make_watchdog
  p$connections <- connections
  p$locate <- locate
  p$abandon <- abandon
  p$pid <- Sys.getpid() # a forked worker inherits the handlers, and leaves them alone
  p$deadline <- deadline # the user set dravik.slice_timeout
  p$wd <- NULL
  p$armed <- 0L
  p$deferred <- FALSE
  p$raising <- FALSE
  p$held_in <- FALSE # taking in a signal held by the caller's suspendInterrupts()
  p$held <- FALSE # the user's interrupt, taken in there, to be sent again
  p$sockets <- FALSE # an exchange bounded by its sockets is also watched (a backstop)
  p$cut <- list()
  p
}

# A process forked inside an exchange (a multicore worker, which inherits
# this call's frames) that has come back out of it.  The fork's own guard
# (parallel's exit of the child, set up just after the fork) was not yet in
# place when an interrupt unwound it: a signal sent to the process group,
# or one that had landed in this process just before the fork and was
# inherited with it.  Such a clone must run neither the rest of the call
# nor the user's code after it, nor R's exit, which removes the temporary
# directory that it shares with this process: it ends at once, by a signal
# that nothing can catch, and the plan sees a lost worker.
interrupts_forked <- function(p) {
  if (Sys.getpid() != p$pid) {
    tools::pskill(Sys.getpid(), tools::SIGKILL)
  }
  invisible()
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
# user's; with it, it is also the user's when the watchdog saw a Ctrl-C
# (which reaches the whole process group, the shell included) since it was
# last asked: two signals that arrive together are one interrupt.  In an
# exchange bounded by its sockets the user's goes on at once, and the
# connection it cut is remembered (interrupts_close()).  In one bounded by
# the watchdog it waits for the exchange to end, a second at most (the
# watchdog is told to cut it off then): future's message to or from the
# worker, cut in the middle, would leave their connection out of step.
# Then it is raised again (interrupts_disarm()).  A second one in the same
# exchange goes on at once: the user means it.  With the marker of the
# exchange under way, the interrupt is the watchdog's, and ends the
# exchange; with an older marker, the watchdog's for an exchange already
# over, and is resumed.
interrupts_take <- function(p) {
  if (p$raising || Sys.getpid() != p$pid) {
    return() # the user's, raised again
  }
  token <- if (is.null(p$wd)) 0L else p$wd$fired()
  user <- !is.null(p$wd) && p$wd$user()
  if (p$held_in) {
    # Taken in under the caller's suspendInterrupts() (interrupts_close()):
    # the watchdog's is dropped; the user's is held for the caller, as R
    # would hold it, and sent again once this is over.
    if (user || !token) p$held <- TRUE
    invokeRestart("resume")
  }
  if (user && token) {
    # The user's Ctrl-C and the watchdog's signal, merged into one
    # interrupt: the user's goes on, and the exchange with it.
    p$deferred <- FALSE
    return()
  }
  if (!token) {
    if (p$armed < 0L || p$sockets) {
      con <- or_else(p$locate(), NULL)
      if (!is.null(con)) p$cut <- c(p$cut, list(con))
    } else if (p$armed > 0L && !p$deferred && !is.null(findRestart("resume"))) {
      p$deferred <- TRUE
      p$wd$hurry()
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

# The value of expr, an exchange with a worker, bounded by `limit` seconds:
# `blocked` when the watchdog cut it off (an exchange bounded by its sockets
# ends with future's FutureError instead).  With a finite `backstop`, an
# exchange bounded by its sockets is also watched: a launch under a plan of
# workers on other hosts, where future, after its check of the worker
# failed, starts it again over ssh and waits for it to connect back on a
# new socket, which no timeout of the plan's sockets bounds (parallelly
# waits 30 days by default; a host that is gone never connects).  The
# whole launch keeps to its limit: the sockets get the limit less the
# backstop (at most half of it), the time future's new start of the worker
# may take after its check failed, and only a wait that outlasts the limit
# gets a signal.
interrupts_exchange <- function(p, expr, limit, backstop = Inf) {
  if (limit < Inf) {
    if (!is.null(p$connections)) {
      cons <- p$connections()
      watch <- backstop < Inf && !isTRUE(interrupts_watchdog(p, warn = FALSE)$none)
      old <- set_socket_timeouts(cons, if (watch) socket_bound(limit, backstop) else limit)
      on.exit({
        p$armed <- 0L
        set_socket_timeouts(cons, old)
      })
      if (watch) {
        p$sockets <- TRUE
        on.exit(p$sockets <- FALSE, add = TRUE)
        return(watched(p, expr, limit))
      }
      p$armed <- -1L
      return(expr)
    }
    return(watched(p, expr, limit))
  }
  expr
}

# The value of expr evaluated with the watchdog armed for `seconds`.
watched <- function(p, expr, seconds) {
  wd <- interrupts_watchdog(p)
  p$armed <- wd$arm(seconds)
  on.exit(interrupts_disarm(p))
  # A condition relayed from a worker (future signals them from inside
  # resolved() and value(), and from inside a launch that waits for a free
  # slot, for the futures it collects meanwhile) reaches the user's calling
  # handlers, which run outside the guard: the watchdog is paused first,
  # with a handshake, for handler_allowance seconds.  Nothing tells when
  # those handlers are done, and the exchange may still have to wait after
  # them (a launch, for a slot that the user's own futures hold): the
  # watchdog then watches it again, so that no exchange is left unbounded.
  withRestarts(withCallingHandlers(expr, condition = function(cnd) {
    if (p$armed > 0L && !inherits(cnd, "interrupt") && Sys.getpid() == p$pid) {
      p$wd$pause(max(seconds, handler_allowance))
    }
  }), dravik_blocked = function() blocked)
}

# The call's watchdog, started at its first exchange.  Where none can run,
# a call with the option dravik.slice_timeout set says so, once a session.
interrupts_watchdog <- function(p, warn = TRUE) {
  if (is.null(p$wd)) {
    p$wd <- p$make_watchdog()
    if (warn && isTRUE(p$wd$none) && p$deadline && !isTRUE(native$warned_no_watchdog)) {
      native$warned_no_watchdog <- TRUE
      warning(structure(class = c("dravik_warning", "warning", "condition"), list(
        message = paste(
          "dravik cannot bound the exchanges with the workers of this plan here: it needs",
          "a shell (bash) that can signal this process, and socket connections to the",
          "workers (multisession, cluster) bound them without one. `dravik.slice_timeout`",
          "still gives up slices that do not come back, but an exchange with a worker that",
          "stops answering waits as long as the plan lets it. (Said once a session.)"),
        call = NULL)))
    }
  }
  p$wd
}

# The exchange is over: the watchdog is disarmed, and the user's interrupt
# that came during it raised again, as a condition: the user's handlers of
# interrupts see it as they see a Ctrl-C, and without one the evaluation
# returns to the top level.
interrupts_disarm <- function(p) {
  if (Sys.getpid() != p$pid) {
    return() # a forked worker unwinding the frames it inherited
  }
  if (p$armed > 0L) p$wd$disarm()
  p$armed <- 0L
  if (p$deferred) {
    p$deferred <- FALSE
    p$raising <- TRUE
    on.exit(p$raising <- FALSE)
    signalCondition(structure(class = c("interrupt", "condition"),
                              list(message = "", call = NULL)))
    invokeRestart("abort")
  }
}

# The end of the call.  The watchdog is stopped, and a late signal of it
# taken in before the guard is left: it is held while the shell ends and
# lands at the next check for interrupts, inside the guard.  Once the shell
# is reaped, every signal it sent has reached this process.  A marker still
# there then is a signal that no check could take in: the whole call ran
# under the caller's suspendInterrupts(), and it would land in the caller's
# code as soon as the suspension ends.  It is taken in with interrupts
# allowed for that moment only; a Ctrl-C of the user's merged with it is
# sent again, and stays pending for the caller, as it would without dravik.
# The connections of exchanges that the user's interrupt cut are closed:
# future then takes their workers for lost and starts new ones when it next
# needs them.
interrupts_close <- function(p) {
  if (Sys.getpid() != p$pid) {
    return()
  }
  if (!is.null(p$wd)) {
    interrupts_guard(p, {
      suspendInterrupts(p$wd$close())
      Sys.sleep(0)
    })
    if (p$wd$marked()) {
      p$held_in <- TRUE
      interrupts_guard(p, allowInterrupts(Sys.sleep(0)))
      p$held_in <- FALSE
      if (p$held) tools::pskill(Sys.getpid(), tools::SIGINT)
      p$held <- FALSE
    }
    p$wd$remove()
  }
  for (con in p$cut) try(p$abandon(con), silent = TRUE)
  p$cut <- list()
}

# Sets the timeouts of socket connections `cons` to `seconds` (one number,
# or one per connection) and gives their old ones (NA for a connection that
# is not open).  A socket's timeout is whole seconds, rounded up here (R
# truncates it, and 0 would end every wait at once).
set_socket_timeouts <- function(cons, seconds) {
  seconds <- rep_len(pmax(1, ceiling(pmin(seconds, 2^31 - 1))), length(cons))
  old <- double(length(cons))
  for (i in seq_along(cons)) {
    old[i] <- if (is.na(seconds[i])) NA_real_ else {
      or_else(socketTimeout(cons[[i]], seconds[i]), NA_real_)
    }
  }
  old
}

# The watchdog of one parallel call: a shell started at the call's first
# exchange, reading "arm TOKEN SECONDS", "pause SECONDS" and "disarm" lines
# from a pipe.  Armed, it waits that long for the next line (read -t); if
# none comes, it leaves a marker holding the token and sends this process
# SIGINT, and does so again each second until a line comes (a signal that
# lands where R does not look at it, in a wait that does not check for
# interrupts, would otherwise leave the exchange blocked).  "pause" arms it
# again for SECONDS with the same token, and is answered with a file
# holding the token, once the shell has read it, so that the caller knows
# no signal of it is still to come before then.  The
# shell is not ended by SIGINT (Ctrl-C reaches the whole process group): it
# leaves a file saying that the user interrupted, and exits at the end of its
# input (the call closes the pipe, or this process
# is gone) and is ended by its PID when the call ends.  Arming costs a line
# written to the pipe, some 20 microseconds.
#
# fired() gives the token of the marker (0 without one) and removes it,
# marked() whether there is one; user() whether the shell saw a Ctrl-C
# since it was last asked.
# Without a shell that can signal this process (Windows) there is no
# watchdog (no_watchdog, whose `none` says so).
watchdog <- function() {
  bash <- if (.Platform$OS.type == "unix") Sys.which("bash") else ""
  # (The session's temporary directory, made again if a forked worker that
  # crashed has removed it: see watchdog_script.)
  dir <- tempfile("dravik-watchdog-", tmpdir = tempdir(check = TRUE))
  if (!nzchar(bash) || !dir.create(dir)) {
    return(no_watchdog)
  }
  con <- or_else(pipe(sprintf("exec %s -c %s dravik-watchdog %s %d", shQuote(bash),
                             shQuote(watchdog_script), shQuote(dir), Sys.getpid()), "w"),
                 NULL, warnings = TRUE)
  if (is.null(con)) {
    unlink(dir, recursive = TRUE)
    return(no_watchdog)
  }
  token <- 0L
  # The shell's PID, which it writes as it starts, read as soon as it is
  # there and kept: the folder is in the session's temporary directory,
  # which a forked worker that crashes removes (R's handler of a fatal
  # signal cleans the temporary directory it inherited), and close() needs
  # the PID to end a shell whose pipe forked workers hold open.
  pidfile <- file.path(dir, "pid")
  pid <- NA_integer_
  shell_pid <- function() {
    if (is.na(pid) && file.exists(pidfile)) {
      got <- suppressWarnings(as.integer(readLines(pidfile, warn = FALSE)[1L]))
      if (isTRUE(got > 0L)) pid <<- got
    }
    pid
  }
  send <- function(line) {
    or_else({
      writeLines(line, con)
      flush(con)
    }, NULL, warnings = TRUE)
  }
  marker <- file.path(dir, "fired")
  ack <- file.path(dir, "ack")
  user <- file.path(dir, "user")
  list(
    none = FALSE,
    arm = function(seconds) {
      token <<- token + 1L
      shell_pid()
      # Whole seconds, rounded up: the read -t of bash 3 (macOS) takes no
      # fractions.
      send(sprintf("arm %d %.0f", token, min(ceiling(seconds), 2^31 - 1)))
      token
    },
    disarm = function() send("disarm"),
    # The exchange under way has a second left (the user interrupted it).
    hurry = function() send(sprintf("arm %d 1", token)),
    # No signal for `seconds`, and the shell's answer waited for (a second
    # at most: a shell that is gone signals nothing).  A signal it sent
    # first lands during the wait, which checks for interrupts.
    pause = function(seconds) {
      send(sprintf("pause %.0f", min(ceiling(seconds), 2^31 - 1)))
      for (i in 1:1000) {
        if (file.exists(ack) &&
            identical(suppressWarnings(as.integer(readLines(ack, warn = FALSE)[1L])), token)) {
          break
        }
        Sys.sleep(0.001)
      }
      unlink(ack)
      invisible()
    },
    user = function() {
      if (!file.exists(user)) {
        return(FALSE)
      }
      unlink(user)
      TRUE
    },
    fired = function() {
      if (!file.exists(marker)) {
        return(0L)
      }
      t <- suppressWarnings(as.integer(readLines(marker, warn = FALSE)[1L]))
      unlink(marker)
      if (is.na(t)) -1L else t
    },
    marked = function() file.exists(marker),
    close = function() {
      if (is.null(con)) {
        return(invisible())
      }
      # By its PID while it is still this process's child (close() reaps
      # it): the pipe alone may not end it, since forked workers (multicore)
      # hold its other end too.  The shell writes its PID as it starts.
      for (i in 1:100) if (is.na(shell_pid())) Sys.sleep(0.01) else break
      if (!is.na(pid)) tools::pskill(pid, tools::SIGTERM)
      try(close(con), silent = TRUE)
      con <<- NULL
      invisible()
    },
    remove = function() unlink(dir, recursive = TRUE)
  )
}

# The shell of watchdog(): $1 the folder of its PID, its marker and its
# answers, $2 the PID of the R process.  Files are written whole (renamed
# into place), the marker before the signal.  The folder is made again
# (private, as R makes its own) when it is gone: it lies in the session's
# temporary directory, which a forked worker that dies of a fatal signal
# removes (R's handler of SIGSEGV, SIGBUS and SIGILL cleans up the
# directory it inherited), and without the marker the signal would be
# taken for the user's interrupt.
watchdog_script <- paste(
  'd=$1; put() { [ -d "$d" ] || (umask 077; mkdir -p "$d"); echo "$2" > "$d/$1.new" && mv -f "$d/$1.new" "$d/$1"; }',
  "trap 'u=1; put user \"\"' INT; echo $$ > \"$1/pid\"; t=; n=0; u=",
  "while :; do",
  '  if [ -n "$t" ]; then',
  '    read -r -t "$t" cmd a b; rc=$?',
  # A Ctrl-C ends the read too: the exchange then has a second left.
  '    if [ $rc -gt 128 ] && [ -n "$u" ]; then u=; t=1; continue; fi',
  "    if [ $rc -gt 128 ]; then",
  '      put fired "$n"',
  '      kill -INT "$2" 2>/dev/null; t=1; continue',
  "    fi",
  "    [ $rc -ne 0 ] && exit 0",
  "  else",
  "    read -r cmd a b; rc=$?",
  '    if [ $rc -gt 128 ]; then u=; continue; fi',
  "    [ $rc -ne 0 ] && exit 0",
  "  fi",
  "  case \"$cmd\" in",
  "    arm) n=$a; t=$b ;;",
  "    disarm) t= ;;",
  '    pause) t=$a; put ack "$n" ;;',
  "  esac",
  "done", sep = "\n")

no_watchdog <- list(none = TRUE, arm = function(seconds) 0L, disarm = function() NULL,
                    hurry = function() NULL, pause = function(seconds) NULL, fired = function() 0L,
                    marked = function() FALSE,
                    user = function() FALSE,
                    close = function() NULL, remove = function() NULL)
