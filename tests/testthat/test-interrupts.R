# The interrupts of a parallel call seen from outside it: what the watchdog
# does with a signal that had no effect, what a user's handler that runs
# during an exchange sees, and what a call says where no watchdog can run.
# Real workers and a real watchdog (test-scheduler.R scripts both).

skip_if_not_installed("future")

# A real watchdog for the calling test: disarmed, closed and removed when
# the test ends (a signal already on its way lands in the wait there).
local_watchdog <- function(env = parent.frame()) {
  wd <- dravik:::watchdog()
  do.call(base::on.exit, list(bquote({
    tryCatch({
      .(wd)$disarm()
      .(wd)$close()
      for (i in 1:20) Sys.sleep(0.05)
    }, interrupt = function(cnd) NULL)
    .(wd)$remove()
  }), add = TRUE), envir = env)
  wd
}

# Waits for `n` interrupts (a signal of the watchdog's lands in the wait),
# a minute at most, and gives how many came.
await_signals <- function(n = 1L) {
  signals <- 0L
  for (i in 1:600) {
    got <- tryCatch({
      Sys.sleep(0.1)
      "none"
    }, interrupt = function(cnd) "signal")
    if (got == "signal") signals <- signals + 1L
    if (signals == n) break
  }
  signals
}

test_that("the watchdog signals again each second until its exchange is over", {
  # A signal can land where it has no effect: in a wait of future's that
  # does not look for interrupts, R drops it.  Here the first one is caught
  # and dropped; the exchange is cut off only if the watchdog signals again.
  # The test waits for the second signal (a minute at most).
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("bash")))
  wd <- local_watchdog()
  token <- wd$arm(1)
  expect_identical(await_signals(2L), 2L)
  expect_identical(wd$fired(), token)
})

test_that("a paused watchdog watches its exchange again once the pause is over", {
  # The pause covers the user's handlers of a relayed condition; the
  # exchange may still wait after them, and must not be left unwatched.
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("bash")))
  wd <- local_watchdog()
  token <- wd$arm(3600)
  wd$pause(1)
  expect_identical(await_signals(), 1L)
  expect_identical(wd$fired(), token)
})

test_that("the watchdog's signal is told from the user's after its folder has been removed", {
  # The watchdog's folder lies in the session's temporary directory, which a
  # forked worker that dies of a fatal signal removes.  Without its marker
  # the watchdog's signal would be taken for the user's interrupt, and would
  # end the call: the shell makes its folder again, private.
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("bash")))
  before <- Sys.glob(file.path(tempdir(), "dravik-watchdog-*"))
  wd <- local_watchdog()
  dir <- setdiff(Sys.glob(file.path(tempdir(), "dravik-watchdog-*")), before)
  expect_length(dir, 1L)
  # The shell has written its PID, and the watchdog has read it.
  for (i in 1:1200) if (file.exists(file.path(dir, "pid"))) break else Sys.sleep(0.05)
  wd$arm(3600)
  wd$disarm()
  unlink(dir, recursive = TRUE)
  token <- wd$arm(1)
  expect_identical(await_signals(), 1L)
  expect_identical(wd$fired(), token)
  expect_identical(as.character(file.info(dir)$mode), "700")
})

test_that("a user's slow handler of a condition relayed during an exchange sees no interrupt of dravik's", {
  # The workers announce each slice with a condition that future relays from
  # inside its looks at them, so that the user's calling handlers run in the
  # middle of an exchange, outside the call's own handlers.  Here the first
  # one is slow (a logging handler, say): three seconds, against exchanges
  # limited to one.  Under multisession no signal is ever sent; under
  # multicore the watchdog is disarmed before the handler runs.  A signal of
  # the watchdog's would end the handler with an interrupt, or reach the
  # interrupt handler around the call.
  skip_on_cran() # starts workers, waits seconds
  skip_on_os("windows")
  skip_if(under_valgrind())
  s <- runif(4e5, 0.1, 3)
  expected <- local({
    local_plan(future::sequential)
    lnormHdiWidth(0.9, 0, s)
  })
  plans <- c("multisession", if (future::supportsMulticore()) "multicore")
  for (name in plans) {
    local({
      if (name == "multisession") {
        local_plan(future::multisession, workers = 2, chunk_size = 65536)
      } else {
        local_plan(future::multicore, workers = 2, chunk_size = 65536)
      }
      invisible(lnormHdiWidth(0.9, 0, s[1:2e5])) # the workers are up
      old <- options(dravik.slice_timeout = 1)
      on.exit(options(old), add = TRUE)
      seen <- character()
      got <- tryCatch(withCallingHandlers(
        suppressWarnings(lnormHdiWidth(0.9, 0, s)),
        dravik_slice_started = function(cnd) {
          if (length(seen)) return()
          seen <<- tryCatch({
            for (i in 1:60) Sys.sleep(0.05)
            "slept"
          }, interrupt = function(c) "interrupted")
        }), interrupt = function(cnd) "interrupted")
      stray <- tryCatch({
        for (i in 1:20) Sys.sleep(0.05)
        "none"
      }, interrupt = function(cnd) "interrupted")
      expect_identical(seen, "slept", label = name)
      expect_identical(got, expected, label = name)
      expect_identical(stray, "none", label = name)
    })
  }
})

test_that("without a shell to signal this process, a call with a slice timeout says so", {
  # Under multicore only the watchdog bounds an exchange with a worker; with
  # no bash on the PATH there is none, and a call with dravik.slice_timeout
  # set says once a session that its exchanges cannot be bounded.
  skip_on_os("windows")
  skip_if(under_valgrind())
  skip_if_not(future::supportsMulticore(), "forked processes are not supported here")
  s <- runif(2017)
  expected <- local({
    local_plan(future::sequential)
    lnormHdiWidth(0.9, 0, s)
  })
  local_plan(future::multicore, workers = 2)
  old_warned <- dravik:::native$warned_no_watchdog
  on.exit(assign("warned_no_watchdog", old_warned, envir = dravik:::native), add = TRUE)
  assign("warned_no_watchdog", NULL, envir = dravik:::native)
  empty <- tempfile("no-bash")
  dir.create(empty)
  old_path <- Sys.getenv("PATH")
  on.exit({
    Sys.setenv(PATH = old_path)
    unlink(empty, recursive = TRUE)
  }, add = TRUE)
  Sys.setenv(PATH = empty)
  expect_identical(unname(Sys.which("bash")), "")
  old <- options(dravik.slice_timeout = 60)
  on.exit(options(old), add = TRUE)
  got <- with_warnings(lnormHdiWidth(0.9, 0, s))
  expect_identical(got$value, expected)
  expect_length(got$conditions, 1L)
  expect_true(all(vapply(got$conditions, inherits, NA, "dravik_warning")))
  expect_match(paste(got$warnings, collapse = "\n"),
               "cannot bound the exchanges with the workers of this plan")
  again <- with_warnings(lnormHdiWidth(0.9, 0, s))
  expect_identical(again$warnings, character())
})

test_that("a Ctrl-C from the terminal ends a call held by a frozen idle worker at once", {
  # A terminal sends Ctrl-C to the whole process group: the calling
  # process, its multisession workers (which share its group) and any shell
  # of dravik's.  In a child R process of its own session, one worker frozen
  # while idle, so that the call's launch on it waits; the interrupt, sent
  # to the child's group once a slice has started on the healthy worker,
  # ends the call.  (A deadline of ten minutes: a call that held the
  # interrupt until the launch was cut off would outlast the test's wait.)
  skip_on_cran() # signals real processes
  skip_on_os("windows")
  skip_if(under_valgrind())
  skip_if(!nzchar(Sys.which("setsid")), "no setsid to start the child in a session of its own")
  child <- frozen_idle_child("terminal-ctrl-c", c(
    "r <- tryCatch({ lnormHdiWidth(0.95, 0, x); 'finished' }, interrupt = function(c) 'interrupted')",
    "out(r)",
    "out('done')"))
  on.exit(child$end(), add = TRUE)
  child$ready()
  system(sprintf("kill -INT -%d", child$pid)) # the child's process group, as a terminal does
  child$done()
  expect_identical(child$lines(), c("interrupted", "done"), info = child$log())
})

test_that("a signal of the watchdog's held by the caller's suspendInterrupts() stays in the call", {
  # The whole call runs under the caller's suspension.  An exchange that
  # looks for no interrupt (a wait in C, here a busy loop) outlasts its
  # limit: the watchdog's SIGINT stays pending, and the exchange ends on its
  # own.  Without the call's clean-up taking it in, it would land at the
  # caller's next wait (R allows interrupts in a wait even under a
  # suspension).  The exchange waits for the watchdog's second marker, so
  # that the first signal has surely been sent.
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("bash")))
  before <- Sys.glob(file.path(tempdir(), "dravik-watchdog-*"))
  p <- dravik:::new_interrupts(dravik:::watchdog)
  on.exit(try(dravik:::interrupts_close(p), silent = TRUE), add = TRUE)
  await <- function(path) {
    for (i in 1:1e7) if (file.exists(path)) return(TRUE)
    FALSE
  }
  fires <- 0L
  got <- tryCatch({
    v <- suspendInterrupts({
      dravik:::interrupts_guard(p, {
        v <- dravik:::interrupts_exchange(p, {
          dir <- setdiff(Sys.glob(file.path(tempdir(), "dravik-watchdog-*")), before)
          marker <- file.path(dir, "fired")
          for (k in 1:2) {
            if (await(marker)) fires <- fires + 1L
            if (k == 1L) unlink(marker)
          }
          "the exchange's value"
        }, limit = 1)
        dravik:::interrupts_close(p)
        v
      })
    })
    for (i in 1:20) Sys.sleep(0.01) # a pending interrupt lands here
    v
  }, interrupt = function(cnd) "an interrupt reached the caller")
  expect_identical(fires, 2L)
  expect_identical(got, "the exchange's value")
})
