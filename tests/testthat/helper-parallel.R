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

# The fields of /proc/<pid>/stat that follow the command's name (the state,
# the parent's PID, ...), or character() once the process is gone.  The file
# goes with the process, and opening it then fails with a warning, which is
# muffled where it is raised and never taken by an exiting handler
# (tryCatch(warning = )): R before 4.3.0 keeps a connection whose opening
# such a handler cut short in its table, pointing to an object that the next
# garbage collection frees.  future's check of the connections in every
# forked worker (getConnection() on each) then hands that freed memory to R,
# and the worker dies of it: "bad binding access", or a segfault
# (dev/leaked-connection.R shows it without dravik).
proc_stat <- function(pid) {
  line <- suppressWarnings(tryCatch(readLines(file.path("/proc", pid, "stat"), warn = FALSE)[1L],
                                    error = function(e) NA_character_))
  if (is.na(line)) character() else strsplit(sub("^.*\\) ", "", line), " ", fixed = TRUE)[[1L]]
}

# A child R session running `lines` (R code that may use `out()`, a line to
# the file `out`, `x`, 2e6 numbers, and `started`, the folder where every
# process leaves a file named by its PID as it starts a slice), in a
# session of its own.  end() kills it and every process named in `pids`.
child_session <- function(tag, lines) {
  dir <- tempfile(tag)
  dir.create(file.path(dir, "started"), recursive = TRUE)
  child <- file.path(dir, "child.R")
  writeLines(c(
    "suppressPackageStartupMessages({library(dravik); library(future)})",
    "dir <- commandArgs(TRUE)[1]",
    "out <- function(...) cat(..., '\\n', file = file.path(dir, 'out'), append = TRUE)",
    "started <- file.path(dir, 'started')",
    "options(dravik.progress = FALSE, dravik.chunk_size = 65536)",
    "x <- runif(2e6, 0.1, 3)",
    paste("proc_stat <-", paste(deparse(proc_stat), collapse = "\n")),
    "zombies <- function() {",
    "  kids <- character()",
    "  for (p in list.files('/proc', pattern = '^[0-9]+$')) {",
    "    f <- proc_stat(p)",
    "    if (length(f) >= 2 && f[2] == Sys.getpid() && f[1] == 'Z') kids <- c(kids, p)",
    "  }",
    "  kids",
    "}",
    lines), child)
  pid <- as.integer(system(sprintf(
    "setsid %s %s %s >%s 2>&1 & echo $!", shQuote(file.path(R.home("bin"), "Rscript")),
    shQuote(child), shQuote(dir), shQuote(file.path(dir, "log"))), intern = TRUE))
  lines_of <- function() {
    f <- file.path(dir, "out")
    if (file.exists(f)) trimws(readLines(f, warn = FALSE)) else character()
  }
  wait_for <- function(ready, what) {
    for (i in 1:3000) {
      if (ready()) return(TRUE)
      Sys.sleep(0.1)
    }
    testthat::fail(paste("the child never got to", what))
    FALSE
  }
  workers <- function() setdiff(list.files(file.path(dir, "started")), as.character(pid))
  list(
    pid = pid, dir = dir, lines = lines_of, workers = workers, wait_for = wait_for,
    log = function() paste(readLines(file.path(dir, "log"), warn = FALSE), collapse = "\n"),
    said = function(what) wait_for(function() what %in% lines_of(), what),
    # The call under way: a process (a worker, or the child itself) started
    # a slice of it.
    computing = function(who = c("any", "worker", "child")) {
      who <- match.arg(who)
      wait_for(function() {
        files <- list.files(file.path(dir, "started"))
        switch(who, any = length(files) > 0L, worker = length(setdiff(files, pid)) > 0L,
               child = as.character(pid) %in% files)
      }, "its call")
    },
    done = function() wait_for(function() "done" %in% lines_of() ||
                                 !dir.exists(file.path("/proc", pid)), "its end"),
    end = function(pids = integer()) {
      tools::pskill(pids, tools::SIGCONT)
      tools::pskill(pids, tools::SIGKILL)
      tools::pskill(pid, tools::SIGKILL)
      unlink(dir, recursive = TRUE)
    })
}

# A child session (child_session()) whose plan has two multisession
# workers, the second frozen (SIGSTOP) while idle; the child then runs
# `then`, which may also use `pids` (the workers').  ready() waits for a
# slice started on the healthy worker (the next launch waits on the frozen
# one); end() kills the child and its workers by PID.
frozen_idle_child <- function(tag, then) {
  child <- child_session(tag, c(
    "Sys.setenv(DRAVIK_SLICE_STARTED = started)",
    "plan(multisession, workers = 2)",
    # A deadline of ten minutes: a call that waited for the launch to be
    # cut off would outlast the test's patience many times over.
    "options(dravik.slice_timeout = 600)",
    "invisible(lnormHdiWidth(0.95, 0, x[1:2e5]))",
    "pids <- unlist(value(lapply(1:2, function(i) future(Sys.getpid()))))",
    "writeLines(as.character(pids), file.path(dir, 'pids'))",
    "tools::pskill(pids[2], tools::SIGSTOP)",
    "unlink(list.files(started, full.names = TRUE))", # the warm-up's
    "writeLines('ready', file.path(dir, 'ready'))",
    then))
  dir <- child$dir
  child$ready <- function() child$wait_for(function() {
    file.exists(file.path(dir, "ready")) && length(list.files(file.path(dir, "started"))) > 0L
  }, "its call")
  end <- child$end
  child$end <- function() {
    f <- file.path(dir, "pids")
    end(if (file.exists(f)) as.integer(readLines(f)) else integer())
  }
  child
}
