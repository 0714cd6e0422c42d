# The cost of each fault on this machine: the time of one long call (10^7
# elements by default, DRAVIK_BENCH_N) on four workers (DRAVIK_BENCH_WORKERS)
# under plan(multisession) and plan(multicore), without a fault, with one
# worker killed (SIGKILL) or stopped (SIGSTOP) in the middle of its slice,
# under a deadline of 10 s (options(dravik.slice_timeout = 10)) and under
# the automatic one, and with every slot held by the user's own futures.
# Prints one line per case (the time, the time against the call without a
# fault, whether the values are identical to the sequential call's, the
# warning) and writes them to vignettes/bench/faults.csv, which
# bench/parallel-figure.R draws.  The fault is sent by a shell in the
# background once a worker has announced its slice (DRAVIK_SLICE_STARTED)
# and 0.3 s more; every process started is ended by its PID.
#
#   Rscript bench/lost-workers.R        (from the package's top directory)
suppressPackageStartupMessages({
  library(dravik)
  library(future)
})
n <- as.numeric(Sys.getenv("DRAVIK_BENCH_N", "1e7"))
workers <- as.integer(Sys.getenv("DRAVIK_BENCH_WORKERS", "4"))
options(dravik.progress = FALSE)
set.seed(1)
mu <- rnorm(n)
sigma <- runif(n, 0.1, 3)
started <- tempfile("started")
dir.create(started)
Sys.setenv(DRAVIK_SLICE_STARTED = started)

plan(sequential)
t_seq <- system.time(expected <- lnormHdiWidth(0.95, mu, sigma))[["elapsed"]]
cat(sprintf("%-44s %7.1f s\n", "sequential", t_seq))
rows <- list(data.frame(plan = "sequential", fault = "none", seconds = t_seq, ratio = NA,
                        identical = TRUE, warning = ""))

run <- function(backend, label, signal = NULL, timeout = NULL, hold = FALSE, base = NA) {
  old <- options(dravik.slice_timeout = timeout)
  on.exit(options(old), add = TRUE)
  unlink(list.files(started, full.names = TRUE))
  if (!is.null(signal)) {
    shell <- as.integer(system(sprintf(paste(
      "(i=0; while [ $i -lt 3000 ]; do for f in %s/*; do p=${f##*/};",
      "if [ -e \"$f\" ] && [ \"$p\" != %d ]; then sleep 0.3; kill -%s $p; echo $p > %s/victim; exit 0; fi;",
      "done; i=$((i + 1)); sleep 0.01; done) >/dev/null 2>&1 & echo $!"),
      started, Sys.getpid(), signal, dirname(started)), intern = TRUE))
    on.exit({
      tools::pskill(shell, tools::SIGKILL)
      victim <- file.path(dirname(started), "victim")
      if (file.exists(victim)) {
        p <- as.integer(readLines(victim))
        tools::pskill(p, tools::SIGCONT)
        tools::pskill(p, tools::SIGKILL)
        unlink(victim)
      }
    }, add = TRUE)
  }
  if (hold) {
    go <- tempfile("go")
    held <- lapply(seq_len(workers), function(i) future({
      while (!file.exists(go)) Sys.sleep(0.05)
      i
    }))
    on.exit({
      file.create(go)
      invisible(value(held))
      unlink(go)
    }, add = TRUE)
  }
  warning <- ""
  t <- system.time(got <- withCallingHandlers(lnormHdiWidth(0.95, mu, sigma),
    warning = function(w) {
      warning <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    }))[["elapsed"]]
  cat(sprintf("%-44s %7.1f s  %5s  identical: %s  %s\n", paste(backend, label), t,
              if (is.na(base)) "" else sprintf("x%.2f", t / base),
              identical(got, expected), warning))
  rows[[length(rows) + 1L]] <<- data.frame(plan = backend, fault = label, seconds = t,
                                            ratio = t / base, identical = identical(got, expected),
                                            warning = warning)
  t
}

for (backend in c("multisession", "multicore")) {
  if (backend == "multicore" && !supportsMulticore()) next
  plan(backend, workers = workers)
  for (i in 1:2) invisible(lnormHdiWidth(0.95, mu[1:1e6], sigma[1:1e6])) # the workers up
  base <- run(backend, "no fault")
  rows[[length(rows)]]$ratio <- 1
  invisible(run(backend, "a worker killed", "KILL", base = base))
  invisible(run(backend, "a worker stopped, deadline 10 s", "STOP", timeout = 10, base = base))
  invisible(run(backend, "a worker stopped, automatic deadline", "STOP", base = base))
  invisible(run(backend, "every slot held by the user's futures", hold = TRUE, base = base))
  plan(sequential)
}
tab <- do.call(rbind, rows)
tab$seconds <- signif(tab$seconds, 3)
tab$ratio <- signif(tab$ratio, 3)
out <- file.path("vignettes", "bench", "faults.csv")
writeLines(c(
  "# Written by bench/lost-workers.R; drawn by bench/parallel-figure.R, read by vignettes/parallel.Rmd.",
  sprintf("# Measured: dravik %s; %s; %d elements, %d workers; load average %s.",
          packageVersion("dravik"), format(Sys.Date()), as.integer(n), workers,
          paste(readLines("/proc/loadavg", warn = FALSE), collapse = ""))), out)
suppressWarnings(write.table(tab, out, sep = ",", row.names = FALSE, append = TRUE))
unlink(started, recursive = TRUE)
