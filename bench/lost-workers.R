# The cost of a lost worker on this machine: the time of one long call
# (3e7 elements by default, DRAVIK_BENCH_N) under plan(multisession) with
# four workers, without a fault, with one worker killed (SIGKILL) in the
# middle of the call, and with one stopped (SIGSTOP) under the default slice
# deadline and under a short one (options(dravik.slice_timeout = 10)).
# Prints one line per case: the time, the time against the call without a
# fault, whether the values are identical to the sequential call's, and the
# warning the call gave.  The fault is sent by a shell in the background
# once the worker has used a second of processor time in the call (in the
# middle of a slice, not while future exchanges a message with it: see
# ?lnormHdiWidth); every process started is ended by its PID.
suppressPackageStartupMessages({
  library(dravik)
  library(future)
})
n <- as.numeric(Sys.getenv("DRAVIK_BENCH_N", "3e7"))
workers <- 4
options(dravik.progress = FALSE)
set.seed(1)
mu <- rnorm(n)
sigma <- runif(n, 0.1, 3)

plan(sequential)
t_seq <- system.time(expected <- lnormHdiWidth(0.95, mu, sigma))[["elapsed"]]
cat(sprintf("%-34s %7.1f s\n", "sequential", t_seq))

plan(multisession, workers = workers)
on.exit(plan(sequential), add = TRUE)
pids <- function() {
  unlist(value(lapply(seq_len(workers), function(i) future({Sys.sleep(0.2); Sys.getpid()}))))
}
run <- function(label, signal = NULL, timeout = NULL, base = NA) {
  old <- options(dravik.slice_timeout = timeout)
  on.exit(options(old), add = TRUE)
  victim <- NULL
  if (!is.null(signal)) {
    victim <- pids()[2L]
    cpu <- sprintf("$(sed 's/.*) //' /proc/%d/stat | awk '{print $12 + $13}')", victim)
    shell <- as.integer(system(sprintf(paste(
      "(t0=%s; i=0; while [ $i -lt 3000 ] && [ %s -lt $((t0 + 100)) ]; do",
      "i=$((i + 1)); sleep 0.01; done; kill -%s %d) >/dev/null 2>&1 & echo $!"),
      cpu, cpu, signal, victim), intern = TRUE))
    on.exit(tools::pskill(shell, tools::SIGKILL), add = TRUE)
    # The stopped worker is continued and ended once the call is over.
    if (signal == "STOP") {
      on.exit({
        tools::pskill(victim, tools::SIGCONT)
        tools::pskill(victim, tools::SIGKILL)
      }, add = TRUE)
    }
  }
  warning <- ""
  t <- system.time(got <- withCallingHandlers(lnormHdiWidth(0.95, mu, sigma),
    warning = function(w) {
      warning <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    }))[["elapsed"]]
  cat(sprintf("%-34s %7.1f s  %5s  identical: %s  %s\n", label, t,
              if (is.na(base)) "" else sprintf("x%.2f", t / base),
              identical(got, expected), warning))
  t
}
invisible(pids()) # the workers are up
base <- run("multisession x4, no fault")
invisible(run("one worker killed", "KILL", base = base))
invisible(run("one worker stopped, default deadline", "STOP", base = base))
invisible(run("one worker stopped, deadline 10 s", "STOP", timeout = 10, base = base))
