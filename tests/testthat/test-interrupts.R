# The user's Ctrl-C, as real signals at the moments that matter, in child R
# sessions of their own (setsid): it ends every faulty call, is never lost
# nor taken for something else, and nothing of the package's follows it
# (no interrupt the user did not send, no future of the package's in the
# user's own, no child process, no open connection).  The package itself
# sends the session no signal.  Every step is announced in a file the test
# waits on, never on elapsed time.

skip_if_not_installed("future")
skip_on_cran() # signals real processes
skip_on_os("windows")
skip_if(under_valgrind())
skip_if(!nzchar(Sys.which("setsid")))

# What the child does after the interrupted call: no interrupt follows that
# the user did not send, the user's own future shows nothing of dravik's,
# no child process is left a zombie, and the next call gives its values.
after_lines <- c(
  "Sys.unsetenv('DRAVIK_SLICE_STARTED')",
  "stray <- tryCatch({ for (i in 1:20) Sys.sleep(0.05); 'none' }, interrupt = function(c) 'stray')",
  "out(stray)",
  "shown <- capture.output(v <- withCallingHandlers(value(future(42L)), condition = function(c) out('condition', class(c)[1])))",
  "out(if (identical(v, 42L) && !any(grepl('dravik|INTERRUPTED', shown))) 'user future clean' else paste('user future:', shown))",
  "out(if (length(zombies())) 'zombies' else 'no zombies')",
  "y <- tryCatch(lnormHdiWidth(0.95, 0, x[1:5e5]), warning = function(w) 'warned')",
  "plan(sequential)",
  "out(if (identical(y, lnormHdiWidth(0.95, 0, x[1:5e5]))) 'same values' else 'other values')",
  "out('done')")
after_expected <- c("none", "user future clean", "no zombies", "same values", "done")

test_that("Ctrl-C ends a multicore call whose slots the user's futures hold, also under suspendInterrupts()", {
  # The call computes in the session itself; the interrupt lands there.
  # Under the caller's suspendInterrupts() it is held, as R holds it, and
  # lands as soon as the suspension ends: never lost.
  skip_if_not(future::supportsMulticore())
  for (suspended in c(FALSE, TRUE)) {
    call <- if (suspended) "suspendInterrupts(lnormHdiWidth(0.95, 0, x))" else "lnormHdiWidth(0.95, 0, x)"
    child <- child_session("held-ctrl-c", c(
      "plan(multicore, workers = 2)",
      "options(dravik.slice_timeout = 2)",
      "go <- file.path(dir, 'go')",
      "held <- lapply(1:2, function(i) future({ while (!file.exists(go)) Sys.sleep(0.05); i }))",
      "Sys.setenv(DRAVIK_SLICE_STARTED = started)",
      sprintf("r <- tryCatch({ out('calling'); %s; for (i in 1:100) Sys.sleep(0.05); 'lost' }, interrupt = function(c) 'interrupted')", call),
      "out(r)",
      "file.create(go)",
      "out(if (identical(value(held), list(1L, 2L))) 'user futures intact' else 'user futures broken')",
      after_lines))
    on.exit(child$end(), add = TRUE)
    child$said("calling")
    tools::pskill(child$pid, tools::SIGINT)
    child$done()
    expect_identical(child$lines(), c("calling", "interrupted", "user futures intact", after_expected),
                     info = child$log())
    child$end()
  }
})

test_that("Ctrl-C ends a multicore call held by a frozen busy worker, which is collected", {
  # A worker stopped in the middle of its slice, and no deadline set: the
  # call waits on it, as it must, until the user's Ctrl-C, which ends it.
  # The stopped child is killed (it is the session's child, not the
  # session) and collected: no zombie, nothing in the user's next future.
  skip_if_not(future::supportsMulticore())
  child <- child_session("frozen-busy-ctrl-c", c(
    "plan(multicore, workers = 2)",
    "Sys.setenv(DRAVIK_SLICE_STARTED = started)",
    "r <- tryCatch({ lnormHdiWidth(0.95, 0, rep(x, 2)); 'finished' }, interrupt = function(c) 'interrupted')",
    "out(r)",
    "out(if (nbrOfFreeWorkers() == 2L) 'slots free' else 'slots held')",
    after_lines))
  stopped <- integer()
  on.exit(child$end(stopped), add = TRUE)
  child$computing("worker")
  stopped <- as.integer(child$workers()[1L])
  tools::pskill(stopped, tools::SIGSTOP)
  tools::pskill(child$pid, tools::SIGINT)
  child$done()
  expect_identical(child$lines(), c("interrupted", "slots free", after_expected),
                   info = child$log())
})
