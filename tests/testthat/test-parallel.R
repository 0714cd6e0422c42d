# Long calls over the workers of a future plan: the same values, attributes
# and warnings as in one process, whichever backend carries the slices, and a
# clear error, with nothing left hanging, when a worker cannot do its share.
# A small chunk size lets short inputs take the parallel path: each of the
# two workers gets a few slices of a few chunks each.

skip_if_not_installed("future")

set.seed(31)
n <- 2017 # slices do not fall on chunk boundaries
mixed <- function(n) sample(c(0, 0.01, 0.5, 0.9, 0.95, 0.999), n, replace = TRUE)
cases <- list(
  `mixed coverages` = list(mixed(n), rnorm(n, 0, 3), 10^runif(n, -3, 1.3)),
  `missing and invalid sdlog, spread over slices` = list(
    0.9, replace(rnorm(n), c(3, 700, 1500, 1999), c(NA, NaN, Inf, -Inf)),
    replace(runif(n, 0, 3), c(10, 420, 800, 1601, 2017), c(-1, Inf, NA, NaN, -0.5))),
  `missing parameters alone` = list(0.9, replace(rnorm(n), c(5, 1800), NA), 1),
  `sdlog large enough for NaN` = list(0.95, 0, rep_len(c(1, 30, 0, 5), n)),
  `names from the first full-length argument` = list(
    0.8, setNames(rnorm(n), sprintf("e%04d", seq_len(n))), runif(n, 0.1, 2)),
  `a matrix` = list(mixed(2016), 0, matrix(runif(2016, 0.1, 2), 48)),
  `recycled shorter arguments` = list(c(0.5, 0.9, 0.95), rnorm(7), runif(n, 0.1, 2)),
  `integer and logical arguments` = list(0.9, rep_len(c(TRUE, FALSE, NA), n), sample(0:3, n, TRUE))
)
run_cases <- function(which = seq_along(cases)) {
  lapply(cases[which], function(args) list(
    widths = with_warnings(do.call(lnormHdiWidth, args)),
    ends = with_warnings(do.call(lnormHdi, args))
  ))
}
local({
  local_plan(future::sequential)
  sequential_results <<- run_cases()
})

expect_same_results <- function(got, expected) {
  for (case in names(expected)) {
    for (what in c("widths", "ends")) {
      g <- got[[case]][[what]]
      e <- expected[[case]][[what]]
      label <- paste0(case, ", ", what)
      expect_identical(g$value, e$value, label = label)
      expect_identical(writeBin(as.vector(g$value), raw()), writeBin(as.vector(e$value), raw()),
                       label = paste(label, "(bits)"))
      expect_identical(g$warnings, e$warnings, label = paste(label, "(warnings)"))
    }
  }
}

test_that("the sequential results warn as R's distribution functions do", {
  w <- lapply(sequential_results, function(r) r$widths$warnings)
  expect_identical(w$`missing and invalid sdlog, spread over slices`, "NaNs produced")
  expect_identical(w$`missing parameters alone`, character())
  expect_identical(w$`mixed coverages`, character())
})

test_that("one worker, or too short a call, keeps the call in this process", {
  local_plan(future::sequential)
  expect_identical(dravik:::parallel_workers(1e6, 50L), 1L)
  local_plan(future::multisession, workers = 2)
  expect_identical(dravik:::parallel_workers(n, 50L), 2L)
  expect_identical(dravik:::parallel_workers(99, 50L), 1L) # less than two slices of 50
  # At the default chunk size a slice holds at least 65536 elements.
  expect_identical(dravik:::parallel_workers(262145, 262144L), 2L)
  expect_identical(dravik:::parallel_workers(1e5, 65536L), 1L)
})

test_that("multisession workers give the sequential results bit for bit", {
  local_plan(future::multisession, workers = 2)
  expect_identical(dravik:::parallel_workers(n, 100L), 2L)
  expect_same_results(run_cases(), sequential_results)
  # The progress bar follows the slices as they come back.  (Outside a
  # terminal cli draws at most every few seconds, so only the first bar
  # here is sure to be drawn.)
  old <- options(cli.progress_show_after = 0)
  on.exit(options(old), add = TRUE)
  args <- c(cases$`mixed coverages`, progress = TRUE)
  shown <- capture.output(w <- do.call(lnormHdiWidth, args), type = "message")
  expect_true(any(grepl("Computing interval widths", shown, fixed = TRUE)))
  expect_identical(w, sequential_results$`mixed coverages`$widths$value)
  expect_identical(do.call(lnormHdi, args), sequential_results$`mixed coverages`$ends$value)
})

test_that("a PSOCK cluster over loopback gives the sequential results bit for bit", {
  # Each future of a cluster plan costs a gc() round trip to its worker, so
  # only a few of the cases run here; the path is that of multisession.
  local_plan(future::cluster, workers = rep("localhost", 2))
  expect_identical(dravik:::parallel_workers(n, 100L), 2L)
  some <- c(2, 6)
  expect_same_results(run_cases(some), sequential_results[some])
})

test_that("multicore workers give the sequential results bit for bit", {
  skip_if_not(future::supportsMulticore(), "forked processes are not supported here")
  local_plan(future::multicore, workers = 2)
  expect_same_results(run_cases(c(1, 2, 6)), sequential_results[c(1, 2, 6)])
})

test_that("a worker without dravik fails the call with an error that says so", {
  skip_on_os("windows") # symbolic links
  # A library with every package the workers can see except dravik.
  lib <- tempfile("lib-without-dravik")
  dir.create(lib)
  on.exit(unlink(lib, recursive = TRUE), add = TRUE)
  for (path in .libPaths()) {
    for (pkg in setdiff(list.files(path), c("dravik", list.files(lib)))) {
      file.symlink(file.path(path, pkg), file.path(lib, pkg))
    }
  }
  vars <- c("R_LIBS", "R_LIBS_USER", "R_LIBS_SITE")
  old <- Sys.getenv(vars, unset = NA)
  do.call(Sys.setenv, as.list(setNames(rep(lib, 3), vars)))
  cl <- tryCatch(parallel::makePSOCKcluster(2), finally = {
    set <- !is.na(old)
    if (any(set)) do.call(Sys.setenv, as.list(old[set]))
    Sys.unsetenv(vars[!set])
  })
  on.exit(parallel::stopCluster(cl), add = TRUE)
  has_dravik <- unlist(parallel::clusterEvalQ(cl, requireNamespace("dravik", quietly = TRUE)))
  skip_if(any(has_dravik), "dravik is installed in R's own library")

  local_plan(future::cluster, workers = cl)
  # Every call fails alike, the later ones without warnings left over from
  # the slices of the earlier ones.
  for (fun in list(lnormHdiWidth, lnormHdi, lnormHdiWidth)) {
    got <- with_warnings(tryCatch(fun(0.9, 0, runif(n)), error = identity))
    err <- got$value
    expect_s3_class(err, "dravik_error")
    expect_match(conditionMessage(err), "^a parallel worker failed: ")
    expect_match(conditionMessage(err), "there is no package called", fixed = TRUE)
    expect_match(conditionMessage(err), "needs dravik installed", fixed = TRUE)
    expect_identical(deparse(conditionCall(err)), "fun(0.9, 0, runif(n))")
    expect_identical(got$warnings, character())
  }
})

test_that("an interrupt returns control at once, and the next call works", {
  skip_on_cran() # signals this process
  skip_on_os("windows") # kill -INT
  skip_if(under_valgrind())
  # The processes announce the slices they start in `started` (the
  # workers read the variable as they start, so it is set first).
  started <- tempfile("started")
  dir.create(started)
  old <- Sys.getenv("DRAVIK_SLICE_STARTED", unset = NA)
  Sys.setenv(DRAVIK_SLICE_STARTED = started)
  on.exit({
    if (is.na(old)) Sys.unsetenv("DRAVIK_SLICE_STARTED") else Sys.setenv(DRAVIK_SLICE_STARTED = old)
    unlink(started, recursive = TRUE)
  }, add = TRUE)
  local_plan(future::multisession, workers = 2, chunk_size = 262144)
  s <- runif(4e6, 0.1, 3)
  invisible(lnormHdiWidth(0.95, 0, s[1:3e5])) # the workers are up
  unlink(list.files(started, full.names = TRUE))
  # SIGINT, as Ctrl-C sends it, from a shell in the background once a slice
  # of the call (of several seconds) has started: it waits for the
  # announcement (up to two minutes), and is ended by its PID when the test
  # ends.  The outer handler only keeps a signal that came too late from
  # ending the test run.
  caught <- tryCatch({
    script <- paste(
      "i=0; while [ $i -lt 2400 ]; do",
      "  for f in \"$1\"/*; do [ -e \"$f\" ] && { kill -INT \"$2\"; exit 0; }; done",
      "  i=$((i + 1)); sleep 0.05",
      "done", sep = "\n")
    shell <- as.integer(system(paste(
      "env -u LD_PRELOAD sh -c", shQuote(script), "interrupt-later", shQuote(started),
      Sys.getpid(), ">/dev/null 2>&1 & echo $!"), intern = TRUE))
    on.exit(tools::pskill(shell, tools::SIGKILL), add = TRUE)
    inner <- tryCatch({
      lnormHdiWidth(0.95, 0, s)
      "finished"
    }, interrupt = function(cnd) "in the call")
    # The shell is done (it exits once it has signalled): no signal of it
    # is still to come.
    for (i in 1:2400) if (isTRUE(tools::pskill(shell, 0L))) Sys.sleep(0.05) else break
    inner
  }, interrupt = function(cnd) "outside the call")
  expect_identical(caught, "in the call")
  s <- s[1:3e5]
  got <- with_warnings(lnormHdiWidth(0.95, 0, s))
  expect_identical(got$warnings, character(),
                   info = paste(unlist(lapply(got$conditions, `[[`, "launch_errors")),
                                collapse = "\n"))
  future::plan(future::sequential)
  expect_identical(got$value, lnormHdiWidth(0.95, 0, s))
})

test_that("the log scale on multisession workers is the sequential result bit for bit", {
  some <- c(1, 2, 4, 5)
  log_cases <- function() lapply(cases[some], function(args) list(
    widths = with_warnings(do.call(lnormHdiWidth, c(args, log = TRUE))),
    ends = with_warnings(do.call(lnormHdi, c(args, log = TRUE)))
  ))
  local({
    local_plan(future::sequential)
    sequential_logs <<- log_cases()
  })
  local_plan(future::multisession, workers = 2)
  expect_identical(dravik:::parallel_workers(n, 100L), 2L)
  expect_same_results(log_cases(), sequential_logs)
  expect_equal(sequential_logs$`mixed coverages`$widths$value,
               log(sequential_results$`mixed coverages`$widths$value), tolerance = 1e-13)
})

test_that("each slice's future has a label a batch job can be named after", {
  # future.batchtools names the job after the label, and its own Slurm
  # template writes the name unquoted into "#SBATCH --job-name=": a blank
  # there ends the directive, and sbatch refuses every job of the call.
  local_plan(future::multisession, workers = 2)
  labels <- character()
  suppressMessages(trace("future", where = asNamespace("future"), print = FALSE,
    tracer = bquote(assign("labels", c(get("labels", envir = .(environment())), label),
                           envir = .(environment())))))
  on.exit(suppressMessages(untrace("future", where = asNamespace("future"))), add = TRUE)
  expect_identical(lnormHdiWidth(0.9, cases[[1]][[2]], 1),
                   local({ local_plan(future::sequential); lnormHdiWidth(0.9, cases[[1]][[2]], 1) }))
  expect_gt(length(labels), 1)
  expect_match(labels, "^[A-Za-z0-9._-]+$")
})

test_that("inside a future, a call uses the workers of the plan's next level", {
  # plan(list(outer, inner)): a call in an outer future spreads over that
  # future's inner workers, with the values of one process.  future warns
  # of the inner workers' sockets, opened in the outer future (class
  # ConnectionMisuseFutureWarning), for any future on that level: the only
  # warning here.
  skip_on_cran() # starts six processes
  skip_if(under_valgrind())
  local_plan(list(future::tweak(future::multisession, workers = 2),
                  future::tweak(future::multisession, workers = I(2))))
  args <- cases$`mixed coverages`
  got <- with_warnings(future::value(future::future({
    options(dravik.chunk_size = 100, dravik.progress = FALSE)
    with_warnings <- function(expr) {
      warnings <- character()
      value <- withCallingHandlers(expr, warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
      list(value = value, warnings = warnings)
    }
    # The inner workers' PIDs: two futures that wait for each other, so
    # that each holds a worker.
    dir <- tempfile()
    dir.create(dir)
    inner <- lapply(1:2, function(i) future::future({
      file.create(file.path(dir, Sys.getpid()))
      for (k in 1:1200) if (length(list.files(dir)) >= 2L) break else Sys.sleep(0.05)
      Sys.getpid()
    }))
    list(outer = Sys.getpid(), inner = vapply(inner, future::value, 0),
         workers = dravik:::parallel_workers(length(args[[1L]]), 100L),
         widths = with_warnings(do.call(dravik::lnormHdiWidth, args)),
         ends = with_warnings(do.call(dravik::lnormHdi, args)))
  }, globals = list(args = args), packages = "dravik")))
  pids <- c(got$value$outer, got$value$inner)
  on.exit({
    # The outer workers end with the plan, and their inner workers with
    # them; any still there once the plan is restored are ended here.
    future::plan(future::sequential)
    for (k in 1:600) {
      alive <- pids[file.exists(file.path("/proc", pids))]
      if (!length(alive)) break
      Sys.sleep(0.1)
    }
    if (length(alive)) tools::pskill(alive, tools::SIGKILL)
    expect_length(alive, 0L)
  }, add = TRUE)
  expect_length(unique(got$value$inner), 2L)
  expect_false(got$value$outer %in% got$value$inner)
  expect_identical(got$value$workers, 2L)
  expect_same_results(list(case = got$value[c("widths", "ends")]),
                      list(case = sequential_results$`mixed coverages`))
  expect_true(all(vapply(got$conditions, inherits, NA, "ConnectionMisuseFutureWarning")))
})

test_that("a look at a process that is gone leaves R's table of connections as it was", {
  # Under R before 4.3.0 the entry that a cut opening left behind kills every
  # forked worker of the session from then on (proc_stat()); the tests look
  # at /proc while processes come and go.
  skip_if_not(dir.exists("/proc/self"), "no /proc")
  before <- getAllConnections()
  expect_identical(proc_stat(Sys.getpid())[1L], "R") # this process, running
  for (i in 1:3) expect_identical(proc_stat(0L), character()) # /proc/0 never exists
  expect_identical(getAllConnections(), before)
})

test_that("a parallel call leaves no process, connection or temporary file, and signals nothing to the user's handlers", {
  skip_if_not(dir.exists("/proc/self"), "no /proc to list this process's children")
  children <- function() {
    kids <- character()
    for (p in list.files("/proc", pattern = "^[0-9]+$")) {
      rest <- proc_stat(p)
      if (length(rest) >= 2L && rest[2L] == as.character(Sys.getpid())) kids <- c(kids, p)
    }
    kids
  }
  expected <- local({
    local_plan(future::sequential)
    lnormHdiWidth(0.9, cases[[1]][[2]], 1)
  })
  plans <- list(multisession = list(future::multisession, workers = 2))
  if (future::supportsMulticore()) plans$multicore <- list(future::multicore, workers = 2)
  for (name in names(plans)) {
    local({
      do.call(local_plan, plans[[name]])
      invisible(lnormHdiWidth(0.9, cases[[1]][[2]], 1)) # the workers are up
      before <- list(kids = children(), cons = nrow(showConnections()), all = getAllConnections(),
                     files = list.files(tempdir(), all.files = TRUE, recursive = TRUE))
      seen <- character()
      got <- withCallingHandlers(lnormHdiWidth(0.9, cases[[1]][[2]], 1), condition = function(cnd) {
        seen <<- c(seen, class(cnd)[1L])
      })
      expect_identical(got, expected, label = name)
      expect_identical(seen, character(), label = name)
      # A forked worker that has sent its values may take a moment to end.
      for (i in 1:300) if (length(setdiff(children(), before$kids))) Sys.sleep(0.1) else break
      expect_identical(setdiff(children(), before$kids), character(), label = name)
      expect_identical(nrow(showConnections()), before$cons, label = name)
      # Nor a closed one left in R's table (showConnections() lists the open).
      expect_identical(setdiff(getAllConnections(), before$all), integer(), label = name)
      expect_identical(list.files(tempdir(), all.files = TRUE, recursive = TRUE), before$files,
                       label = name)
    })
  }
})
