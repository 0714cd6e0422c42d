# The driver of a parallel call: the loop that launches the slices of a
# work (parallel-work.R) on the user's future plan, looks at them, collects
# their values and does what the schedule (parallel-schedule.R) decides,
# through a backend (parallel-backend.R), every exchange within its bound
# (parallel-interrupts.R).  Each step is a function of the call's state,
# `ctx` (new_call()); the steps change it, and nothing else does.

# Values of the n elements as list(values, nan_made), computed on the
# workers and equal bit for bit to sequential_values() (whose arguments
# these are; like it, this gives the result its attributes, in the frame
# that made it): the elementwise work of lnormHdiWidth() and lnormHdi().
parallel_values <- function(coverage, meanlog, sdlog, tol, ends, n, size, progress,
                            attrs = NULL, call = NULL, log_scale = FALSE,
                            backend = future_backend()) {
  run_parallel(elementwise_work(coverage, meanlog, sdlog, tol, ends, n, size, progress,
                                attrs, log_scale), progress, call, backend)
}

# The value of a work (its result()), computed on the workers of the plan.
# The units are cut into equal slices, a whole number per worker, at most
# one future per worker in flight, each carrying only its slice's
# arguments; values are stored as they arrive.  A slice is a pure function
# of its arguments, so it can be computed again anywhere with the same bits:
# one whose future fails with a FutureError (the worker died, its connection
# broke or timed out) goes out again, up to max_launches in all (on a plan
# of hosts, here: sched_lost()), and one past its deadline (slice_deadline())
# is collected and goes out again, its worker given nothing more.  A slice
# the plan cannot take, or while it has no free slot (the user's futures
# hold them), is computed here (run_slice()): no launch waits for a slot.
# One dravik_warning names the lost workers; a worker's error, or another
# build of dravik on it, is a dravik_error.  Only future's own errors are
# caught: the user's interrupt or time limit ends the call as it ends a
# sequential one, and the slices in flight are collected as given up.
run_parallel <- function(work, progress = FALSE, call = NULL, backend = future_backend()) {
  ctx <- new_call(work, progress, call, backend)
  on.exit(end_call(ctx))
  # The plan's free slots (the earlier calls collected their own futures):
  # a plan whose slots the user's futures all hold computes here at once;
  # one with a free slot takes slices there, and this process the others.
  free <- if (isTRUE(backend$hosts) && backend$forsaken()) 0 else exchange(ctx, backend$free())
  workers <- usable_workers(backend$workers, work$n, ctx$range[1L])
  if (workers < 2L || !isTRUE(free >= 1)) {
    ctx$finished <- TRUE
    return(work$sequential())
  }
  start_call(ctx, workers)
  if (progress) {
    # In this frame, which the bar lasts as long as.
    cli::cli_progress_bar(work$label, total = work$n, clear = TRUE, .envir = ctx$frame)
  }
  drive(ctx)
  ctx$finished <- TRUE
  if (!ctx$st$relaunch && length(c(ctx$st$lost, ctx$st$launch_errors))) backend$forsake()
  w <- sched_warning(ctx$st, call)
  if (!is.null(w)) warning(w)
  work$result()
}

# The state of a call: the work, the backend, the option's timeout, and
# (from start_call()) the schedule.
new_call <- function(work, progress, call, backend) {
  ctx <- new.env(parent = emptyenv())
  ctx$work <- work
  ctx$progress <- progress
  ctx$call <- call
  ctx$backend <- backend
  ctx$frame <- parent.frame() # run_parallel()'s, which the progress bar lives in
  ctx$timeout <- slice_timeout(call)
  ctx$batch <- backend$batch
  ctx$pid <- Sys.getpid() # a forked worker inherits the frames, not the call
  ctx$closing <- FALSE
  ctx$cut <- list()
  ctx$range <- backend$slice_range(work$size)
  ctx$st <- NULL
  ctx$finished <- FALSE
  ctx$pending <- 0 # units stored since the last collection of garbage
  ctx
}

# The schedule of the call's slices on `workers` workers, and what every
# launch carries.
start_call <- function(ctx, workers) {
  n <- ctx$work$n
  k <- slice_count(n, workers, ctx$range[2L])
  ctx$st <- new_schedule(slice_bounds(n, k), workers, relaunch = !isTRUE(ctx$backend$hosts))
  ctx$me <- build_identity(topenv())
  ctx$task <- worker_task()
  ctx$pause <- poll_pause(ctx$work$unit_seconds * n / k)
}

# The one clean-up of a call, however it ends: the connections the user's
# interrupt cut are closed, the slices in flight collected as given up, each
# within collect_limit (a second interrupt ends one collection only), and
# after a lost worker the session's temporary directory made again if a
# forked worker's fatal signal removed it (R's handler cleans up its copy).
end_call <- function(ctx) {
  forked_guard(ctx)
  close_cut(ctx)
  if (!ctx$finished) {
    ctx$closing <- TRUE
    for (s in which(ctx$st$slice > 0L)) {
      tryCatch(collect(ctx, s), error = function(e) NULL, interrupt = function(cnd) NULL)
    }
  }
  if (length(ctx$st$lost)) tempdir(check = TRUE)
}

# The future of slot s is given up: collected.
collect <- function(ctx, s) {
  interrupt <- sched_cancel_interrupts(ctx$st, s, Sys.info()[["nodename"]])
  exchange(ctx, ctx$backend$collect(ctx$st$handle[[s]], interrupt), limit = collect_limit)
}

# The loop: slices out, one piece of a slice here when the schedule says
# so (after a look at the workers that waits for none), else a turn over
# the slices in flight, until every unit is stored.
drive <- function(ctx) {
  st <- ctx$st
  work <- ctx$work
  while (st$done < work$n) {
    fill(ctx)
    work$begin() # the result, made while the first slices are computed
    p <- sched_piece(st, ctx$range[1L])
    if (p[1L]) {
      if (any(st$slice > 0L)) turn(ctx, wait = 0)
      store_piece(ctx, p[2L], p[3L], run_slice(work$fun, work$args(p[2L], p[3L])))
      next
    }
    if (any(st$slice > 0L)) turn(ctx)
  }
}

# Free slots, up to the capacity and the plan's free slots, take the next
# slices.
fill <- function(ctx) {
  st <- ctx$st
  backend <- ctx$backend
  while (sched_wants(st)) {
    free <- exchange(ctx, backend$free())
    j <- sched_next(st, if (is.numeric(free)) free else 0)
    if (!j) break
    globals <- list(task = ctx$task, fun = ctx$work$fun, expected = ctx$me,
                    args = ctx$work$args(st$bounds[j] + 1, st$bounds[j + 1L]))
    launch <- function() {
      h <- exchange(ctx, backend$launch(globals, sprintf("%s-%d-of-%d", slice_label, j, st$k)))
      if (inherits(h, "FutureError")) {
        sched_launch_failed(st, j, conditionMessage(h))
      } else {
        sched_launched(st, j, h, backend$now(), who = or_else(backend$who(h), NA_character_))
      }
    }
    # A launch that never waits (into a free slot of a plan without sockets)
    # is made whole: an interrupt between the worker's start and its handle
    # being kept would leave a worker that this call cannot collect, holding
    # a slot of the user's plan.  The interrupt lands as the launch ends.
    if (isTRUE(backend$whole_launch)) suspendInterrupts(launch()) else launch()
    globals <- NULL
    # The slice's inputs are garbage once it is out: collected, paced like
    # the values, so that those of the slices in flight do not pile up.
    ctx$pending <- collect_garbage(ctx$pending + st$bounds[j + 1L] - st$bounds[j])
  }
  if (st$capacity < 1L) sched_next(st) # no slot left: every slice left is computed here
}

# A look at slot s, waiting up to `wait` seconds: TRUE (done), FALSE or a
# FutureError.
poll <- function(ctx, s, wait) {
  exchange(ctx, isTRUE(ctx$backend$resolved(ctx$st$handle[[s]], wait)),
           exchange_limit(ctx$st, ctx$timeout, ctx$batch) + wait)
}

# One turn over the slices in flight: a wait on the oldest (poll_pause()),
# a look at each of the others, their values taken, stored, and the slices
# past their deadline given up.  A slot found done gets the next slice
# before the next slot is looked at (under a cluster plan taking the values
# runs future's clean-up on the worker, some tenths of a second), and the
# values are written once the pass is over, but for one slice at most, so
# that the values waiting in this process never add up to the result.
turn <- function(ctx, wait = NULL) {
  if (is.null(wait)) wait <- ctx$pause
  st <- ctx$st
  backend <- ctx$backend
  busy <- which(st$slice > 0L)
  oldest <- busy[which.min(st$since[busy])]
  start <- backend$now()
  first <- poll(ctx, oldest, wait)
  if (isFALSE(first) && wait > 0) {
    # Backends whose resolved() does not wait: an interrupt lands here.
    left <- wait - (backend$now() - start)
    if (left > 0.001) backend$sleep(left)
  }
  arrived <- list()
  for (s in c(oldest, busy[busy != oldest])) {
    res <- if (s == oldest) first else poll(ctx, s, 0)
    if (isFALSE(res)) next
    if (isTRUE(res)) {
      res <- exchange(ctx, backend$value(st$handle[[s]]))
      or_else(backend$learn(st$handle[[s]], res), NULL)
    }
    j <- settle(ctx, s, res)
    fill(ctx)
    if (j) {
      if (length(arrived)) {
        done <- arrived$j
        store_slice(ctx, done, arrived$res)
        arrived <- list()
        collected(ctx, done)
      }
      arrived <- list(j = j, res = res)
    }
    res <- NULL
  }
  res <- first <- NULL
  sched_look(st, backend$now())
  if (length(arrived)) {
    j <- arrived$j
    store_slice(ctx, j, arrived$res)
    arrived <- NULL
    collected(ctx, j)
  }
  past_deadline(ctx)
}

# Slice j's values are in the result: they and its inputs are garbage,
# collected paced as in sequential_values().
collected <- function(ctx, j) {
  ctx$pending <- collect_garbage(ctx$pending + ctx$st$bounds[j + 1L] - ctx$st$bounds[j])
}

# What came of taking slot s's values (`res`): the slice, whose values are
# then stored, or 0 when the slot lost its worker.
settle <- function(ctx, s, res) {
  if (inherits(res, "FutureError")) {
    sched_lost(ctx$st, s, "died or lost its connection")
    return(0L)
  }
  if (is.null(res)) {
    # future lost the evaluation without saying so (under multicore, once
    # a crashed forked worker removed the session's temporary directory).
    sched_lost(ctx$st, s, "gave back no value")
    return(0L)
  }
  if (is.list(res) && isTRUE(res$resent)) { # (see future_backend()'s launch)
    sched_lost(ctx$st, s, "was sent the slice again by the backend, without its inputs")
    return(0L)
  }
  sched_back(ctx$st, s, ctx$backend$now())
}

# Slices past their deadline are collected and given up, and their workers
# with them.
past_deadline <- function(ctx) {
  st <- ctx$st
  due <- sched_due(st, ctx$timeout, ctx$batch, ctx$work$cost)
  for (i in seq_along(due$slots)) {
    s <- due$slots[i]
    collect(ctx, s)
    sched_give_up(st, s, due$limits[i])
  }
}

# Values of units first..last into the result: their warnings given, the
# count and the progress bar moved on.
store_units <- function(ctx, first, last, res) {
  ctx$work$store(first, last, res)
  for (w in res$warnings) warning(w)
  sched_stored(ctx$st, first, last)
  if (ctx$progress) cli::cli_progress_update(set = ctx$st$done, .envir = ctx$frame)
}

# A piece computed in this process (res as the work's function gives it).
store_piece <- function(ctx, first, last, res) {
  store_units(ctx, first, last, res)
  ctx$pending <- collect_garbage(ctx$pending + last - first + 1)
}

# Slice j from a worker (res, as worker_task() returns it), checked first.
store_slice <- function(ctx, j, res) {
  st <- ctx$st
  first <- st$bounds[j] + 1
  last <- st$bounds[j + 1L]
  check_slice(res, ctx$me, j, st$k, function(values) ctx$work$check(values, first, last),
              function(message) stop_dravik(message, ctx$call))
  store_units(ctx, first, last, res)
}
