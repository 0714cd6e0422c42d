# The loop of a parallel call, driven through a scripted backend: no worker
# process, and a clock of the backend's own that only the script moves, so
# that every fault happens exactly where the script puts it.  The scripted
# slices are computed by slice_values(), the workers' own entry point, so
# the values must be the sequential ones bit for bit whatever the faults.
# The watchdog is scripted too: an exchange that "blocks" moves the clock to
# the watchdog's limit, leaves its marker and signals an interrupt, as the
# real one does with SIGINT.  The script can also send this process a real
# SIGINT (tools::pskill()), as the watchdog or the user would, at the
# moment it names: the interrupt is then delivered asynchronously, wherever
# R next looks for one, and the script waits until the call's protocol has
# looked at it (it asks the watchdog's marker of every interrupt), never on
# time.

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
#   launch = "error" | "block"       the launch fails, or hangs, or relays a
#     | "relay, block"               condition (of another future it collects
#                                    while it waits for a slot) and then hangs
#   poll = "block" | "interrupt"     a look hangs, or the user interrupts
#     | "interrupt twice"            (twice, during the same look)
#   fail = "before" | "after"        a FutureError instead of, or after, the values
#   value = "block"                  taking the values hangs
#   cancel = "block"                 cancelling hangs
#   late_signal = TRUE               the watchdog fires just as the exchange ends
#   signal = "during" | "at end"     the watchdog's SIGINT: during a look, as
#     | "later" | "close"            its exchange ends, at the next turn of the
#                                    loop (its marker older), as the call ends
#   ctrl_c = "during" | "merged"     the user's SIGINT during a look (a
#     | "group"                      Ctrl-C as a signal to this process alone),
#                                    merged with the watchdog's into one, or
#                                    sent to the process group (which the
#                                    watchdog's shell sees too)
#   relay = TRUE                     a look relays a condition from the worker
#   gone = TRUE                      (with nodes) the worker's host is gone after it:
#                                    launches to it hang
#   delay = seconds                  from launch to values (0.01)
#   worker = i                       the worker it runs on (the first free one)
#   error = message                  the computation fails on the worker
#   resent = TRUE                    the backend ran the future again without its inputs
#   version = v                      the worker runs dravik v
#   fork = "escape" | "error"        the launch forks this process, as
#     | "return"                     multicore does, and before any guard of
#                                    the fork a real SIGINT reaches the child
#                                    and unwinds it out of the launch, or an
#                                    error does (a time limit it inherited), or
#                                    something inside the launch takes the
#                                    SIGINT and the child returns from it (the
#                                    children's PIDs in b$clones, their births
#                                    in b$births)
# `stall` = c(at, seconds): the loop's at-th sleep lasts that much longer.
# With `nodes`, the backend names its workers as future's socket plans do
# (node(), nodes(), answers(), drain()); a launch goes, as future gives it,
# to the first worker that holds none of its futures, and hangs when that
# worker is one of `b$frozen` (stopped while it held nothing) until it is
# in `b$answering`.
# The same backend serves several calls in a row: its clock, its workers and
# the slices given up (registry) carry over.
scripted_backend <- function(script = list(), default = list(), workers = 2, stall = NULL,
                             nodes = FALSE) {
  b <- new.env()
  b$frozen <- integer()
  b$broken <- integer() # (with nodes) launches to these fail, as future gives up relaunching
  b$answering <- integer()
  b$drained <- integer()
  b$picked <- integer()
  b$script <- script
  b$default <- default
  b$stall <- stall
  b$clock <- 0
  b$sleeps <- 0L
  b$token <- 0L
  b$armed <- FALSE
  b$limit <- Inf
  b$fired <- 0L
  b$late <- FALSE
  b$raised <- FALSE
  b$interrupted <- 0L
  b$user <- FALSE
  b$looked <- 0L
  b$paused <- 0L
  b$hurried <- 0L
  b$at_end <- FALSE
  b$on_close <- FALSE
  b$busy <- logical(workers)
  b$launched <- character()
  b$cancelled <- character()
  b$watchdogs <- 0L
  b$closed <- 0L
  b$registry <- new.env()
  b$clones <- integer()
  b$births <- tempfile("dravik-births-")
  interrupt <- function() {
    withRestarts(signalCondition(structure(class = c("interrupt", "condition"),
                                           list(message = "", call = NULL))),
                 resume = function() NULL)
  }
  # A real SIGINT to this process, as the watchdog (`token` its marker) or the
  # user (`user`: the shell saw the Ctrl-C too) sends it; the wait ends when
  # the protocol has looked at it, or by the jump it makes.  Under the
  # caller's suspendInterrupts() (b$suspended) it stays pending, and nothing
  # is waited for.
  b$suspended <- FALSE
  deliver <- function(token = 0L, user = FALSE, wait = TRUE) {
    b$fired <- token
    b$user <- user
    seen <- b$looked
    tools::pskill(Sys.getpid(), tools::SIGINT)
    while (wait && !b$suspended && b$looked == seen) Sys.sleep(0.001)
  }
  b$deliver <- deliver
  block <- function(what) {
    if (!b$armed && is.null(b$grace)) stop("an exchange hung without the watchdog armed: ", what)
    b$clock <- b$clock + if (b$armed) b$limit else b$grace
    b$grace <- NULL
    b$fired <- b$token
    interrupt()
    stop("the watchdog's interrupt of ", what, " was resumed")
  }
  rule <- function(h) {
    if (!is.null(h$rule)) {
      return(h$rule) # set by a test on a future it holds
    }
    r <- b$script[[paste(h$slice, h$launch, sep = ".")]]
    if (is.null(r)) b$default else r
  }
  free <- function(h) b$busy[h$worker] <- FALSE
  b$backend <- list(
    plan = "scripted", batch = FALSE, workers = workers, registry = b$registry,
    slice_range = function(size) c(100, 400),
    launch = function(globals, label) {
      h <- new.env()
      h$slice <- globals$slice
      h$launch <- globals$launch
      r <- rule(h)
      b$launched <- c(b$launched, paste(h$slice, h$launch, sep = "."))
      b$quiet <- c(b$quiet, isTRUE(globals$quiet))
      if (identical(r$launch, "error")) stop(future_error("the plan cannot launch"))
      if (identical(r$launch, "block")) block("a launch")
      if (identical(r$launch, "relay, block")) {
        signalCondition(structure(class = c("relayed_log", "condition"),
                                  list(message = "from another future", call = NULL)))
        block("a launch after a relayed condition")
      }
      if (!is.null(r$fork)) fork_clone(b, r$fork)
      h$worker <- if (!is.null(r$worker)) r$worker else which(!b$busy)[1L]
      b$picked <- c(b$picked, h$worker)
      if (h$worker %in% b$frozen) block("a launch to a stopped worker")
      if (h$worker %in% b$broken) stop(future_error("cannot relaunch the worker"))
      b$busy[h$worker] <- TRUE
      who <- list(host = sprintf("node%d", h$worker), pid = 100L + h$worker)
      signalCondition(structure(
        class = c("dravik_slice_started", "immediateCondition", "condition"),
        c(list(message = "", call = NULL, slice = h$slice, launch = h$launch), who)))
      build <- globals$expected
      if (!is.null(r$version)) build$version <- r$version
      h$values <- if (isTRUE(r$resent)) {
        # The backend ran the future again, its inputs gone: what the
        # workers' task gives then.
        dravik:::worker_task()(globals$fun, NULL, globals$expected, h$slice, h$launch,
                               globals$quiet)
      } else {
        c(who, list(build = build, warnings = list()),
          if (is.null(r$error)) dravik:::run_slice(globals$fun, globals$args)
          else list(error = r$error))
      }
      h$ready <- b$clock + if (is.null(r$delay)) 0.01 else r$delay
      h
    },
    resolved = function(h, timeout) {
      h$looks <- if (is.null(h$looks)) 1L else h$looks + 1L
      r <- rule(h)
      if (identical(r$poll, "block")) block("a look")
      if (identical(r$poll, "interrupt")) {
        # The user's interrupt: the look goes on if it is resumed.
        h$rule <- list()
        b$interrupted <- b$interrupted + 1L
        interrupt()
      }
      if (identical(r$signal, "during")) {
        h$rule <- list()
        deliver(token = b$token)
        stop("the watchdog's signal during a look did not end it")
      }
      if (identical(r$signal, "at end")) {
        h$rule <- list()
        b$at_end <- TRUE # delivered as the exchange is disarmed
      }
      if (identical(r$signal, "later")) {
        h$rule <- list()
        b$late_token <- b$token
      }
      if (identical(r$signal, "close")) {
        h$rule <- list()
        b$on_close <- TRUE
      }
      if (!is.null(r$ctrl_c)) {
        how <- r$ctrl_c
        h$rule <- list()
        b$interrupted <- b$interrupted + 1L
        deliver(token = if (how == "merged") b$token else 0L, user = how %in% c("merged", "group"))
      }
      if (isTRUE(r$relay)) {
        h$rule <- list()
        # A condition the backend relays, as future does from inside
        # resolved(): the user's calling handlers run now.
        signalCondition(structure(class = c("relayed_log", "condition"),
                                  list(message = "from the worker", call = NULL)))
      }
      if (identical(r$poll, "interrupt twice")) {
        # The user insists: the second interrupt must not be resumed.
        h$rule <- list()
        b$interrupted <- b$interrupted + 2L
        interrupt()
        interrupt()
        stop("a second interrupt during a look was resumed")
      }
      if (b$clock < h$ready) {
        return(FALSE)
      }
      if (identical(r$fail, "before")) {
        free(h)
        stop(future_error("the worker died"))
      }
      TRUE
    },
    value = function(h) {
      r <- rule(h)
      if (identical(r$value, "block")) block("taking the values")
      free(h)
      if (identical(r$value, "null")) return(NULL) # future lost the evaluation
      if (isTRUE(r$gone)) b$frozen <- union(b$frozen, h$worker) # its relaunch hangs
      if (identical(r$fail, "after")) stop(future_error("the connection broke"))
      if (isTRUE(r$late_signal)) {
        b$fired <- b$token
        b$late <- TRUE
      }
      h$values
    },
    cancel = function(h, interrupt) {
      b$cancelled <- c(b$cancelled, paste(h$slice, h$launch, sep = "."))
      if (identical(rule(h)$cancel, "block")) block("a cancel")
      invisible()
    },
    # A late signal of the watchdog lands at the next turn of the loop,
    # before the user's interrupt that the call raises again.
    now = function() {
      if (!is.null(b$late_token)) {
        t <- b$late_token
        b$late_token <- NULL
        deliver(token = t)
      }
      if (b$late) {
        b$late <- FALSE
        interrupt()
      }
      if (b$raised) { # the user's interrupt, raised again
        b$raised <- FALSE
        signalCondition(structure(class = c("interrupt", "condition"),
                                  list(message = "", call = NULL)))
        stop("an interrupt raised again was not taken")
      }
      b$clock
    },
    sleep = function(seconds) {
      b$sleeps <- b$sleeps + 1L
      b$clock <- b$clock + seconds
      if (!is.null(b$stall) && b$sleeps == b$stall[1L]) b$clock <- b$clock + b$stall[2L]
    },
    watchdog = function() {
      b$watchdogs <- b$watchdogs + 1L
      list(arm = function(seconds) {
        b$token <- b$token + 1L
        b$armed <- TRUE
        b$limit <- seconds
        b$grace <- NULL
        b$token
      }, disarm = function() {
        if (b$at_end) {
          b$at_end <- FALSE
          deliver(token = b$token)
        }
        b$armed <- FALSE
        b$grace <- NULL
      }, pause = function(seconds = NULL) {
        # No signal for `seconds` (b$grace), then armed again (NULL: never).
        b$paused <- b$paused + 1L
        b$armed <- FALSE
        b$grace <- seconds
      }, hurry = function() b$hurried <- b$hurried + 1L,
      user = function() {
        u <- b$user
        b$user <- FALSE
        u
      },
      none = FALSE,
      marked = function() b$fired != 0L,
      fired = function() {
        b$looked <- b$looked + 1L
        t <- b$fired
        b$fired <- 0L
        t
      }, close = function() {
        b$closed <- b$closed + 1L
        if (b$on_close) {
          # Held while the shell ends (interrupts are suspended): it lands
          # once the close is over.
          b$on_close <- FALSE
          deliver(token = b$token, wait = FALSE)
        }
      }, remove = function() NULL)
    }
  )
  if (nodes) {
    b$backend$node <- function(h) as.integer(h$worker)
    b$backend$nodes <- function() {
      list(ids = seq_len(workers), who = sprintf("node%d (PID %d)", seq_len(workers),
                                                 100L + seq_len(workers)))
    }
    b$backend$answers <- function(i) i %in% b$answering
    b$backend$drain <- function(i) {
      b$drained <- c(b$drained, i)
      b$frozen <- setdiff(b$frozen, i)
      TRUE
    }
  }
  b
}

# The launch's fork (rule `fork`).  The child writes its birth and is
# interrupted at once, or fails; with "return" a handler inside the launch
# takes the interrupt, as a backend's own code might.  The parent goes on.
fork_clone <- function(b, how) {
  job <- utils::getFromNamespace("mcfork", "parallel")() # the fork alone, unguarded
  if (!inherits(job, "masterProcess")) {
    b$clones <- c(b$clones, job$pid)
    return(invisible())
  }
  dir.create(b$births, showWarnings = FALSE)
  writeLines("", file.path(b$births, Sys.getpid()))
  interrupted <- function() {
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Sys.sleep(60)
  }
  switch(how,
    escape = interrupted(),
    error = stop(gettext("reached elapsed time limit", domain = "R"), call. = FALSE),
    return = tryCatch(interrupted(), interrupt = function(cnd) NULL))
  invisible()
}

# Waits until the processes `pids` have ended (their /proc entries gone or
# zombies), for 60 s at most.
wait_ended <- function(pids) {
  alive <- function(pid) {
    stat <- suppressWarnings(tryCatch(readLines(sprintf("/proc/%d/stat", pid)),
                                      error = function(e) character()))
    length(stat) > 0L && !grepl("^[0-9]+ \\(.*\\) Z", stat[1L])
  }
  for (i in 1:1200) {
    if (!any(vapply(pids, alive, NA))) return(TRUE)
    Sys.sleep(0.05)
  }
  FALSE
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
  expect_identical(b$cancelled, character())
  expect_identical(c(b$watchdogs, b$closed), c(1L, 1L))
  expect_false(b$armed)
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
      fields = list(recomputed = 1L), cancelled = "1.1", stuck = 1L),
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
      fields = list(recomputed = 1L, local = 0L)),
    `a look the watchdog cuts off` = list(
      script = list(`2.1` = list(poll = "block")),
      pattern = "node2 \\(PID 102\\) did not answer within 5 s\\.",
      fields = list(recomputed = 1L), stuck = 1L),
    `taking values the watchdog cuts off` = list(
      script = list(`1.1` = list(value = "block")),
      pattern = "node1 \\(PID 101\\) did not answer within 5 s\\.",
      fields = list(recomputed = 1L), stuck = 1L),
    `a cancel the watchdog cuts off` = list(
      script = list(`1.1` = list(delay = 100, cancel = "block")),
      pattern = "node1 \\(PID 101\\) did not return its slice within 5 s\\.",
      fields = list(recomputed = 1L), cancelled = "1.1", stuck = 1L),
    # A plan whose workers are not known: after a launch hangs, the plan
    # gets launches only into the slots of the slices in flight, as they
    # come back, and this process computes slices beside them, slice 3
    # first: its second launch is never tried.
    `one launch the watchdog cuts off` = list(
      script = list(`3.1` = list(launch = "block"), `3.2` = list(launch = "block")),
      pattern = "a worker that had not reported its host did not answer a launch within 5 s\\. 1 of the 6 slices was computed again, and this process computed [1-4] itself;",
      fields = list(recomputed = 1L,
                    workers = "a worker that had not reported its host did not answer a launch within 5 s"),
      launched = c("1.1", "2.1", "3.1"))
  )
  for (case in names(cases)) {
    x <- cases[[case]]
    b <- scripted_backend(x$script)
    got <- scripted_call(b)
    w <- expect_lost(got, x$pattern, case)
    for (field in names(x$fields)) {
      expect_identical(w[[field]], x$fields[[field]], label = paste(case, field))
    }
    expect_identical(b$cancelled, if (is.null(x$cancelled)) character() else x$cancelled,
                     label = paste(case, "cancelled"))
    expect_length(b$registry$stuck, if (is.null(x$stuck)) 0L else x$stuck)
    if (!is.null(x$launched)) {
      expect_identical(b$launched[seq_along(x$launched)], x$launched, label = paste(case, "launched"))
      expect_false(any(grepl("[.][2-9]$", b$launched[-seq_along(x$launched)])),
                   label = paste(case, "no second launch"))
    }
    expect_false(b$armed, label = paste(case, "watchdog disarmed"))
    expect_identical(b$closed, 1L, label = paste(case, "watchdog closed"))
  }
})

test_that("after a slice with no value the plan's workers make no announcement, in this call and the next", {
  # future gives no value when the relay of a forked worker's announcement
  # fails (the session's temporary directory gone): the launches after it
  # ask the workers not to announce themselves.
  b <- scripted_backend(list(`2.1` = list(value = "null")))
  got <- scripted_call(b)
  expect_lost(got, "gave back no value")
  quiet <- setNames(b$quiet, b$launched)
  expect_false(quiet[["1.1"]])
  expect_false(quiet[["2.1"]])
  expect_true(quiet[["2.2"]]) # the slice again, and every launch after it
  expect_true(all(quiet[-seq_len(match("2.2", b$launched))]))
  b$script <- list()
  b$launched <- character()
  b$quiet <- logical()
  again <- scripted_call(b)
  expect_identical(again$warnings, character())
  expect_true(length(b$quiet) > 0L && all(b$quiet))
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
  # Every launch fails after its values, on whichever worker: each slice
  # uses up its launches and this process computes them all.
  b <- scripted_backend(default = list(fail = "after"))
  got <- scripted_call(b)
  w <- expect_lost(got, "^2 parallel workers were lost: node[12] \\(PID 10[12]\\) died")
  expect_setequal(w$workers, c("node1 (PID 101) died or lost its connection",
                               "node2 (PID 102) died or lost its connection"))
  expect_identical(c(w$recomputed, w$local), c(6L, 6L))
  expect_length(b$launched, 18L) # three launches of each slice
  expect_match(conditionMessage(w), "6 of the 6 slices were computed again, and this process computed 6 itself")
})

test_that("values that come late, but within the deadline, are waited for", {
  b <- scripted_backend(list(`1.1` = list(delay = 4.5), `5.1` = list(delay = 4.9)))
  got <- scripted_call(b)
  expect_identical(got$value, sequential$values)
  expect_identical(got$warnings, character())
  expect_identical(b$cancelled, character())
})

test_that("a stall of the calling loop gives up no healthy slice", {
  # The loop is held 60 s (its second sleep), four times the deadline, while
  # the slices in flight are healthy: they come back at their next look.
  b <- scripted_backend(list(`1.1` = list(delay = 0.3), `2.1` = list(delay = 0.3)),
                        stall = c(2, 60))
  got <- scripted_call(b, timeout = 15)
  expect_identical(got$value, sequential$values)
  expect_identical(got$warnings, character())
  expect_gt(b$clock, 60)
  # A slice out past its deadline only by the time of a stall is not due...
  st <- dravik:::new_schedule(c(0, 100, 200), 2L, hold = 1)
  dravik:::sched_launched(st, dravik:::sched_next(st), "h1", 0)
  for (t in seq(0, 4, by = 0.05)) dravik:::sched_look(st, t)
  dravik:::sched_look(st, 64) # held 60 s
  expect_equal(st$age[1L], 4)
  expect_length(dravik:::sched_due(st, 5, FALSE, NULL)$slots, 0L)
  # ...and one seen out past it is.
  for (t in seq(64.05, 65.1, by = 0.05)) dravik:::sched_look(st, t)
  expect_identical(dravik:::sched_due(st, 5, FALSE, NULL)$slots, 1L)
})

test_that("the user's interrupt passes through, and the call leaves nothing behind", {
  # The interrupt comes during a look at slice 2: the look ends first, then
  # the interrupt goes on.
  b <- scripted_backend(list(`2.1` = list(poll = "interrupt")))
  caught <- tryCatch(scripted_call(b), interrupt = function(cnd) "interrupted")
  expect_identical(caught, "interrupted")
  expect_identical(b$interrupted, 1L)
  expect_false(b$raised)
  expect_setequal(b$cancelled, c("1.1", "2.1")) # the slices in flight
  expect_identical(b$closed, 1L)
  expect_length(b$registry$stuck, 0L)
  # The next call runs on every worker, without a warning.
  b$script <- list()
  got <- scripted_call(b)
  expect_identical(got$value, sequential$values)
  expect_identical(got$warnings, character())
})

test_that("a second interrupt during one exchange passes through at once", {
  b <- scripted_backend(list(`2.1` = list(poll = "interrupt twice")))
  caught <- tryCatch(scripted_call(b), interrupt = function(cnd) "interrupted",
                     error = conditionMessage)
  expect_identical(caught, "interrupted")
  expect_identical(b$interrupted, 2L)
  expect_false(b$raised) # no third one left to raise
  expect_identical(b$closed, 1L)
  b$script <- list()
  got <- scripted_call(b)
  expect_identical(got$value, sequential$values)
})

test_that("a late signal of the watchdog, after its exchange, is taken in", {
  b <- scripted_backend(list(`2.1` = list(late_signal = TRUE)))
  got <- tryCatch(scripted_call(b), interrupt = function(cnd) "escaped")
  expect_identical(got$value, sequential$values)
  expect_identical(got$warnings, character())
})

test_that("a late signal of the watchdog does not take the place of the user's interrupt", {
  # The user interrupts a look at slice 2; the watchdog's signal for the
  # exchange after it (taking the values) lands late, while the user's
  # interrupt waits to be raised again.  The late one is taken in, the
  # user's ends the call.
  b <- scripted_backend(list(`2.1` = list(poll = "interrupt", late_signal = TRUE)))
  caught <- tryCatch(scripted_call(b), interrupt = function(cnd) "interrupted")
  expect_identical(caught, "interrupted")
  expect_identical(b$interrupted, 1L)
  expect_false(b$late)
  expect_false(b$raised)
  expect_identical(b$closed, 1L)
  b$script <- list()
  got <- scripted_call(b)
  expect_identical(got$value, sequential$values)
  expect_identical(got$warnings, character())
})

test_that("a forked child that an interrupt or an error unwinds out of a launch ends there", {
  # A multicore worker is a fork of this process made inside a launch; an
  # interrupt or an error that reaches it before the fork's guard is in
  # place (a Ctrl-C to the process group, a time limit inherited with the
  # fork) must not let it run the rest of the call, the caller's code, or
  # R's exit, which would remove the temporary directory it shares with
  # this process.
  skip_on_cran() # forks and signals this process
  skip_if_not(future::supportsMulticore(), "forked processes are not supported here")
  me <- Sys.getpid()
  after <- tempfile("dravik-after-")
  dir.create(after)
  on.exit(unlink(after, recursive = TRUE), add = TRUE)
  # What the caller does after the call, or when an interrupt reaches it:
  # a child that got this far leaves its PID and is ended here.
  caller <- function(b) {
    got <- tryCatch(scripted_call(b), interrupt = function(cnd) "interrupted",
                    error = conditionMessage)
    if (Sys.getpid() != me) {
      writeLines("", file.path(after, Sys.getpid()))
      tools::pskill(Sys.getpid(), tools::SIGKILL)
    }
    got
  }
  for (how in c("escape", "error", "return")) {
    b <- scripted_backend(list(`2.1` = list(fork = how)))
    on.exit(unlink(b$births, recursive = TRUE), add = TRUE)
    got <- caller(b)
    expect_identical(got$value, sequential$values, label = how)
    expect_identical(got$warnings, character(), label = how)
    expect_length(b$clones, 1L)
    expect_true(wait_ended(b$clones), label = how)
    expect_identical(list.files(b$births), as.character(b$clones), label = how)
    expect_identical(list.files(after), character(), label = how)
    expect_true(dir.exists(tempdir()), label = how)
  }
})

test_that("a look at the plan that fails gives its fallback, but the user's time limit goes on", {
  # The backend's looks at future's structures and connections give a
  # fallback when they fail; the limit of setTimeLimit() reached inside one
  # of them is the user's, and must end the call: R spends the limit when
  # it is reached, so a look that took it for its own failure let the call
  # run on to its end.
  expect_identical(dravik:::or_else(stop("no such node"), NA), NA)
  expect_identical(dravik:::or_else(warning("connection closed"), 0, warnings = TRUE), 0)
  expect_warning(expect_identical(dravik:::or_else({
    warning("a warning")
    1
  }, 0), 1), "a warning")
  err <- tryCatch({
    setTimeLimit(elapsed = 0.2, transient = TRUE)
    dravik:::or_else({
      for (i in 1:600) Sys.sleep(0.05) # the limit is reached in here
      "ran on"
    }, "taken for a failed look")
  }, error = identity)
  setTimeLimit()
  expect_s3_class(err, "error")
  expect_identical(conditionMessage(err), gettext("reached elapsed time limit", domain = "R"))
})

test_that("the calls after a timed-out call count each worker once and recover", {
  # Three workers; slice 1 stops on node1 and is given up.  The next calls
  # leave that worker out while its slice is held, without a warning, and
  # use it again once it is back.
  b <- scripted_backend(list(`1.1` = list(delay = 1000)), workers = 3)
  first <- scripted_call(b)
  w <- expect_lost(first, "^A parallel worker was lost: node1 \\(PID 101\\) did not return")
  expect_length(w$workers, 1L)
  expect_length(b$registry$stuck, 1L)
  b$script <- list()
  for (i in 1:3) {
    b$launched <- character()
    got <- scripted_call(b)
    expect_identical(got$value, sequential$values)
    expect_identical(got$warnings, character(), label = paste("call", i))
    expect_length(b$registry$stuck, 1L)
  }
  b$clock <- b$clock + 1000 # the held slice comes back
  got <- scripted_call(b)
  expect_identical(got$value, sequential$values)
  expect_identical(got$warnings, character())
  expect_length(b$registry$stuck, 0L)
  # An exchange cut off by the watchdog leaves its worker out, silent: it is
  # not looked at again.
  b$script <- list(`1.1` = list(value = "block"))
  got <- scripted_call(b)
  expect_lost(got, "did not answer within 5 s")
  expect_length(b$registry$stuck, 1L)
  expect_true(b$registry$stuck[[1L]]$silent)
  b$script <- list()
  got <- scripted_call(b)
  expect_length(b$registry$stuck, 1L)
  expect_identical(got$value, sequential$values)
  expect_identical(got$warnings, character())
})

test_that("a worker stopped while it held nothing costs one limit, and is remembered", {
  # Four workers; the second stops while it holds nothing, so that the
  # plan gives it every launch while it is the first free worker, and each
  # such launch hangs.  The first call pays one launch limit, for the one
  # launch that goes to it; the calls after it none, until it answers.
  # Whichever worker stopped, the values are the sequential ones.
  for (frozen in c(1L, 2L, 4L)) {
    label <- paste("worker", frozen, "stopped")
    b <- scripted_backend(workers = 4, nodes = TRUE)
    b$frozen <- frozen
    clock <- b$clock
    got <- scripted_call(b)
    w <- expect_lost(got, sprintf("^A parallel worker was lost: node%d \\(PID 10%d\\) did not answer a launch within 5 s\\.", frozen, frozen), label)
    expect_lte(b$clock - clock, 5 + 1, label = label) # one limit, and the slices' own time
    expect_identical(sum(b$picked == frozen), 1L, label = label) # one launch went to it
    expect_identical(b$registry$silent[[1L]]$node, frozen, label = label)
    # Every healthy worker before the stopped one, and this process, shared
    # the slices.
    expect_true(all(seq_len(frozen - 1L) %in% b$picked), label = label)
    # The next two calls give it no launch, and warn of nothing.
    for (i in 1:2) {
      b$picked <- integer()
      clock <- b$clock
      got <- scripted_call(b)
      expect_identical(got$value, sequential$values, label = label)
      expect_identical(got$warnings, character(), label = label)
      expect_false(frozen %in% b$picked, label = label)
      expect_lt(b$clock - clock, 5, label = label)
      expect_true(all(seq_len(frozen - 1L) %in% b$picked), label = label)
    }
    # It resumes: future's answer to the cut-off check waits on its socket.
    # The next call reads it, and the worker has slices again.
    b$answering <- frozen
    b$picked <- integer()
    got <- scripted_call(b)
    expect_identical(got$value, sequential$values, label = label)
    expect_identical(got$warnings, character(), label = label)
    expect_identical(b$drained, frozen, label = label)
    expect_length(b$registry$silent, 0L)
    expect_true(frozen %in% b$picked, label = label)
    expect_false(b$armed, label = label)
  }
})

test_that("a lost host whose worker the plan relaunches is counted once, and costs one limit", {
  # Slice 2's worker dies with its host; the plan gives the next launch to
  # that worker, to start it again, and the launch hangs.  No launch goes
  # to it after that one, and the warning names one lost worker, as it
  # announced itself.
  b <- scripted_backend(list(`2.1` = list(fail = "after", gone = TRUE)), workers = 3,
                        nodes = TRUE)
  clock <- b$clock
  got <- scripted_call(b)
  w <- expect_lost(got, "^A parallel worker was lost: node2 \\(PID 102\\) died or lost its connection\\.")
  expect_length(w$workers, 1L)
  expect_identical(sum(b$picked == 2L), 2L) # its slice, and the one launch that hung
  expect_lte(b$clock - clock, 5 + 1)
})

test_that("a worker the plan cannot relaunch gets one launch a call", {
  # future gave up starting it again; a later call may manage.
  b <- scripted_backend(workers = 3, nodes = TRUE)
  b$broken <- 2L
  for (i in 1:2) {
    b$picked <- integer()
    got <- scripted_call(b)
    w <- expect_lost(got, "^The plan could not launch a slice\\. This process computed")
    expect_length(w$launch_errors, 1L)
    expect_identical(sum(b$picked == 2L), 1L)
  }
  expect_length(b$registry$silent, 0L)
  b$broken <- integer()
  b$picked <- integer()
  got <- scripted_call(b)
  expect_identical(got$value, sequential$values)
  expect_identical(got$warnings, character())
  expect_true(2L %in% b$picked)
})

test_that("a launch is judged against the launches that went through", {
  st <- dravik:::new_schedule(c(0, 100, 200), 2L)
  expect_identical(dravik:::launch_limit(st, NULL, FALSE), 60)
  dravik:::sched_launched(st, dravik:::sched_next(st), "h1", 0, seconds = 0.25)
  dravik:::sched_launched(st, dravik:::sched_next(st), "h2", 0, seconds = 0.5)
  st$slowest <- 30 # a slice's time does not lengthen a launch's limit
  expect_identical(dravik:::launch_limit(st, NULL, FALSE), 65)
  expect_identical(dravik:::launch_limit(st, 7, FALSE), 7) # the option
  expect_identical(dravik:::launch_limit(NULL, NULL, TRUE), Inf) # a batch job's queue
  # With workers on other hosts the launch keeps its backstop of the limit
  # (at most half) for future's new start of a worker: the whole launch,
  # that wait included, keeps to the limit.
  expect_identical(dravik:::socket_bound(65, dravik:::launch_backstop(TRUE)), 45)
  expect_identical(dravik:::socket_bound(20, dravik:::launch_backstop(TRUE)), 10)
  expect_identical(dravik:::launch_backstop(FALSE), Inf)
})

test_that("a worker's error, or another dravik, ends the call and leaves nothing behind", {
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
    expect_true(length(b$cancelled) >= 1L) # the slices still in flight
    expect_identical(b$closed, 1L)
    expect_false(b$armed)
  }
})

test_that("a held future whose look hangs is left out, silent, in later calls", {
  b <- scripted_backend(list(`1.1` = list(delay = 1000)), workers = 3)
  expect_lost(scripted_call(b), "did not return its slice within 5 s")
  b$script <- list()
  held <- b$registry$stuck[[1L]]$future
  held$rule <- list(poll = "block")
  looks <- held$looks
  for (i in 1:2) {
    got <- scripted_call(b)
    expect_identical(got$value, sequential$values)
    expect_identical(got$warnings, character())
    expect_length(b$registry$stuck, 1L)
    expect_true(b$registry$stuck[[1L]]$silent)
  }
  expect_identical(held$looks, looks + 1L) # looked at once, and no more
})

test_that("a slice given up under an earlier plan is looked at until it is back, and then collected", {
  # Under multicore a future nobody collects leaves its process among
  # parallel's children once it ends, and future counts that process as a
  # busy core of every later multicore plan.
  b <- scripted_backend(list(`1.1` = list(delay = 1000)), workers = 3)
  expect_lost(scripted_call(b), "did not return its slice within 5 s")
  b$script <- list()
  held <- b$registry$stuck[[1L]]$future
  b$backend$plan <- "another plan"
  b$launched <- character()
  got <- scripted_call(b) # the held slice still runs
  expect_identical(got$value, sequential$values)
  expect_identical(got$warnings, character())
  expect_length(b$registry$stuck, 1L)
  expect_true(b$busy[held$worker])
  expect_setequal(sub("[.].*", "", b$launched), as.character(1:6))
  b$clock <- b$clock + 2000 # it is back
  got <- scripted_call(b)
  expect_identical(got$value, sequential$values)
  expect_length(b$registry$stuck, 0L)
  expect_false(b$busy[held$worker]) # its values taken: collected
})

test_that("without enough workers left, the call runs in this process", {
  b <- scripted_backend(list(`1.1` = list(delay = 1000)), workers = 2)
  expect_lost(scripted_call(b), "did not return its slice within 5 s")
  b$script <- list()
  b$launched <- character()
  got <- scripted_call(b)
  expect_identical(got$value, sequential$values)
  expect_identical(got$warnings, character())
  expect_identical(b$launched, character())
})

test_that("the schedule's decisions, one by one", {
  st <- dravik:::new_schedule(floor(seq(0, 1000, length.out = 5)), 2L)
  # Two slots: slices 1 and 2 go out, then none until a slot is free.
  expect_identical(dravik:::sched_next(st), 1L)
  dravik:::sched_launched(st, 1L, "h1", 0)
  expect_identical(dravik:::sched_next(st), 2L)
  dravik:::sched_launched(st, 2L, "h2", 0)
  expect_identical(dravik:::sched_next(st), 0L)
  # A lost slice goes out again first; a slice given up retires its slot.
  st$seen[["1.1"]] <- list(host = "a", pid = 1L)
  dravik:::sched_lost(st, 1L, "died")
  expect_identical(st$todo, c(1L, 3L, 4L))
  dravik:::sched_give_up(st, 2L, "stopped")
  expect_identical(st$todo, c(2L, 1L, 3L, 4L))
  expect_identical(st$capacity, 1L)
  expect_identical(st$lost, c("a (PID 1) died", "a worker that had not reported its host stopped"))
  # A failed launch: one slot fewer and the slice here; with no slot left,
  # every slice left is computed here.
  j <- dravik:::sched_next(st)
  dravik:::sched_launch_failed(st, j, "no")
  expect_identical(st$capacity, 0L)
  expect_identical(dravik:::sched_next(st), 0L)
  expect_identical(st$here, c(2L, 1L, 3L, 4L))
  expect_identical(st$todo, integer())
  expect_identical(c(dravik:::sched_local(st), dravik:::sched_local(st)), c(2L, 1L))
  expect_identical(st$local, 2L)
  # The exchange limit: the option, or the automatic deadline of a slice.
  expect_identical(dravik:::exchange_limit(st, 7, FALSE), 7)
  expect_identical(dravik:::exchange_limit(st, NULL, FALSE), 60)
  expect_identical(dravik:::exchange_limit(NULL, NULL, TRUE), Inf)
})

test_that("after a stall, one function decides what happens", {
  # A schedule of four slices on two slots, slice 1 out on slot 1 (its
  # worker announced) and slice 2 on slot 2 (not announced).
  fresh <- function() {
    st <- dravik:::new_schedule(floor(seq(0, 1000, length.out = 5)), 2L)
    for (h in c("h1", "h2")) dravik:::sched_launched(st, dravik:::sched_next(st), h, 0)
    st$seen[["1.1"]] <- list(host = "a", pid = 1L)
    st
  }
  cases <- list(
    list(event = "exchange", s = 1L, hold = "h1", silent = TRUE, capacity = 1L,
         todo = c(1L, 3L, 4L), lost = "a (PID 1) did not answer within 5 s"),
    list(event = "deadline", s = 1L, hold = "h1", silent = FALSE, capacity = 1L,
         todo = c(1L, 3L, 4L), lost = "a (PID 1) did not return its slice within 5 s"),
    list(event = "deadline", s = 2L, cut = TRUE, hold = "h2", silent = TRUE, capacity = 1L,
         todo = c(2L, 3L, 4L),
         lost = "a worker that had not reported its host did not return its slice within 5 s"),
    list(event = "launch", j = 3L, hold = NULL, silent = FALSE, capacity = 1L, s = NULL,
         todo = c(3L, 3L, 4L),
         lost = "a worker that had not reported its host did not answer a launch within 5 s")
  )
  for (x in cases) {
    st <- fresh()
    label <- paste(x$event, x$s, x$j)
    act <- dravik:::sched_stall(st, x$event, s = if (is.null(x$s)) 0L else x$s,
                                j = if (is.null(x$j)) 0L else x$j, limit = 5,
                                cut = isTRUE(x$cut))
    expect_identical(act$hold, x$hold, label = label)
    expect_identical(act$silent, x$silent, label = label)
    expect_identical(st$capacity, x$capacity, label = label)
    expect_identical(st$todo, x$todo, label = label)
    expect_identical(st$lost, x$lost, label = label)
    if (!is.null(x$s)) expect_identical(st$slice[x$s], 0L, label = label) # the slot freed
  }
  # After a blocked launch on a plan whose workers are not known, the plan
  # has no slot free but those of the slices in flight (here slot 1's; slot
  # 2's was freed): the call keeps that one, and this process computes
  # slices, one at a time, beside it.  Launches get the probe's limit until
  # one goes through.
  st <- fresh()
  dravik:::sched_release(st, 2L)
  dravik:::sched_stall(st, "launch", j = 3L, limit = 5)
  expect_true(st$saturated)
  expect_identical(st$capacity, 1L)
  expect_identical(dravik:::launch_limit(st, NULL, FALSE), dravik:::launch_probe)
  expect_identical(dravik:::launch_limit(st, 1, FALSE), 1)
  expect_identical(dravik:::sched_next(st), 0L)
  expect_identical(st$here, 3L)
  expect_identical(dravik:::sched_local(st), 3L)
  expect_identical(dravik:::sched_next(st), 0L)
  expect_identical(st$here, 3L) # the second 3 of todo: the slice relaunched first
  # Slot 1's slice comes back: its slot takes the next slice at once.
  dravik:::sched_back(st, 1L, 1)
  j <- dravik:::sched_next(st)
  expect_true(j > 0L)
  dravik:::sched_launched(st, j, "h", 1)
  expect_false(st$probe)
  expect_identical(dravik:::sched_next(st), 0L) # one slot, taken
  # A plan of known workers, whose socket launches carry a slice's inputs,
  # keeps its launch limits.
  st <- fresh()
  st$nodes <- 1:2
  dravik:::sched_release(st, 2L)
  dravik:::sched_stall(st, "launch", j = 3L, limit = 5)
  expect_false(st$probe)
  expect_identical(dravik:::launch_limit(st, NULL, FALSE), 60)
  # With nothing in flight when the launch blocked, no slot is left: this
  # process computes every slice.
  st <- fresh()
  for (s in 1:2) dravik:::sched_release(st, s)
  dravik:::sched_stall(st, "launch", j = 3L, limit = 5)
  expect_identical(st$capacity, 0L)
  expect_identical(dravik:::sched_next(st), 0L)
  expect_identical(st$todo, integer())
  # Where the plan's workers are known, only the launches it would give the
  # worker that did not answer are held back.  Four workers, the third
  # blocked a launch while the first two held slices 1 and 2: slice 3 stays
  # for later, and this process takes slice 3 while nodes 1 and 2 work.
  st <- dravik:::new_schedule(floor(seq(0, 1000, length.out = 7)), 4L)
  st$nodes <- 1:4
  for (node in 1:2) dravik:::sched_launched(st, dravik:::sched_next(st), "h", 0, node = node)
  expect_identical(dravik:::sched_pick(st), 3L)
  j <- dravik:::sched_next(st)
  dravik:::sched_stall(st, "launch", j = j, limit = 5, node = 3L, who = "h3 (PID 3)")
  expect_identical(st$lost, "h3 (PID 3) did not answer a launch within 5 s")
  expect_false(st$saturated)
  expect_identical(st$avoid, 3L)
  expect_true(dravik:::sched_gated(st))
  expect_identical(dravik:::sched_next(st), 0L)
  expect_identical(dravik:::sched_local(st), 3L)
  # Node 2 brings its slice back: the plan's next launch goes to it.
  dravik:::sched_back(st, 2L, 1)
  expect_identical(dravik:::sched_pick(st), 2L)
  expect_false(dravik:::sched_gated(st))
  expect_identical(dravik:::sched_next(st), 4L)
  dravik:::sched_launched(st, 4L, "h", 1, node = 2L)
  # Held futures of earlier calls count as busy workers.
  st$held_nodes <- 1L
  dravik:::sched_back(st, 1L, 2)
  expect_identical(dravik:::sched_pick(st), 3L)
  expect_true(dravik:::sched_gated(st))
  # The cancel past a deadline interrupts a worker of this host, or one
  # that never said where it runs, and no other.
  st <- fresh()
  expect_true(dravik:::sched_cancel_interrupts(st, 1L, "a"))
  expect_false(dravik:::sched_cancel_interrupts(st, 1L, "b"))
  expect_true(dravik:::sched_cancel_interrupts(st, 2L, "b"))
})

# A work of another shape than the elementwise one, as the mixture regions
# use it: the columns (observations) of an S x N matrix cut into slices,
# each slice giving a data frame of one row per column, the result the
# rows in column order.  Each slice's function checks that it was given its
# own columns only.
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

test_that("a plan whose slots are all held costs one launch limit, and later calls find out within the probe", {
  # A plan whose workers are not known (multicore, say) whose every slot the
  # user's own futures hold: each launch waits for a slot.  The first call
  # pays one launch limit and computes its slices itself; the plan is
  # remembered, and the next call's launch is given up within the probe.
  b <- scripted_backend(default = list(launch = "block"))
  cost <- function(call) {
    start <- b$clock
    got <- call()
    got$seconds <- b$clock - start
    got
  }
  first <- cost(function() scripted_call(b, timeout = NULL))
  expect_lost(first, "did not answer a launch within 60 s\\. 1 of the 6 slices was computed again, and this process computed 6 itself")
  expect_identical(first$seconds, 60)
  second <- cost(function() scripted_call(b, timeout = NULL))
  expect_lost(second, "did not answer a launch within 2 s")
  expect_identical(second$seconds, 2)
  expect_identical(b$launched, c("1.1", "1.1"))
  # The slots are free again: the first launch goes through, and the plan
  # is forgotten.
  b$default <- list()
  third <- scripted_call(b, timeout = NULL)
  expect_identical(third$value, sequential$values)
  expect_identical(third$warnings, character())
  expect_length(b$registry$saturated, 0L)
  expect_identical(sum(grepl("[.]1$", b$launched)), 2L + 6L)
  # One slot held: the call keeps its other worker busy, launching into
  # that worker's slot each time its slice comes back, while this process
  # computes slices beside it; no slice waits for the held slot again.
  b <- scripted_backend(list(`2.1` = list(launch = "block")), default = list(delay = 0.2))
  got <- scripted_call(b, timeout = NULL)
  w <- expect_lost(got, "did not answer a launch within 60 s\\. 1 of the 6 slices was computed again, and this process computed [1-4] itself")
  expect_true(w$local < 5L)
  expect_true(length(b$launched) >= 3L)
  expect_identical(b$launched[1:2], c("1.1", "2.1"))
  expect_false(any(grepl("[.]2$", b$launched)))
})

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
                                       pattern = "did not return its slice within 5 s"),
    `a launch cut off` = list(script = list(`1.1` = list(launch = "block")),
                              pattern = "did not answer a launch within 5 s"),
    `a look cut off` = list(script = list(`4.1` = list(poll = "block")),
                            pattern = "did not answer within 5 s"))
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
    expect_false(b$armed, label = case)
    expect_identical(b$closed, 1L, label = case)
  }
  # A worker's error, and values of the wrong shape, end the call.
  b <- scripted_backend(list(`2.1` = list(error = "boom")))
  expect_error(toy_call(b), "the worker node2 \\(PID 102\\): boom", class = "dravik_error")
  bad <- toy_work(x)
  bad$check <- function(values, first, last) FALSE
  expect_error(dravik:::run_parallel(bad, call = quote(g()), backend = scripted_backend()$backend),
               "came back malformed", class = "dravik_error")
})

# The moments at which a real signal reaches a scripted call, and what the
# call must give: `outcome`, the values with no warning, the values with
# the warning that a worker did not answer, or the user's interrupt; and
# `suspended`, under the caller's suspendInterrupts(), the values with no
# warning or the user's interrupt held for the caller (NULL: the case
# cannot happen there, since no signal cuts a look while interrupts are
# suspended).
signal_cases <- list(
  `the watchdog's, during a look` = list(rule = list(signal = "during"),
                                           outcome = "did not answer", suspended = NULL),
  `the watchdog's, as its exchange ends` = list(rule = list(signal = "at end"),
                                                  outcome = "values", suspended = "values"),
  `the watchdog's, after its exchange` = list(rule = list(signal = "later"),
                                                outcome = "values", suspended = "values"),
  `the watchdog's, during the call's clean-up` = list(rule = list(signal = "close"),
                                                        outcome = "values", suspended = "values"),
  `the user's, during a look` = list(rule = list(ctrl_c = "during"),
                                       outcome = "interrupted", suspended = "held"),
  `the user's, merged with the watchdog's` = list(rule = list(ctrl_c = "merged"),
                                                   outcome = "interrupted", suspended = "held"),
  `the user's, to the process group` = list(rule = list(ctrl_c = "group"),
                                              outcome = "interrupted", suspended = "held"))

test_that("interrupts delivered as signals, at every moment of an exchange, end where they should", {
  skip_on_os("windows") # SIGINT to this process
  # An interrupt that escapes the call, or reaches the user's handler of
  # interrupts when it is not the user's, fails the case.
  for (case in names(signal_cases)) {
    x <- signal_cases[[case]]
    b <- scripted_backend(list(`2.1` = x$rule))
    got <- tryCatch(scripted_call(b), interrupt = function(cnd) "interrupted")
    # Anything still pending lands here, outside the call.
    after <- tryCatch({
      for (i in 1:20) Sys.sleep(0.001)
      "nothing"
    }, interrupt = function(cnd) "an interrupt after the call")
    expect_identical(after, "nothing", label = case)
    if (x$outcome == "interrupted") {
      expect_identical(got, "interrupted", label = case)
    } else {
      expect_true(is.list(got), label = case)
      expect_identical(got$value, sequential$values, label = case)
      if (x$outcome == "values") {
        expect_identical(got$warnings, character(), label = case)
      } else {
        expect_match(got$warnings, x$outcome, label = case)
      }
    }
    expect_false(b$armed, label = case)
    expect_identical(b$closed, 1L, label = case)
    # The next call on the same backend gives the values, without a warning.
    b$script <- list()
    again <- scripted_call(b)
    expect_identical(again$value, sequential$values, label = case)
    expect_identical(again$warnings, character(), label = case)
  }
})

test_that("under the caller's suspendInterrupts(), the watchdog's signals stay in the call, and the user's is held for the caller", {
  skip_on_os("windows")
  # A signal stays pending under the suspension until R next waits with a
  # timeout (R_SelectEx() allows interrupts for the wait): here the
  # exchanges end on their own.  The watchdog's must never land in the
  # caller's code; the user's must, where it would without dravik: at the
  # caller's next wait.
  for (case in names(signal_cases)) {
    x <- signal_cases[[case]]
    if (is.null(x$suspended)) next
    b <- scripted_backend(list(`2.1` = x$rule))
    b$suspended <- TRUE
    inside <- "nothing"
    got <- tryCatch({
      v <- suspendInterrupts({
        v <- scripted_call(b)
        inside <- tryCatch({
          for (i in 1:20) Sys.sleep(0.001)
          "nothing"
        }, interrupt = function(cnd) "an interrupt inside the suspension")
        v
      })
      # What is still pending lands here, as the suspension ends.
      for (i in 1:20) Sys.sleep(0.001)
      v
    }, interrupt = function(cnd) "interrupted after the suspension")
    expect_true(is.list(got), label = case)
    if (x$suspended == "held") {
      expect_identical(inside, "an interrupt inside the suspension", label = case)
    } else {
      expect_identical(inside, "nothing", label = case)
      expect_identical(got$value, sequential$values, label = case)
      expect_identical(got$warnings, character(), label = case)
    }
    expect_false(b$armed, label = case)
    expect_identical(b$closed, 1L, label = case)
  }
})

test_that("the user's handler of a relayed condition runs with no signal of the watchdog to come", {
  skip_on_os("windows")
  # A look relays a condition from the worker; the user's handler of it,
  # outside the call's guard, is where a signal of the watchdog armed for
  # the look would land.  The stand-in watchdog fires at once if it is still
  # armed when the handler runs.
  b <- scripted_backend(list(`2.1` = list(relay = TRUE)))
  in_handler <- character()
  got <- tryCatch(withCallingHandlers(scripted_call(b), relayed_log = function(cnd) {
    in_handler <<- c(in_handler, if (b$armed) "armed" else "disarmed")
    if (b$armed) b$deliver(token = b$token)
  }), interrupt = function(cnd) "the watchdog's interrupt reached the user")
  expect_identical(in_handler, "disarmed")
  expect_true(b$paused >= 1L) # launches relay the workers' announcements too
  expect_true(is.list(got))
  expect_identical(got$value, sequential$values)
  expect_identical(got$warnings, character())
})

test_that("a launch that waits on after a relayed condition is still cut off, after the user's handlers have had their time", {
  skip_on_os("windows")
  # A launch under multicore waits for a free slot, and relays the
  # conditions of the futures it collects meanwhile (a user's progress
  # updates, say): the watchdog pauses for the user's handlers, then
  # watches the launch again, and the launch is given up.  (0.4.0 left the
  # launch unwatched after the relay: the call waited as long as the slot
  # stayed held.)
  b <- scripted_backend(list(`2.1` = list(launch = "relay, block")))
  in_handler <- character()
  start <- b$clock
  got <- withCallingHandlers(scripted_call(b, timeout = 5), relayed_log = function(cnd) {
    in_handler <<- c(in_handler, if (b$armed) "armed" else "paused")
  })
  expect_identical(in_handler, "paused")
  expect_lost(got, "did not answer a launch within 5 s")
  expect_true(b$clock - start >= 60 && b$clock - start < 70) # the handlers' minute
  expect_false(b$armed)
})

test_that("the user's interrupt during an exchange is held a second at most, and raised as a condition", {
  skip_on_os("windows")
  b <- scripted_backend(list(`2.1` = list(ctrl_c = "during")))
  seen <- character()
  got <- tryCatch(withCallingHandlers(scripted_call(b), interrupt = function(cnd) {
    seen <<- c(seen, class(cnd)[1L])
  }), interrupt = function(cnd) "interrupted")
  expect_identical(got, "interrupted")
  expect_identical(b$hurried, 1L) # the watchdog told to cut the exchange in a second
  # The user's handlers see it once: the signal is taken in during the
  # exchange, and only the condition raised again goes on.
  expect_identical(seen, "interrupt")
  expect_setequal(b$cancelled, c("1.1", "2.1"))
})

test_that("without a watchdog, a call with a slice timeout says so once a session", {
  old <- dravik:::native$warned_no_watchdog
  on.exit(assign("warned_no_watchdog", old, envir = dravik:::native), add = TRUE)
  assign("warned_no_watchdog", NULL, envir = dravik:::native)
  b <- scripted_backend()
  b$backend$watchdog <- function() dravik:::no_watchdog
  first <- scripted_call(b)
  expect_identical(first$value, sequential$values)
  expect_length(first$conditions, 1L)
  expect_s3_class(first$conditions[[1L]], "dravik_warning")
  expect_match(first$warnings, "cannot bound the exchanges with the workers of this plan")
  second <- scripted_call(b)
  expect_identical(second$value, sequential$values)
  expect_identical(second$warnings, character())
  # Without the option, the automatic deadline says nothing.
  assign("warned_no_watchdog", NULL, envir = dravik:::native)
  third <- scripted_call(b, timeout = NULL)
  expect_identical(third$warnings, character())
})

test_that("while the plan would hand a launch to a silent worker, the workers it reaches are never left idle", {
  # Four workers, the second stopped while it held nothing.  future gives a
  # launch to the first worker that holds none of its futures, so that
  # while the second stays silent the plan reaches the first worker alone
  # (the third and fourth come after the silent one, and no launch reaches
  # them: a launch would go to the silent worker first).  This process
  # computes slices itself meanwhile, in pieces of the plan's smallest
  # slice, and looks at the workers before each piece: the first worker,
  # whenever it is done, gets the next slice before this process computes
  # on.  Time passes on the backend's clock while this process computes
  # (0.01 s a unit, a piece of 100 units a second), and a worker's slice
  # takes 1.5 s.  The calls after it, the worker still silent, give it no
  # launch, and so wait for nothing.
  b <- scripted_backend(workers = 4, nodes = TRUE, default = list(delay = 1.5))
  b$frozen <- 2L
  handles <- list()
  remote <- FALSE
  idle_at_piece <- 0L
  pieces <- 0L
  launch <- b$backend$launch
  b$backend$launch <- function(globals, label) {
    remote <<- TRUE
    on.exit(remote <<- FALSE)
    h <- launch(globals, label)
    handles[[length(handles) + 1L]] <<- h
    h
  }
  value <- b$backend$value
  b$backend$value <- function(h) {
    h$collected <- TRUE
    value(h)
  }
  clocked_work <- function() {
    work <- with(args, dravik:::elementwise_work(coverage, meanlog, sdlog, 1e-10, FALSE, n,
                                                 100L, FALSE))
    work$fun <- function(a) {
      if (!remote) {
        # A piece here: no worker the plan reaches holds values it is done with.
        pieces <<- pieces + 1L
        done <- vapply(handles, function(h) !isTRUE(h$collected) && h$ready <= b$clock, NA)
        idle_at_piece <<- idle_at_piece + sum(done)
        b$clock <- b$clock + 0.01 * a$n
      }
      dravik:::slice_values(a)
    }
    work
  }
  call <- function() {
    old <- options(dravik.slice_timeout = 5)
    on.exit(options(old))
    with_warnings(dravik:::run_parallel(clocked_work(), call = quote(f()),
                                        backend = b$backend)$values)
  }
  got <- call()
  expect_lost(got, "^A parallel worker was lost: node2 \\(PID 102\\) did not answer a launch within 5 s\\.")
  expect_identical(sum(b$picked == 2L), 1L)
  expect_gt(pieces, 1L) # this process computed beside the first worker
  expect_gt(sum(b$picked == 1L), 2L) # which got slices while it did
  expect_identical(idle_at_piece, 0L)
  for (i in 1:2) {
    b$picked <- integer()
    got <- call()
    expect_identical(got$value, sequential$values)
    expect_identical(got$warnings, character())
    expect_false(2L %in% b$picked) # no launch waits for it
    expect_gt(sum(b$picked == 1L), 1L)
    expect_identical(idle_at_piece, 0L)
  }
})

test_that("this process takes its slices in pieces, each unit once", {
  st <- dravik:::new_schedule(c(0, 250, 500, 750), 2L)
  st$here <- c(2L, 3L)
  got <- list()
  while ((p <- dravik:::sched_piece(st, 100))[1L]) got[[length(got) + 1L]] <- p
  expect_identical(got, list(c(2, 251, 350), c(2, 351, 450), c(2, 451, 500),
                             c(3, 501, 600), c(3, 601, 700), c(3, 701, 750)))
  expect_identical(st$local, 2L) # two slices computed here
  # While a slice is under way here, a saturated schedule (one slot left,
  # busy) gives this process no second one.
  st <- dravik:::new_schedule(c(0, 250, 500, 750, 1000), 2L)
  dravik:::sched_launched(st, dravik:::sched_next(st), "h", 0)
  st$saturated <- TRUE
  st$capacity <- 1L
  expect_identical(dravik:::sched_next(st), 0L)
  expect_identical(dravik:::sched_piece(st, 100), c(2, 251, 350))
  expect_identical(dravik:::sched_next(st), 0L)
  expect_identical(st$todo, 3:4)
})
