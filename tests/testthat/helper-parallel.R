# Helpers of the tests of parallel calls (test-parallel.R, test-resilience.R).

# The plan and the chunk size for the rest of the calling test (or local()
# block), restored when it ends.
local_plan <- function(..., chunk_size = 100, env = parent.frame()) {
  oplan <- future::plan(...)
  oopt <- options(dravik.chunk_size = chunk_size, dravik.progress = FALSE)
  restore <- function() {
    future::plan(oplan)
    options(oopt)
  }
  do.call(base::on.exit, list(bquote(.(restore)()), add = TRUE), envir = env)
}

# The value of a call and the warnings it gave (their messages, and the
# conditions themselves).
with_warnings <- function(expr) {
  warnings <- character()
  conditions <- list()
  value <- withCallingHandlers(expr, warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    conditions[[length(conditions) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = warnings, conditions = conditions)
}

# The value of expr and what it printed (output and messages), as
# list(value, text).
with_output <- function(expr) {
  text <- character()
  value <- withCallingHandlers(
    { out <- utils::capture.output(v <- expr); text <- out; v },
    message = function(m) {
      text <<- c(text, conditionMessage(m))
      invokeRestart("muffleMessage")
    },
    warning = function(w) {
      text <<- c(text, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(value = value, text = text)
}

# Runs in a valgrind client (valgrind preloads its own libraries), where the
# main process is tens of times slower than the worker processes it starts.
under_valgrind <- function() grepl("vgpreload", Sys.getenv("LD_PRELOAD"), fixed = TRUE)

# Ends a PSOCK cluster that this test made: stopCluster() (which stops at
# the first node whose socket is gone), the sockets that are left, and then
# the worker processes, by PID.
end_cluster <- function(cl, pids) {
  try(parallel::stopCluster(cl), silent = TRUE)
  for (node in cl) try(close(node$con), silent = TRUE)
  tools::pskill(pids, tools::SIGKILL)
}

# A child R process, in a session of its own (setsid), whose plan has two
# multisession workers, the second frozen (SIGSTOP) while idle; the child
# then runs `then`, lines of R that may use `dir`, `out()` (a line to the
# file `out`), `x` (2e6 numbers) and `pids` (the workers').  Its workers
# announce their slices in `started`, so that a test can wait for the call
# to be under way (ready()).  The child keeps the environment: a sanitizer
# runtime that the tests run under must be preloaded to load an
# instrumented dravik there too.  The caller ends it with end(), which
# kills the child and its workers by PID.
frozen_idle_child <- function(tag, then) {
  dir <- tempfile(tag)
  dir.create(file.path(dir, "started"), recursive = TRUE)
  child <- file.path(dir, "child.R")
  writeLines(c(
    "suppressPackageStartupMessages({library(dravik); library(future)})",
    "dir <- commandArgs(TRUE)[1]",
    "out <- function(...) cat(..., '\\n', file = file.path(dir, 'out'), append = TRUE)",
    "Sys.setenv(DRAVIK_SLICE_STARTED = file.path(dir, 'started'))",
    "plan(multisession, workers = 2)",
    # A deadline of ten minutes: a call that waited for the launch to be
    # cut off would outlast the test's patience many times over.
    "options(dravik.progress = FALSE, dravik.chunk_size = 65536, dravik.slice_timeout = 600)",
    "x <- runif(2e6, 0.1, 3)",
    "invisible(lnormHdiWidth(0.95, 0, x[1:2e5]))",
    "pids <- unlist(value(lapply(1:2, function(i) future(Sys.getpid()))))",
    "writeLines(as.character(pids), file.path(dir, 'pids'))",
    "tools::pskill(pids[2], tools::SIGSTOP)",
    "unlink(list.files(file.path(dir, 'started'), full.names = TRUE))", # the warm-up's
    "writeLines('ready', file.path(dir, 'ready'))",
    then), child)
  pid <- as.integer(system(sprintf(
    "setsid %s %s %s >%s 2>&1 & echo $!", shQuote(file.path(R.home("bin"), "Rscript")),
    shQuote(child), shQuote(dir), shQuote(file.path(dir, "log"))), intern = TRUE))
  lines <- function() {
    f <- file.path(dir, "out")
    if (file.exists(f)) trimws(readLines(f, warn = FALSE)) else character()
  }
  wait_for <- function(ready, what) {
    for (i in 1:3000) {
      if (ready()) return(TRUE)
      Sys.sleep(0.1)
    }
    testthat::fail(paste("the child never got to", what))
  }
  list(
    pid = pid, lines = lines,
    log = function() paste(readLines(file.path(dir, "log"), warn = FALSE), collapse = "\n"),
    # A slice started on the healthy worker: the next launch waits on the
    # frozen one.
    ready = function() wait_for(function() file.exists(file.path(dir, "ready")) &&
                                  length(list.files(file.path(dir, "started"))) > 0L,
                                "its call"),
    done = function() wait_for(function() "done" %in% lines() ||
                                 !dir.exists(file.path("/proc", pid)), "its end"),
    end = function() {
      if (file.exists(file.path(dir, "pids"))) {
        tools::pskill(as.integer(readLines(file.path(dir, "pids"))), tools::SIGKILL)
      }
      tools::pskill(pid, tools::SIGKILL)
      unlink(dir, recursive = TRUE)
    })
}
