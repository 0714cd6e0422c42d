# Long calls that outlive their workers: a worker killed or stopped in the
# middle of a call costs its slices, which are computed again, and the call
# returns the sequential values bit for bit with one warning naming the
# worker; a worker running another build of dravik ends the call with an
# error naming it; the user's own conditions end a parallel call as they end
# a sequential one.  Real worker processes of three local backends are
# killed (SIGKILL) and stopped (SIGSTOP) by a shell started in the
# background, once they have announced that they started a slice (of two or
# four, some 0.6 s or 1.2 s of work each); a multisession worker is frozen
# while idle before a call.  These signal real processes, and skip on CRAN.
# (test-scheduler.R drives every fault through a scripted backend.)

skip_if_not_installed("future")

# Four slices of 500000 elements on two workers (a slice is at most eight
# chunks of 65536 elements under multisession and multicore), or two of
# 10^6 on a cluster (at most sixteen chunks).
set.seed(14)
n_long <- 2e6
long_args <- list(c(0.5, 0.9, 0.95), rnorm(n_long), runif(n_long, 0.1, 3))
local({
  local_plan(future::sequential, chunk_size = 65536)
  long_sequential <<- do.call(lnormHdiWidth, long_args)
})

# Sends `signal` to a worker in the middle of its slice, from a shell in the
# background: to `pid`, or for pid = NULL to any process but this one (the
# forked worker of a multicore slice), once it has announced that it started
# computing a slice (a file named by its PID in `started`, the folder of
# DRAVIK_SLICE_STARTED).  The shell waits for that file, up to two minutes,
# and writes the PID it signalled (or "none") to `file`; `before`, a shell
# command, runs just before the signal.  It runs in a session of its
# own (setsid), so that its end sends no SIGHUP or SIGCONT to a stopped
# worker's process group.  Returns a function that gives the PID signalled
# (NA before), and ends the shell, by its PID, when the calling test ends.
signal_later <- function(signal, started, pid = NULL, env = parent.frame(), before = "",
                         file = tempfile("signalled")) {
  script <- paste(
    "i=0; while [ $i -lt 1200 ]; do",
    "  for f in \"$1\"/*; do",
    "    p=${f##*/}",
    "    if [ -e \"$f\" ] && [ \"$p\" != \"$2\" ] && { [ -z \"$3\" ] || [ \"$p\" = \"$3\" ]; }; then",
    "      eval \"$6\"; kill -$4 \"$p\"; echo \"$p\" > \"$5\"; exit 0",
    "    fi",
    "  done",
    "  i=$((i + 1)); sleep 0.1",
    "done",
    "echo none > \"$5\"", sep = "\n")
  # (A sanitizer runtime that R was started with, LD_PRELOAD, is no
  # business of these tools.)
  shell <- as.integer(system(paste(
    "env -u LD_PRELOAD setsid sh -c", shQuote(script), "signal-later", shQuote(started),
    Sys.getpid(), shQuote(if (is.null(pid)) "" else pid), signal, shQuote(file),
    shQuote(before), ">/dev/null 2>&1 & echo $!"), intern = TRUE))
  do.call(base::on.exit, list(bquote({
    tools::pskill(.(shell), tools::SIGKILL)
    unlink(.(file))
  }), add = TRUE), envir = env)
  function() {
    got <- if (file.exists(file)) readLines(file, warn = FALSE)[1L] else NA
    suppressWarnings(as.integer(got))
  }
}

# The folder where the workers started from now on announce their slices
# (DRAVIK_SLICE_STARTED), for the calling test.
local_started <- function(env = parent.frame()) {
  dir <- tempfile("started")
  dir.create(dir)
  old <- Sys.getenv("DRAVIK_SLICE_STARTED", unset = NA)
  Sys.setenv(DRAVIK_SLICE_STARTED = dir)
  do.call(base::on.exit, list(bquote({
    if (is.na(.(old))) Sys.unsetenv("DRAVIK_SLICE_STARTED")
    else Sys.setenv(DRAVIK_SLICE_STARTED = .(old))
    unlink(.(dir), recursive = TRUE)
  }), add = TRUE), envir = env)
  dir
}

# Starts the plan of one backend with two workers for the calling test, and
# returns the PIDs of its workers (NULL under multicore, whose workers are
# forked for each slice).  The workers have computed a slice, so that they
# have loaded future and dravik.  Workers this test started itself are
# ended by PID when it ends.
start_backend <- function(backend, env = parent.frame()) {
  if (backend == "multicore") {
    local_plan(future::multicore, workers = 2, chunk_size = 65536, env = env)
    return(NULL)
  }
  if (backend == "multisession") {
    local_plan(future::multisession, workers = 2, chunk_size = 65536, env = env)
  } else {
    cl <- parallel::makePSOCKcluster(2)
    pids <- unlist(parallel::clusterEvalQ(cl, Sys.getpid()))
    do.call(base::on.exit, list(bquote(end_cluster(.(cl), .(pids))), add = TRUE), envir = env)
    # gc = FALSE: no gc() on the worker at each launch, where future waits
    # for it, which would hang the launch on a worker stopped at that time.
    local_plan(future::cluster, workers = cl, gc = FALSE, chunk_size = 65536, env = env)
  }
  invisible(lnormHdiWidth(0.9, 0, runif(2e5))) # a slice on each worker
  pids <- unlist(future::value(lapply(1:2, function(i) future::future(Sys.getpid()))))
  # The warm-up's announcements go: a test waits for those of its call.
  started <- Sys.getenv("DRAVIK_SLICE_STARTED")
  if (nzchar(started)) unlink(list.files(started, full.names = TRUE))
  pids
}

# `n` futures of the user's on the current plan, each holding a worker
# until release() (five minutes at most); released and collected when the
# calling test ends.  Gives list(futures, release).
hold_workers <- function(n, env = parent.frame()) {
  go <- tempfile("dravik-go-")
  futures <- lapply(seq_len(n), function(i) future::future({
    for (k in 1:6000) if (file.exists(go)) break else Sys.sleep(0.05)
    i
  }))
  do.call(base::on.exit, list(bquote({
    file.create(.(go))
    for (f in .(futures)) try(future::value(f), silent = TRUE)
    unlink(.(go))
  }), add = TRUE, after = FALSE), envir = env)
  list(futures = futures, release = function() file.create(go))
}

backends <- c("multisession", "PSOCK cluster", "multicore")
skip_backend <- function(backend) {
  skip_on_cran() # signals real processes
  skip_on_os("windows")
  skip_if(under_valgrind())
  skip_if(!nzchar(Sys.which("setsid")), "no setsid to start the signalling shell")
  if (backend == "multicore") {
    skip_if_not(future::supportsMulticore(), "forked processes are not supported here")
  }
}

# The one warning of a call that lost `pid`, from the user's call.
expect_lost_warning <- function(got, pid, how, label) {
  expect_length(got$conditions, 1L)
  w <- got$conditions[[1L]]
  expect_s3_class(w, "dravik_warning")
  expect_match(conditionMessage(w), sprintf("\\(PID %d\\) %s", pid, how), label = label)
  expect_match(conditionMessage(w), "computed again", fixed = TRUE, label = label)
  expect_false(grepl("interrupt", conditionMessage(w)), label = label)
  expect_identical(conditionCall(w), quote(lnormHdiWidth(long_args[[1]], long_args[[2]],
                                                         long_args[[3]])))
}

long_call <- function() {
  with_warnings(lnormHdiWidth(long_args[[1]], long_args[[2]], long_args[[3]]))
}

for (backend in backends) {
  test_that(paste("a", backend, "worker killed in the middle of a call costs only its slice"), {
    skip_backend(backend)
    started <- local_started()
    pids <- start_backend(backend)
    signalled <- signal_later("KILL", started, pid = pids[1])
    got <- long_call()
    pid <- signalled()
    expect_false(is.na(pid), label = "the worker was killed in its slice (it started one within two minutes)")
    expect_identical(got$value, long_sequential, label = backend)
    expect_lost_warning(got, pid, "died or lost its connection", backend)
    if (backend == "multisession") {
      # future has started a new worker in place of the dead one: the next
      # call runs on both, without a warning.
      again <- long_call()
      expect_identical(again$value, long_sequential)
      expect_identical(again$warnings, character())
    }
  })
}

test_that("a multicore worker that dies taking the session's temporary directory with it leaves the session one", {
  # A forked worker that dies of a fatal signal removes the temporary
  # directory it shares with this process: R's handler of SIGSEGV, SIGBUS
  # and SIGILL cleans it up before the process ends.  Here a shell does what
  # that handler does to a worker in the middle of its slice (it removes the
  # directory, then the worker ends).  The call gives the sequential values,
  # and the session can write temporary files again.  (future relays a
  # forked worker's announcement through a file in that directory: with it
  # gone, a worker's evaluation ends with no value, and no error: its slice
  # is computed again, by workers that no longer announce themselves.)
  skip_backend("multicore")
  started <- local_started()
  start_backend("multicore")
  # The relay stays broken for the rest of the session; the later tests get
  # it back, and workers that announce themselves.
  on.exit({
    dir.create(file.path(tempdir(), ".future", "immediateConditions"), recursive = TRUE,
               showWarnings = FALSE)
  }, add = TRUE)
  # The shell's answer goes outside the directory it removes.
  out <- tempfile("signalled", tmpdir = dirname(tempdir()))
  on.exit(unlink(out), add = TRUE)
  signalled <- signal_later("KILL", started, before = sprintf("rm -rf %s", shQuote(tempdir())),
                            file = out)
  got <- long_call()
  pid <- signalled()
  expect_false(is.na(pid), label = "the worker was killed in its slice (it started one within two minutes)")
  expect_identical(got$value, long_sequential)
  expect_length(got$conditions, 1L)
  expect_s3_class(got$conditions[[1L]], "dravik_warning")
  expect_match(conditionMessage(got$conditions[[1L]]), "computed again", fixed = TRUE)
  expect_true(dir.exists(tempdir()))
  expect_true(file.create(tempfile("writable")))
  # The next call runs on the workers again, with no warning: they no
  # longer announce themselves.
  again <- long_call()
  expect_identical(again$value, long_sequential)
  expect_identical(again$warnings, character())
})

for (backend in backends) {
  test_that(paste("a", backend, "worker stopped in the middle of a call is given up"), {
    skip_backend(backend)
    started <- local_started()
    pids <- start_backend(backend)
    old <- options(dravik.slice_timeout = 3)
    on.exit(options(old), add = TRUE)
    signalled <- signal_later("STOP", started, pid = pids[1])
    # The stopped worker goes on, and is ended, before the plan is reset.
    on.exit({
      pid <- signalled()
      if (!is.na(pid)) tools::pskill(pid, tools::SIGCONT)
      if (!is.na(pid) && is.null(pids)) tools::pskill(pid, tools::SIGKILL)
    }, add = TRUE, after = FALSE)
    got <- long_call()
    pid <- signalled()
    expect_false(is.na(pid), label = "the worker was stopped in its slice (it started one within two minutes)")
    expect_identical(got$value, long_sequential, label = backend)
    # A healthy slice slowed down past the deadline by a busy machine would
    # be given up too, and named beside the stopped one.
    expect_length(got$conditions, 1L)
    expect_match(conditionMessage(got$conditions[[1L]]),
                 sprintf("\\(PID %d\\) did not return its slice within 3 s", pid), label = backend)
    # The given-up future was collected: the plan has every slot free at
    # once (no "Cannot reset a running future" at the next launch), and the
    # user's own future shows nothing of the package's.
    if (is.null(pids)) expect_identical(future::nbrOfFreeWorkers(), 2L, label = backend)
    if (backend == "PSOCK cluster") {
      # future takes the given-up node for lost, and cannot start a node of
      # parallel's own makePSOCKcluster() again (it can parallelly's): the
      # plan's futures and the calls use the healthy worker, and a launch
      # on the lost node fails, which the calls say.
      again <- long_call()
      expect_identical(again$value, long_sequential, label = backend)
      for (w in again$conditions) expect_length(w$workers, 0L)
    } else {
      shown <- with_output(future::value(future::future(42L)))
      expect_identical(shown$value, 42L, label = backend)
      expect_false(any(grepl("dravik-slice|INTERRUPTED", shown$text)), label = backend)
      # The next call, the worker still stopped, does not wait for it: it
      # runs on the others (or in this process), without a warning.
      again <- long_call()
      expect_identical(again$value, long_sequential, label = backend)
      expect_identical(again$warnings, character(), label = backend)
      # Once the worker goes on, the next call runs on the workers again, not
      # wholly in this process.
      tools::pskill(pid, tools::SIGCONT)
      unlink(list.files(started, full.names = TRUE))
      third <- long_call()
      expect_identical(third$value, long_sequential, label = backend)
      expect_true(any(list.files(started) != as.character(Sys.getpid())), label = backend)
    }
  })
}

test_that("a multicore worker given up and then ended costs no core of a later plan", {
  # The slice of a stopped worker is given up and its future held.  The
  # worker is then ended and the plan set again: the next call collects the
  # held future, so that the ended process does not stay among parallel's
  # children, which future would count as a busy core of every later
  # multicore plan (0.4.0 forgot the future with the plan, and each later
  # plan had one core fewer, with a warning from future at each launch).
  skip_backend("multicore")
  skip_if_not(dir.exists("/proc/self"), "no /proc to see the ended worker")
  started <- local_started()
  start_backend("multicore")
  old <- options(dravik.slice_timeout = 3)
  on.exit(options(old), add = TRUE)
  signalled <- signal_later("STOP", started)
  on.exit({
    pid <- signalled()
    if (!is.na(pid)) tools::pskill(pid, tools::SIGCONT)
    if (!is.na(pid)) tools::pskill(pid, tools::SIGKILL)
  }, add = TRUE, after = FALSE)
  got <- long_call()
  pid <- signalled()
  expect_false(is.na(pid))
  expect_identical(got$value, long_sequential)
  tools::pskill(pid, tools::SIGCONT)
  tools::pskill(pid, tools::SIGKILL)
  # Ended: a zombie until it is collected, or gone (five minutes at most).
  for (i in 1:3000) {
    st <- proc_stat(pid)
    if (!length(st) || st[1L] == "Z") break
    Sys.sleep(0.1)
  }
  local_plan(future::multicore, workers = 3, chunk_size = 65536) # another plan
  # The later call under the deadline that follows it: a healthy slice on a
  # loaded machine can take longer than the 3 s given the stopped one.
  options(old)
  again <- long_call()
  expect_identical(again$value, long_sequential)
  expect_identical(again$warnings, character())
  # One future of the user's running: the plan has its other two cores free.
  hold <- hold_workers(1L)
  free <- with_warnings(future::nbrOfFreeWorkers())
  expect_identical(free$value, 2L)
  expect_identical(free$warnings, character())
  hold$release()
  expect_identical(future::value(hold$futures), list(1L))
})

test_that("a multisession worker frozen while idle costs one exchange, and the plan stays usable", {
  # future checks the worker it picks for a launch by an exchange on its
  # socket, which the call bounds by the socket's timeout: future then
  # takes the frozen worker for lost and starts another in its place.  The
  # calls give their values, and the plan could launch every slice (0.4.0
  # left future's connection with that worker out of step: once it went on,
  # every launch failed with "Cannot reset a running future").  Once the
  # frozen worker goes on, the plan's own futures and the next calls work.
  # (A busy machine may slow a healthy slice past the deadline: such a
  # slice is given up and computed again, with its warning.)
  # Healthy workers are used beside the new one: none sits idle while the
  # calling process computes slices itself.
  skip_backend("multisession")
  started <- local_started() # before the workers start, which inherit it
  pids <- start_backend("multisession")
  old <- options(dravik.slice_timeout = 10)
  on.exit(options(old), add = TRUE)
  tools::pskill(pids[1], tools::SIGSTOP)
  on.exit(tools::pskill(pids[1], tools::SIGCONT), add = TRUE, after = FALSE)
  launched_all <- function(got, label) {
    expect_identical(got$value, long_sequential, label = label)
    for (w in got$conditions) {
      expect_s3_class(w, "dravik_warning")
      expect_identical(w$launch_errors, character(), label = label)
    }
  }
  for (i in 1:2) {
    unlink(list.files(started, full.names = TRUE))
    launched_all(long_call(), paste("frozen, call", i))
    expect_true(as.character(pids[2]) %in% list.files(started), label = paste("call", i))
  }
  workers <- function() unlist(future::value(lapply(1:2, function(i) future::future(Sys.getpid()))))
  expect_false(pids[1] %in% workers())
  tools::pskill(pids[1], tools::SIGCONT)
  for (i in 1:3) {
    got <- tryCatch(workers(), error = identity)
    expect_false(inherits(got, "error"), label = paste("the plan's futures, round", i))
    launched_all(long_call(), paste("resumed, call", i))
  }
})

for (backend in c("multicore", "callr", "mirai")) {
  test_that(paste("a", backend, "plan whose slots the user's futures hold computes here at once, and says nothing"), {
    # No launch waits for a slot: the call finds none free, computes every
    # slice in this process at once, with no warning, and leaves the
    # user's futures and the plan as they were.
    skip_backend(if (backend == "multicore") "multicore" else "multisession")
    if (backend == "callr") skip_if_not_installed("future.callr")
    if (backend == "mirai") skip_if_not_installed("future.mirai")
    started <- local_started()
    if (backend == "multicore") start_backend("multicore")
    if (backend == "callr") local_plan(future.callr::callr, workers = 2, chunk_size = 65536)
    if (backend == "mirai") {
      local_plan(future.mirai::mirai_multisession, workers = 2, chunk_size = 65536)
    }
    hold <- hold_workers(2L)
    first <- long_call()
    expect_identical(first$value, long_sequential)
    expect_identical(first$warnings, character())
    expect_identical(setdiff(list.files(started), as.character(Sys.getpid())), character())
    hold$release()
    expect_identical(future::value(hold$futures), list(1L, 2L))
    again <- long_call()
    expect_identical(again$value, long_sequential)
    expect_identical(again$warnings, character())
    expect_identical(future::value(future::future(42L)), 42L)
  })
}

test_that("the wait on the workers lets the user's time limit through", {
  # The limit ends the call as it ends a sequential one, with R's own
  # error.  Where it lands in future's check of a worker at a launch,
  # future catches it (as it would in a future of the user's), takes the
  # worker for lost and starts another, and the limit is spent: the call
  # then gives its values.  Which of the two happens depends on the
  # machine's load; the scripted test drives what dravik can see of it.
  skip_on_os("windows")
  skip_if(under_valgrind())
  local_plan(future::multisession, workers = 2, chunk_size = 65536)
  invisible(lnormHdiWidth(0.9, 0, runif(2e5))) # the workers are up
  expected <- gettext("reached elapsed time limit", domain = "R") # R's own message
  err <- tryCatch({
    setTimeLimit(elapsed = 0.3, transient = TRUE)
    suppressWarnings(lnormHdiWidth(long_args[[1]], long_args[[2]], long_args[[3]]))
  }, error = identity)
  setTimeLimit()
  if (inherits(err, "error")) {
    expect_false(inherits(err, "dravik_error"))
    expect_identical(conditionMessage(err), expected)
  } else {
    expect_identical(err, long_sequential)
  }
  # The slices in flight were collected; the next call gives the values.
  got <- long_call()
  expect_identical(got$value, long_sequential)
  expect_identical(got$warnings, character())
})

test_that("a worker running another build of dravik ends the call with an error naming it", {
  skip_on_os("windows")
  skip_if(under_valgrind())
  version <- as.character(packageVersion("dravik"))
  installed <- find.package("dravik", lib.loc = .libPaths()) # the build the workers load
  # The installed dravik copied into a library of its own, then altered:
  # another version, or the same version with another R code database.
  other_build <- function(alter) {
    lib <- tempfile("lib-other-dravik")
    dir.create(lib)
    file.copy(installed, lib, recursive = TRUE)
    alter(file.path(lib, "dravik"))
    lib
  }
  cases <- list(
    `version 0.1.0` = list(alter = function(pkg) {
      meta <- file.path(pkg, "Meta", "package.rds")
      info <- readRDS(meta)
      info$DESCRIPTION[["Version"]] <- "0.1.0"
      saveRDS(info, meta)
      desc <- read.dcf(file.path(pkg, "DESCRIPTION"))
      desc[, "Version"] <- "0.1.0"
      write.dcf(desc, file.path(pkg, "DESCRIPTION"))
    }, message = sprintf("runs dravik 0.1.0, this process %s", version)),
    `the same version, another build` = list(alter = function(pkg) {
      cat("another build\n", file = file.path(pkg, "R", "dravik.rdb"), append = TRUE)
    }, message = sprintf(paste0("runs a different build of dravik %s ",
                                "\\(fingerprint [0-9a-f-]+; this process [0-9a-f-]+\\)"), version))
  )
  vars <- c("R_LIBS", "R_LIBS_USER", "R_LIBS_SITE")
  old <- Sys.getenv(vars, unset = NA)
  for (case in names(cases)) {
    lib <- other_build(cases[[case]]$alter)
    do.call(on.exit, list(bquote(unlink(.(lib), recursive = TRUE)), add = TRUE))
    # Workers whose first library holds the other build.
    Sys.setenv(R_LIBS = paste(c(lib, .libPaths()), collapse = .Platform$path.sep))
    cl <- tryCatch(parallel::makePSOCKcluster(2), finally = {
      set <- !is.na(old)
      if (any(set)) do.call(Sys.setenv, as.list(old[set]))
      Sys.unsetenv(vars[!set])
    })
    pids <- unlist(parallel::clusterEvalQ(cl, Sys.getpid()))
    do.call(on.exit, list(bquote(end_cluster(.(cl), .(pids))), add = TRUE))
    seen <- unlist(parallel::clusterEvalQ(cl, find.package("dravik")))
    expect_identical(normalizePath(seen), rep(normalizePath(file.path(lib, "dravik")), 2))

    local({
      local_plan(future::cluster, workers = cl, chunk_size = 100)
      got <- with_warnings(tryCatch(lnormHdiWidth(0.9, 0, runif(2017)), error = identity))
      err <- got$value
      expect_s3_class(err, "dravik_error")
      expect_match(conditionMessage(err), "^a parallel worker runs another dravik: the worker ")
      expect_match(conditionMessage(err), sprintf("\\(PID (%s)\\) %s", paste(pids, collapse = "|"),
                                                  cases[[case]]$message), label = case)
      expect_match(conditionMessage(err), "None of its values are used", fixed = TRUE)
      expect_identical(deparse(conditionCall(err)), "lnormHdiWidth(0.9, 0, runif(2017))")
      expect_identical(got$warnings, character())
    })
  }
})

test_that("a bad slice timeout is an error naming the option, read by parallel calls only", {
  local_plan(future::multisession, workers = 2)
  s <- runif(2017)
  for (bad in list(0, -1, NA_real_, NaN, "10", c(1, 2), TRUE, numeric(0))) {
    old <- options(dravik.slice_timeout = bad)
    err <- tryCatch(lnormHdiWidth(0.9, 0, s), error = identity)
    options(old)
    expect_s3_class(err, "dravik_error")
    expect_match(conditionMessage(err),
                 "^option `dravik.slice_timeout` must be a single positive number",
                 label = deparse(bad))
    expect_identical(deparse(conditionCall(err)), "lnormHdiWidth(0.9, 0, s)")
  }
  future::plan(future::sequential)
  expected <- lnormHdiWidth(0.9, 0, s)
  future::plan(future::multisession, workers = 2)
  for (good in list(Inf, 60L, 5)) {
    old <- options(dravik.slice_timeout = good)
    expect_identical(lnormHdiWidth(0.9, 0, s), expected)
    options(old)
  }
  # A call that stays in this process does not read the option.
  future::plan(future::sequential)
  old <- options(dravik.slice_timeout = -1)
  on.exit(options(old), add = TRUE)
  expect_identical(lnormHdiWidth(0.9, 0, s), expected)
})

test_that("one Ctrl-C ends a call held by a frozen idle worker, and nothing of dravik's follows", {
  # In a child R process of its own session (setsid), whose multisession
  # worker is frozen while idle: the call's launch on it waits, and the
  # interrupt, sent once a slice has started
  # on the healthy worker, ends the call.  Then no interrupt comes that the
  # user did not send, the frozen worker goes on, and the next call and the
  # plan's own futures work.  Every step is announced in a file the test
  # waits on.
  skip_backend("multisession")
  child <- frozen_idle_child("frozen-ctrl-c", c(
    "r <- tryCatch({ lnormHdiWidth(0.95, 0, x); 'finished' }, interrupt = function(c) 'interrupted')",
    "out(r)",
    "Sys.unsetenv('DRAVIK_SLICE_STARTED')",
    "stray <- tryCatch({ for (i in 1:20) Sys.sleep(0.05); 'none' }, interrupt = function(c) 'stray')",
    "out(stray)",
    "tools::pskill(pids[2], tools::SIGCONT)",
    "v <- tryCatch(withCallingHandlers(lnormHdiWidth(0.95, 0, x), warning = function(w) out('warning', conditionMessage(w))), error = function(e) conditionMessage(e))",
    "plan(sequential)",
    "out(if (identical(v, lnormHdiWidth(0.95, 0, x))) 'same values' else 'other values')",
    "plan(multisession, workers = 2)",
    "out('done')"))
  on.exit(child$end(), add = TRUE)
  child$ready()
  tools::pskill(child$pid, tools::SIGINT)
  child$done()
  expect_identical(child$lines(), c("interrupted", "none", "same values", "done"),
                   info = child$log())
})
