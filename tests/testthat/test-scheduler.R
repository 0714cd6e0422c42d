# The loop of a parallel call, driven through a scripted backend: no worker
# process, and a clock of the backend's own that only the script moves, so
# that every fault happens exactly where the script puts it.  The scripted
# slices are computed by slice_values(), the workers' own entry point, so
# the values must be the sequential ones bit for bit whatever the faults.
# The script can also send this process a real SIGINT (tools::pskill()), as
# the user's Ctrl-C would, at the moment it names.

set.seed(7)
n <- 2017
args <- list(coverage = c(0.5, 0.9, 0.95), meanlog = rnorm(n), sdlog = runif(n, 0.1, 3))
sequential <- with(args, dravik:::sequential_values(coverage, meanlog, sdlog, 1e-10, FALSE,
                                                    n, 100L, FALSE))

future_error <- function(message) {
  structure(class = c("FutureError", "error", "condition"), list(message = message, call = NULL))
}

# A backend whose slices follow `script`: rules by "slice.launch" (or
# `default`), each a list of
#   launch = "error"                 the launch fails
#   poll = "interrupt" | "sigint"    the user interrupts a look (a condition,
#                                    or a real SIGINT to this process)
#   fail = "before" | "after"        a FutureError instead of, or after, the values
#   value = "null"                   no value at all
#   delay = seconds                  from launch to values (0.01)
#   worker = i                       the worker it runs on (the first free one)
#   error = message                  the computation fails on the worker
#   resent = TRUE                    the backend ran the future again without its inputs
#   version = v                      the worker runs dravik v
#   hold = TRUE                      as it is launched, a future of the user's
#                                    takes the plan's last free slot
# `held`: the plan's slots that the user's own futures hold (the plan's free
# count leaves them out, as future::nbrOfFreeWorkers() does).  `stall` =
# c(at, seconds): the loop's at-th sleep lasts that much longer.  The same
# backend serves several calls in a row.
scripted_backend <- function(script = list(), default = list(), workers = 2, stall = NULL,
                             held = 0L, bounded = TRUE, hosts = FALSE) {
  b <- new.env()
  b$script <- script
  b$default <- default
  b$stall <- stall
  b$held <- held
  b$clock <- 0
  b$sleeps <- 0L
  b$interrupted <- 0L
  b$busy <- logical(workers)
  b$launched <- character()
  b$collected <- character()
  b$frees <- 0L
  interrupt <- function() {
    withRestarts(signalCondition(structure(class = c("interrupt", "condition"),
                                           list(message = "", call = NULL))),
                 resume = function() NULL)
  }
  rule <- function(h) {
    if (!is.null(h$rule)) {
      return(h$rule)
    }
    r <- b$script[[paste(h$slice, h$launch, sep = ".")]]
    if (is.null(r)) b$default else r
  }
  free_slot <- function(h) b$busy[h$worker] <- FALSE
  b$backend <- list(
    plan = "scripted", batch = FALSE, workers = workers, bounded = bounded, hosts = hosts,
    forsake = function() b$forsaken <- TRUE,
    forsaken = function() isTRUE(b$forsaken),
    slice_range = function(size) c(100, 400),
    free = function() {
      b$frees <- b$frees + 1L
      max(0, workers - sum(b$busy) - b$held)
    },
    launch = function(globals, label) {
      h <- new.env()
      h$slice <- as.integer(sub("^dravik-slice-([0-9]+)-of-.*", "\\1", label))
      b$count[[as.character(h$slice)]] <- 1L + if (is.null(b$count[[as.character(h$slice)]])) 0L
                                               else b$count[[as.character(h$slice)]]
      h$launch <- b$count[[as.character(h$slice)]]
      r <- rule(h)
      b$launched <- c(b$launched, paste(h$slice, h$launch, sep = "."))
      if (identical(r$launch, "error")) stop(future_error("the plan cannot launch"))
      if (sum(b$busy) + b$held >= workers) stop("a launch into a slot that is not free")
      h$worker <- if (!is.null(r$worker)) r$worker else which(!b$busy)[1L]
      b$busy[h$worker] <- TRUE
      if (isTRUE(r$hold)) b$held <- b$held + 1L
      who <- list(host = sprintf("node%d", h$worker), pid = 100L + h$worker)
      build <- globals$expected
      if (!is.null(r$version)) build$version <- r$version
      h$values <- if (isTRUE(r$resent)) {
        dravik:::worker_task()(globals$fun, NULL, globals$expected)
      } else {
        c(who, list(build = build, warnings = list()),
          if (is.null(r$error)) dravik:::run_slice(globals$fun, globals$args)
          else list(error = r$error))
      }
      h$ready <- b$clock + if (is.null(r$delay)) 0.01 else r$delay
      h
    },
    resolved = function(h, timeout) {
      r <- rule(h)
      if (identical(r$poll, "interrupt")) {
        h$rule <- list()
        b$interrupted <- b$interrupted + 1L
        interrupt()
      }
      if (identical(r$poll, "sigint")) {
        h$rule <- list()
        b$interrupted <- b$interrupted + 1L
        tools::pskill(Sys.getpid(), tools::SIGINT)
        repeat Sys.sleep(0.01) # a wait of the backend's that the signal ends
      }
      if (b$clock < h$ready) {
        return(FALSE)
      }
      if (identical(r$fail, "before")) {
        free_slot(h)
        stop(future_error("the worker died"))
      }
      TRUE
    },
    value = function(h) {
      r <- rule(h)
      free_slot(h)
      if (identical(r$value, "null")) return(NULL)
      if (identical(r$fail, "after")) stop(future_error("the connection broke"))
      h$values
    },
    collect = function(h, interrupt) {
      b$collected <- c(b$collected, paste(h$slice, h$launch, sep = "."))
      free_slot(h)
      invisible()
    },
    who = function(h) sprintf("node%d (PID %d)", h$worker, 100L + h$worker),
    learn = function(h, res) NULL,
    now = function() b$clock,
    sleep = function(seconds) {
      b$sleeps <- b$sleeps + 1L
      b$clock <- b$clock + seconds
      if (!is.null(b$stall) && b$sleeps == b$stall[1L]) b$clock <- b$clock + b$stall[2L]
    }
  )
  b
}

# A parallel call of the test elements through backend b (timeout: the
# option dravik.slice_timeout), as list(value, warnings, conditions).
scripted_call <- function(b, timeout = 5) {
  old <- options(dravik.slice_timeout = timeout)
  on.exit(options(old))
  with_warnings(with(args, dravik:::parallel_values(
    coverage, meanlog, sdlog, 1e-10, FALSE, n, 100L, FALSE, call = quote(f()),
    backend = b$backend))$values)
}

expect_lost <- function(got, pattern, label = pattern) {
  expect_identical(got$value, sequential$values, label = label)
  expect_length(got$conditions, 1L)
  w <- got$conditions[[1L]]
  expect_s3_class(w, "dravik_warning")
  expect_identical(conditionCall(w), quote(f()))
  expect_match(conditionMessage(w), pattern, label = label)
  w
}

test_that("a healthy scripted call gives the sequential bits, each slice launched once", {
  b <- scripted_backend()
  got <- scripted_call(b)
  expect_identical(got$value, sequential$values)
  expect_identical(got$warnings, character())
  expect_identical(b$launched, paste0(1:6, ".1")) # 2017 elements, 6 slices of 100-400
  expect_identical(b$collected, character())
  expect_false(any(b$busy))
})

test_that("each scripted fault costs its slice only, with the one warning that says so", {
  cases <- list(
    `a launch that fails` = list(
      script = list(`2.1` = list(launch = "error")),
      pattern = "^The plan could not launch a slice\\. This process computed 1 of the 6",
      fields = list(recomputed = 0L, local = 1L, launch_errors = "the plan cannot launch")),
    `a FutureError before the values` = list(
      script = list(`3.1` = list(fail = "before", worker = 1)),
      pattern = "^A parallel worker was lost: node1 \\(PID 101\\) died or lost its connection\\. 1 of the 6 slices was computed again;",
      fields = list(recomputed = 1L, local = 0L, workers = "node1 (PID 101) died or lost its connection")),
    `a FutureError after the values` = list(
      script = list(`2.1` = list(fail = "after")),
      pattern = "node2 \\(PID 102\\) died or lost its connection\\. 1 of the 6 slices was computed again;",
      fields = list(recomputed = 1L, local = 0L)),
    `values later than the deadline` = list(
      script = list(`1.1` = list(delay = 100)),
      pattern = "node1 \\(PID 101\\) did not return its slice within 5 s\\. 1 of the 6",
      fields = list(recomputed = 1L), collected = "1.1"),
    `every worker given up` = list(
      script = list(`1.1` = list(delay = 100), `2.1` = list(delay = 100)),
      pattern = "^2 parallel workers were lost: .* 2 of the 6 slices were computed again, and this process computed 6 itself",
      fields = list(recomputed = 2L, local = 6L), collected = c("1.1", "2.1")),
    `a slice that uses up its launches` = list(
      script = list(`4.1` = list(fail = "after"), `4.2` = list(fail = "after"),
                    `4.3` = list(fail = "before")),
      pattern = "1 of the 6 slices was computed again, and this process computed 1 itself",
      fields = list(recomputed = 1L, local = 1L)),
    `no value at all, where future lost the evaluation` = list(
      script = list(`2.1` = list(value = "null")),
      pattern = "node2 \\(PID 102\\) gave back no value\\. 1 of the 6 slices was computed again;",
      fields = list(recomputed = 1L, local = 0L)),
    `a future the backend ran again after its inputs had left it` = list(
      script = list(`2.1` = list(resent = TRUE)),
      pattern = "was sent the slice again by the backend, without its inputs\\. 1 of the 6 slices was computed again;",
      fields = list(recomputed = 1L, local = 0L))
  )
  for (case in names(cases)) {
    x <- cases[[case]]
    b <- scripted_backend(x$script)
    got <- scripted_call(b)
    w <- expect_lost(got, x$pattern, case)
    for (field in names(x$fields)) {
      expect_identical(w[[field]], x$fields[[field]], label = paste(case, field))
    }
    expect_identical(b$collected, if (is.null(x$collected)) character() else x$collected,
                     label = paste(case, "collected"))
    expect_false(any(b$busy), label = paste(case, "every slot free after the call"))
  }
})

test_that("a plan of hosts that loses a worker launches nothing more, in this call or later", {
  # future would start the lost worker again at the next launch and wait
  # for it to connect back (30 days under parallelly's defaults).
  for (fail in c("before", "after")) {
    b <- scripted_backend(list(`2.1` = list(fail = fail)), hosts = TRUE)
    got <- scripted_call(b)
    w <- expect_lost(got, paste0("died or lost its connection\\. 1 of the 6 slices was computed ",
                                 "again, and this process computed [1-5] itself; the values are ",
                                 "those of the call in one process\\. A plan of hosts starts a ",
                                 "lost worker again at its next launch and waits for it"), fail)
    expect_false(any(b$launched == "2.2"), label = fail)
    expect_false(any(b$busy), label = fail)
    later <- length(b$launched)
    expect_identical(scripted_call(b)$value, sequential$values)
    expect_length(b$launched, later) # the next call runs in this process
  }
  # A launch that fails (future could not start the worker again) ends the
  # launches too.
  b <- scripted_backend(list(`2.1` = list(launch = "error")), hosts = TRUE)
  expect_lost(scripted_call(b), "^The plan could not launch a slice\\. This process computed 5 of")
  expect_identical(b$launched, c("1.1", "2.1"))
  expect_identical(scripted_call(b)$value, sequential$values)
  expect_identical(b$launched, c("1.1", "2.1"))
  # A local plan's worker is started again by future at once: relaunched.
  b <- scripted_backend(list(`2.1` = list(fail = "after")))
  expect_lost(scripted_call(b), "1 of the 6 slices was computed again;")
  expect_true("2.2" %in% b$launched)
})

test_that("workers that had not reported themselves are told once for each thing that happened", {
  lost <- c("a worker that had not reported its host gave back no value", "h (PID 7) died",
            rep("a worker that had not reported its host gave back no value", 2))
  w <- dravik:::lost_warning(lost, 4L, 0L, character(), 6L, NULL)
  expect_match(conditionMessage(w), paste0(
    "^4 parallel workers were lost: a worker that had not reported its host gave back no ",
    "value \\(3 such workers\\); h \\(PID 7\\) died\\. 4 of the 6 slices were computed again;"))
  expect_identical(w$workers, lost)
})

test_that("a worker that fails again and again is counted once", {
  b <- scripted_backend(default = list(fail = "after"))
  got <- scripted_call(b)
  w <- expect_lost(got, "^2 parallel workers were lost: node[12] \\(PID 10[12]\\) died")
  expect_setequal(w$workers, c("node1 (PID 101) died or lost its connection",
                               "node2 (PID 102) died or lost its connection"))
  expect_identical(c(w$recomputed, w$local), c(6L, 6L))
  expect_length(b$launched, 18L) # three launches of each slice
})

test_that("values that come late, but within the deadline, are waited for", {
  b <- scripted_backend(list(`1.1` = list(delay = 4.5), `5.1` = list(delay = 4.9)))
  got <- scripted_call(b)
  expect_identical(got$value, sequential$values)
  expect_identical(got$warnings, character())
  expect_identical(b$collected, character())
})

test_that("a stall of the calling loop gives up no healthy slice", {
  b <- scripted_backend(list(`1.1` = list(delay = 0.3), `2.1` = list(delay = 0.3)),
                        stall = c(2, 60))
  got <- scripted_call(b, timeout = 15)
  expect_identical(got$value, sequential$values)
  expect_identical(got$warnings, character())
  expect_gt(b$clock, 60)
  st <- dravik:::new_schedule(c(0, 100, 200), 2L, hold = 1)
  dravik:::sched_launched(st, dravik:::sched_next(st), "h1", 0)
  for (t in seq(0, 4, by = 0.05)) dravik:::sched_look(st, t)
  dravik:::sched_look(st, 64) # held 60 s
  expect_equal(st$age[1L], 4)
  expect_length(dravik:::sched_due(st, 5, FALSE, NULL)$slots, 0L)
  for (t in seq(64.05, 65.1, by = 0.05)) dravik:::sched_look(st, t)
  expect_identical(dravik:::sched_due(st, 5, FALSE, NULL)$slots, 1L)
})

test_that("the user's interrupt passes through, and the call collects its slices", {
  # As a condition, and as a real SIGINT during a wait of the backend's: the
  # interrupt ends the call at once, the slices in flight are collected, and
  # the next call runs on every worker without a warning.
  for (how in c("interrupt", "sigint")) {
    b <- scripted_backend(list(`2.1` = list(poll = how, delay = 1)))
    caught <- tryCatch(scripted_call(b), interrupt = function(cnd) "interrupted")
    expect_identical(caught, "interrupted", label = how)
    expect_identical(b$interrupted, 1L)
    expect_setequal(b$collected, c("1.1", "2.1"))
    expect_false(any(b$busy))
    b$script <- list()
    got <- scripted_call(b)
    expect_identical(got$value, sequential$values)
    expect_identical(got$warnings, character())
  }
})

test_that("a worker's error, or another dravik, ends the call and collects its slices", {
  cases <- list(
    list(rule = list(error = "boom"), pattern = "^a parallel worker failed: the worker node2 \\(PID 102\\): boom"),
    list(rule = list(version = "0.0.1"),
         pattern = "^a parallel worker runs another dravik: the worker node2 \\(PID 102\\) runs dravik 0.0.1")
  )
  for (x in cases) {
    b <- scripted_backend(list(`2.1` = x$rule))
    err <- tryCatch(scripted_call(b), error = identity)
    expect_s3_class(err, "dravik_error")
    expect_match(conditionMessage(err), x$pattern)
    expect_identical(conditionCall(err), quote(f()))
    expect_true(length(b$collected) >= 1L) # the slices still in flight
    expect_false(any(b$busy))
  }
})

test_that("the user's time limit, which future turns into its own error or warning, ends the call", {
  # future catches the error of setTimeLimit() reached inside its socket
  # exchanges, and reports a lost worker (a FutureError), or starts the
  # worker again with a warning: either way the limit is spent, and the
  # call must end as a sequential one would.
  limit <- gettext("reached elapsed time limit", domain = "R")
  for (how in c("error", "warning")) {
    b <- scripted_backend()
    resolved <- b$backend$resolved
    b$backend$resolved <- function(h, timeout) {
      if (how == "error") stop(future_error(paste("Failed to receive:", limit)))
      warning(paste("restarting a worker:", limit))
      resolved(h, timeout)
    }
    err <- tryCatch(scripted_call(b), error = identity)
    expect_false(inherits(err, "dravik_error"), label = how)
    expect_identical(conditionMessage(err), limit, label = how)
    expect_false(any(b$busy), label = how)
  }
  expect_identical(dravik:::or_else(stop("no such node"), NA), NA)
  err <- tryCatch(dravik:::or_else(stop(limit), "taken for a failed look"), error = identity)
  expect_identical(conditionMessage(err), limit)
})

test_that("a plan whose slots the user's futures hold computes here at once, and says nothing", {
  # Every slot held: no launch at all (it would wait for a slot), the call
  # runs as a sequential one, with no warning.
  b <- scripted_backend(held = 2L)
  got <- scripted_call(b)
  expect_identical(got$value, sequential$values)
  expect_identical(got$warnings, character())
  expect_identical(b$launched, character())
  # One slot held: the free one takes slices, this process computes beside
  # it; no launch goes to a slot that is not free (the backend fails one),
  # and nothing is said.
  b <- scripted_backend(held = 1L, default = list(delay = 0.2))
  got <- scripted_call(b)
  expect_identical(got$value, sequential$values)
  expect_identical(got$warnings, character())
  expect_true(length(b$launched) >= 1L)
  expect_false(any(grepl("[.][2-9]$", b$launched)))
  # A future of the user's takes the last free slot while the call runs:
  # the launches after it wait for the call's own slots.
  b <- scripted_backend(list(`1.1` = list(hold = TRUE)))
  got <- scripted_call(b)
  expect_identical(got$value, sequential$values)
  expect_identical(got$warnings, character())
  # Once the user's futures are done, the next call uses every slot.
  b$held <- 0L
  b$script <- list()
  b$launched <- character()
  b$count <- NULL
  got <- scripted_call(b)
  expect_identical(b$launched, paste0(1:6, ".1"))
})

test_that("no condition of the package's reaches the user's handlers", {
  b <- scripted_backend(list(`2.1` = list(fail = "after")))
  seen <- character()
  got <- withCallingHandlers(scripted_call(b), condition = function(cnd) {
    seen <<- c(seen, class(cnd)[1L])
  })
  expect_identical(got$value, sequential$values)
  expect_identical(seen, character()) # with_warnings() took the one warning
})

test_that("a plan whose exchanges cannot be bounded says so once a session, as the wait begins", {
  old <- dravik:::native$bounds_noted
  on.exit(assign("bounds_noted", old, envir = dravik:::native), add = TRUE)
  assign("bounds_noted", NULL, envir = dravik:::native)
  b <- scripted_backend(bounded = FALSE)
  when <- integer()
  got <- withCallingHandlers(scripted_call(b), message = function(m) {
    when <<- c(when, length(b$launched))
    invokeRestart("muffleMessage")
  })
  expect_identical(got$value, sequential$values)
  expect_identical(when, 0L) # before the first launch, not at the call's end
  again <- withCallingHandlers(scripted_call(b), message = function(m) stop("said twice"))
  expect_identical(again$value, sequential$values)
})

test_that("without enough workers left, the call runs in this process", {
  b <- scripted_backend(list(`1.1` = list(delay = 1000)), workers = 2)
  expect_lost(scripted_call(b), "did not return its slice within 5 s")
  b$script <- list()
  b$launched <- character()
  b$count <- NULL
  got <- scripted_call(b)
  expect_identical(got$value, sequential$values)
  expect_identical(got$warnings, character())
  expect_identical(b$launched, paste0(1:6, ".1")) # the slot given up was collected
})

test_that("the schedule's decisions, one by one", {
  st <- dravik:::new_schedule(floor(seq(0, 1000, length.out = 5)), 2L)
  # Two slots: slices 1 and 2 go out, then none until a slot is free.
  expect_identical(dravik:::sched_next(st, 2), 1L)
  dravik:::sched_launched(st, 1L, "h1", 0, who = "a (PID 1)")
  expect_identical(dravik:::sched_next(st, 1), 2L)
  dravik:::sched_launched(st, 2L, "h2", 0)
  expect_false(dravik:::sched_wants(st))
  expect_identical(dravik:::sched_next(st, 0), 0L)
  expect_identical(st$here, integer()) # every slot is the call's: it waits for them
  # A lost slice goes out again first; a slice given up retires its slot.
  dravik:::sched_lost(st, 1L, "died")
  expect_identical(st$todo, c(1L, 3L, 4L))
  dravik:::sched_give_up(st, 2L, 5)
  expect_identical(st$todo, c(2L, 1L, 3L, 4L))
  expect_identical(st$capacity, 1L)
  expect_identical(st$lost, c("a (PID 1) died",
                              "a worker that had not reported its host did not return its slice within 5 s"))
  # The plan has no free slot, the call's one is free: this process takes
  # the next slice, once.
  expect_identical(dravik:::sched_next(st, 0), 0L)
  expect_identical(st$here, 2L)
  expect_identical(dravik:::sched_next(st, 0), 0L)
  expect_identical(st$here, 2L)
  # A failed launch: one slot fewer and the slice here; with no slot left,
  # every slice left is computed here.
  j <- dravik:::sched_next(st, 1)
  expect_identical(j, 1L)
  dravik:::sched_launch_failed(st, j, "no")
  expect_identical(st$capacity, 0L)
  expect_identical(dravik:::sched_next(st, 1), 0L)
  expect_identical(st$here, c(2L, 1L, 3L, 4L))
  expect_identical(st$todo, integer())
  # Cancelling interrupts a worker of this host, or one not known.
  st <- dravik:::new_schedule(c(0, 1, 2), 2L)
  dravik:::sched_launched(st, 1L, "h", 0, who = "far (PID 3)")
  dravik:::sched_launched(st, 2L, "h", 0, who = "here (PID 4)")
  expect_identical(c(dravik:::sched_cancel_interrupts(st, 1L, "here"),
                     dravik:::sched_cancel_interrupts(st, 2L, "here")), c(FALSE, TRUE))
  # The exchange limit: the option, or the automatic deadline of a slice.
  expect_identical(dravik:::exchange_limit(st, 7, FALSE), 7)
  expect_identical(dravik:::exchange_limit(st, NULL, FALSE), 60)
  expect_identical(dravik:::exchange_limit(NULL, NULL, TRUE), Inf)
})

toy_work <- function(x) {
  parts <- list()
  summarise <- function(args) {
    stopifnot(ncol(args$x) == args$last - args$first + 1)
    list(values = data.frame(column = args$first:args$last, mean = colMeans(args$x),
                             top = apply(args$x, 2L, max)))
  }
  list(
    n = ncol(x), size = 100L, unit_seconds = 1e-5, label = "toy",
    fun = summarise,
    args = function(first, last) list(x = x[, first:last, drop = FALSE], first = first,
                                      last = last),
    check = function(values, first, last) {
      is.data.frame(values) && identical(values$column, as.integer(first:last))
    },
    begin = function() NULL,
    store = function(first, last, res) parts[[sprintf("%012.0f", first)]] <<- res$values,
    cost = function() 1e-5,
    result = function() {
      rows <- do.call(rbind, unname(parts[order(names(parts))]))
      rownames(rows) <- NULL
      rows
    },
    sequential = function() summarise(list(x = x, first = 1, last = ncol(x)))$values
  )
}

test_that("the driver runs a work of any shape with the same guarantees", {
  x <- matrix(rnorm(5 * 2017), 5)
  expected <- toy_work(x)$sequential()
  toy_call <- function(b) {
    old <- options(dravik.slice_timeout = 5)
    on.exit(options(old))
    with_warnings(dravik:::run_parallel(toy_work(x), call = quote(g()), backend = b$backend))
  }
  cases <- list(
    `healthy` = list(script = list(), pattern = NULL),
    `a lost slice` = list(script = list(`2.1` = list(fail = "after")),
                          pattern = "node2 \\(PID 102\\) died or lost its connection"),
    `a slice past its deadline` = list(script = list(`3.1` = list(delay = 100)),
                                       pattern = "did not return its slice within 5 s"))
  for (case in names(cases)) {
    b <- scripted_backend(cases[[case]]$script)
    got <- toy_call(b)
    expect_identical(got$value, expected, label = case)
    if (is.null(cases[[case]]$pattern)) {
      expect_identical(got$warnings, character(), label = case)
    } else {
      expect_length(got$conditions, 1L)
      expect_s3_class(got$conditions[[1L]], "dravik_warning")
      expect_identical(conditionCall(got$conditions[[1L]]), quote(g()))
      expect_match(got$warnings, cases[[case]]$pattern, label = case)
    }
  }
  b <- scripted_backend(list(`2.1` = list(error = "boom")))
  expect_error(toy_call(b), "the worker node2 \\(PID 102\\): boom", class = "dravik_error")
  bad <- toy_work(x)
  bad$check <- function(values, first, last) FALSE
  expect_error(dravik:::run_parallel(bad, call = quote(g()), backend = scripted_backend()$backend),
               "came back malformed", class = "dravik_error")
})

test_that("this process takes its slices in pieces, each unit once", {
  st <- dravik:::new_schedule(c(0, 250, 500, 750), 2L)
  st$here <- c(2L, 3L)
  got <- list()
  while ((p <- dravik:::sched_piece(st, 100))[1L]) got[[length(got) + 1L]] <- p
  expect_identical(got, list(c(2, 251, 350), c(2, 351, 450), c(2, 451, 500),
                             c(3, 501, 600), c(3, 601, 700), c(3, 701, 750)))
  expect_identical(st$local, 2L)
  # While a slice is under way here, a plan with no free slot gives this
  # process no second one.
  st <- dravik:::new_schedule(c(0, 250, 500, 750, 1000), 2L)
  dravik:::sched_launched(st, dravik:::sched_next(st, 2), "h", 0)
  expect_identical(dravik:::sched_next(st, 0), 0L)
  expect_identical(dravik:::sched_piece(st, 100), c(2, 251, 350))
  expect_identical(dravik:::sched_next(st, 0), 0L)
  expect_identical(st$todo, 3:4)
})
