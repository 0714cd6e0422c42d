# The driver of a parallel call: the loop that launches the slices of a
# work (parallel-work.R) on the user's future plan, looks at them, collects
# their values and does what the schedule (parallel-schedule.R) decides,
# reaching the workers only through a backend (parallel-backend.R) and
# every exchange under the call's interrupt protocol
# (parallel-interrupts.R).  Each step is a function of the call's state,
# `ctx`, an environment made by new_call(); the steps change it, and
# nothing else does.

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
#
# The units are cut into equal slices, a whole number of slices per worker
# (one, or more when a slice would exceed the upper bound), and at most one
# future per worker is in flight.  Each future gets as globals only the
# arguments of its slice (the work's args()) and the function it runs; the
# values it returns are written into the result as they arrive, in
# whatever order the slices finish.
#
# Every slice is a pure function of its arguments, so it can be computed
# again anywhere with the same bits.  A slice whose future fails with one
# of future's own errors (class FutureError: the worker died or was
# killed, its connection broke, its batch job was cancelled) is launched
# again, up to max_launches times in all, and a slice that has not come
# back by its deadline (slice_deadline(), by the time the loop saw it out:
# sched_look()) is cancelled and launched again in the same way, its worker
# being given nothing more in this call.  A slice the plan cannot take (its
# launch fails, or its launches are used up) is computed in this process by
# the very function the workers run (run_slice()).  The call then ends with
# one warning of class "dravik_warning" naming the lost workers, as they
# announced themselves when they started their slices.
#
# The plan, not this loop, picks the worker of a launch (future: the first
# free one).  Under a plan of socket workers the launch's bound
# (launch_limit()) is the sockets' timeout: future's check of a worker that
# does not answer ends there, and future starts a new worker in its place
# (with workers on other hosts, the sockets' timeout is shorter by
# launch_backstop(), and the watchdog cuts off a launch that outlasts the
# whole bound: future's wait for a worker it starts again over ssh).
# A launch that the watchdog cuts off instead (at launch_limit()) marks
# the worker the plan picked as silent, remembered with the plan in the
# backend's registry: no launch goes out while the plan would give it that
# worker, this process computes slices meanwhile, and later calls do the
# same until the worker answers again (silent_workers()).  A launch that
# fails does the same for the rest of the call.
#
# Each exchange with a worker (a launch, a look, the values, a cancel) runs
# under the call's watchdog, armed for the exchange limit
# (parallel-interrupts.R): the watchdog interrupts an exchange that
# outlasts it, and the worker is lost, as above, its future left alone
# (future would wait on it again).
#
# Everything else ends the call.  An error on a worker (dravik missing
# there, or an error of its computation) and a worker running another
# build of dravik (worker_task() checks before it computes anything, and
# its values are never written) end it with a dravik_error that says so.
# The wait on the workers catches nothing but future's own errors and the
# watchdog's interrupts, so the user's conditions (an interrupt, the limit
# of setTimeLimit(), an error of a handler) end the call as they would end
# a sequential one; the futures still running are then cancelled (where
# the backend can interrupt its workers; elsewhere they run to the end of
# their slice and their values are discarded).
run_parallel <- function(work, progress = FALSE, call = NULL, backend = future_backend()) {
  ctx <- new_call(work, progress, call, backend)
  on.exit(end_call(ctx))
  # A worker held by a slice that an earlier call gave up would make a
  # launch wait for it.
  held <- interrupts_guard(ctx$interrupts, stuck_workers(ctx))
  # And so would one that stopped answering a launch, in this call or an
  # earlier one, while it stays silent.
  silent <- interrupts_guard(ctx$interrupts, silent_workers(ctx))
  workers <- usable_workers(backend$workers - held - length(silent), work$n, ctx$range[1L])
  if (workers < 2L) {
    ctx$finished <- TRUE
    return(work$sequential())
  }
  start_call(ctx, workers)
  if (progress) {
    # In this frame, which the bar lasts as long as.
    cli::cli_progress_bar(work$label, total = work$n, clear = TRUE, .envir = ctx$frame)
  }
  interrupts_guard(ctx$interrupts, drive(ctx))
  ctx$finished <- TRUE
  w <- sched_warning(ctx$st, call)
  if (!is.null(w)) warning(w)
  work$result()
}

# The state of a call: the work, the backend, the interrupt protocol with
# its watchdog, the option's timeout, and (from start_call()) the schedule.
new_call <- function(work, progress, call, backend) {
  ctx <- new.env(parent = emptyenv())
  ctx$work <- work
  ctx$progress <- progress
  ctx$call <- call
  ctx$backend <- backend
  ctx$frame <- parent.frame() # run_parallel()'s, which the progress bar lives in
  ctx$timeout <- slice_timeout(call)
  ctx$batch <- backend$batch
  ctx$interrupts <- new_interrupts(backend$watchdog, backend$connections, backend$locate,
                                   backend$abandon, deadline = isTRUE(ctx$timeout < Inf))
  ctx$closing <- FALSE
  ctx$range <- backend$slice_range(work$size)
  ctx$nodes <- if (!is.null(backend$nodes)) backend$nodes()
  ctx$backstop <- launch_backstop(!is.null(backend$remote) && backend$remote())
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
  ctx$st <- new_schedule(slice_bounds(n, k), workers)
  if (!is.null(ctx$nodes) && !is.null(ctx$backend$node)) {
    ctx$st$nodes <- ctx$nodes$ids
    ctx$st$held_nodes <- vapply(held_here(ctx$backend),
                                function(x) ctx$backend$node(x$future), integer(1))
    ctx$st$avoid <- silent_workers(ctx, look = FALSE)
  }
  ctx$st$probe <- plan_in(ctx$backend, "saturated")
  ctx$me <- build_identity(topenv())
  ctx$task <- worker_task()
  ctx$pause <- poll_pause(ctx$work$unit_seconds * n / k)
}

# The one clean-up of a call, however it ends: the slices still in flight
# are cancelled unless the call finished (an error, an interrupt), and then
# the interrupts are closed, even when a second interrupt of the user ends
# the cancels.  After a lost worker, the session's temporary directory is
# made again if it is gone: a forked worker that dies of a fatal signal
# removes it (R's handler of SIGSEGV, SIGBUS and SIGILL cleans up the
# directory it inherited, which is this process's), and the session would
# be left unable to write a temporary file.
end_call <- function(ctx) {
  interrupts_forked(ctx$interrupts)
  tryCatch(if (!ctx$finished) {
    ctx$closing <- TRUE
    try(interrupts_guard(ctx$interrupts, cancel_all(ctx)), silent = TRUE)
  }, finally = {
    interrupts_close(ctx$interrupts)
    if (length(ctx$st$lost)) tempdir(check = TRUE)
  })
}

# Every slice in flight is cancelled.
cancel_all <- function(ctx) {
  for (h in ctx$st$handle) if (!is.null(h)) exchange(ctx, ctx$backend$cancel(h, TRUE))
}

# The call ends with a dravik_error, the slices in flight cancelled first.
fail_call <- function(ctx, message) {
  ctx$finished <- TRUE
  ctx$closing <- TRUE
  try(interrupts_guard(ctx$interrupts, cancel_all(ctx)), silent = TRUE)
  stop_dravik(message, ctx$call)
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
      # A look at the workers that waits for none of them (one that is done
      # gets the next slice), then one piece of a slice in this process.
      if (any(st$slice > 0L)) turn(ctx, wait = 0)
      store_piece(ctx, p[2L], p[3L], run_slice(work$fun, work$args(p[2L], p[3L])))
      next
    }
    if (any(st$slice > 0L)) turn(ctx)
  }
}

# The arguments of slice j for its launch: the work's args() of its units,
# which also gives those of each piece this process computes (drive()).
slice_args <- function(ctx, j) {
  ctx$work$args(ctx$st$bounds[j] + 1, ctx$st$bounds[j + 1L])
}

# Free slots, up to the capacity, take the next slices.
fill <- function(ctx) {
  st <- ctx$st
  backend <- ctx$backend
  while ((j <- sched_next(st)) > 0L) {
    globals <- list(task = ctx$task, fun = ctx$work$fun, args = slice_args(ctx, j),
                    expected = ctx$me, slice = j, launch = st$launches[j],
                    quiet = plan_in(backend, "quiet"))
    pick <- sched_pick(st) # the worker the plan will give it, when known
    limit <- launch_limit(st, ctx$timeout, ctx$batch)
    start <- backend$now()
    h <- exchange(ctx, backend$launch(globals, sprintf("%s-%d-of-%d", slice_label, j, st$k)),
                  limit = limit, backstop = ctx$backstop)
    globals <- NULL
    if (inherits(h, "dravik_blocked")) {
      who <- if (!is.na(pick)) ctx$nodes$who[pick]
      stalled(ctx, "launch", j = j, limit = limit, node = pick,
              who = if (!is.null(who) && !is.na(who)) who)
      if (!is.na(pick)) remember_silent(ctx, pick)
      if (st$probe) plan_mark(backend, "saturated")
    } else if (inherits(h, "FutureError")) {
      # (Not remembered for later calls: future failed to start that worker
      # again, which a later launch may do.)
      sched_launch_failed(st, j, conditionMessage(h), node = pick)
    } else {
      now <- backend$now()
      sched_launched(st, j, h, now, node = if (!is.null(backend$node)) backend$node(h)
                     else NA_integer_, seconds = now - start)
      plan_mark(backend, "saturated", FALSE)
    }
    h <- NULL
    # The slice's inputs, copied out of the call's for the launch, are
    # garbage once it is out (the backend has sent them, or forked): their
    # collection, paced like that of the values, keeps the inputs of every
    # slice in flight from piling up in this process.
    ctx$pending <- collect_garbage(ctx$pending + st$bounds[j + 1L] - st$bounds[j])
  }
}

# The plan's workers that did not answer a launch, remembered (in the
# backend's registry, with the plan) from call to call: a launch on the
# plan would go to such a worker again whenever it is the first free one,
# and wait for it.  With `look`, each is looked at first, without waiting:
# one with a message waiting has come back (the message is future's answer
# to the check of the launch that was cut off, which is read, so that the
# worker's connection is in step again) and is forgotten.  The others stay
# silent until they answer, or until the plan changes.
silent_workers <- function(ctx, look = TRUE) {
  backend <- ctx$backend
  reg <- backend$registry
  keep <- list()
  for (x in reg$silent) {
    if (!identical(x$plan, backend$plan)) next
    if (look && !is.null(backend$answers) && isTRUE(backend$answers(x$node))) {
      r <- exchange(ctx, backend$drain(x$node))
      if (isTRUE(r)) next
    }
    keep <- c(keep, list(x))
  }
  reg$silent <- keep
  unique(vapply(keep, function(x) x$node, integer(1)))
}

# Sets of plans kept in the backend's registry from call to call, by name:
# whether the backend's plan is in `set`, and putting it in (or taking it
# out).  "quiet": plans whose workers make no announcement of their slices
# (see settle()).  "saturated": plans whose workers are not known and that
# took no launch (sched_launch_blocked()), until they take one, so that the
# next call's launches find out within launch_probe s instead of a whole
# launch limit.
plan_in <- function(backend, set) {
  any(vapply(backend$registry[[set]], identical, NA, backend$plan))
}

plan_mark <- function(backend, set, yes = TRUE) {
  reg <- backend$registry
  if (yes && !plan_in(backend, set)) {
    reg[[set]] <- c(reg[[set]], list(backend$plan))
  } else if (!yes && length(reg[[set]])) {
    reg[[set]] <- Filter(function(p) !identical(p, backend$plan), reg[[set]])
  }
}

remember_silent <- function(ctx, node) {
  reg <- ctx$backend$registry
  reg$silent <- c(reg$silent, list(list(plan = ctx$backend$plan, node = as.integer(node))))
}

# A stall, as sched_stall() decides it; a future it holds is kept among the
# slices given up (backend$registry$stuck) until it comes back.
stalled <- function(ctx, event, s = 0L, j = 0L, cut = FALSE,
                    limit = exchange_limit(ctx$st, ctx$timeout, ctx$batch),
                    node = NA_integer_, who = NULL) {
  act <- sched_stall(ctx$st, event, s = s, j = j, limit = limit, cut = cut, node = node,
                     who = who)
  if (!is.null(act$hold)) {
    reg <- ctx$backend$registry
    reg$stuck <- c(reg$stuck, list(list(future = act$hold, plan = ctx$backend$plan,
                                        silent = act$silent)))
  }
  invisible()
}

# A look at slot s, waiting up to `wait` seconds: TRUE (done), FALSE, a
# FutureError or `blocked`.
poll <- function(ctx, s, wait) {
  exchange(ctx, isTRUE(ctx$backend$resolved(ctx$st$handle[[s]], wait)), wait)
}

# One turn over the slices in flight: a wait on the oldest (poll_pause()),
# a look at each of the others, their values taken, stored, and the slices
# past their deadline given up.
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
  # A slot found done is collected, and its worker given the next slice,
  # before the next slot is looked at: under a cluster plan resolved()
  # itself takes the values and runs future's clean-up calls on the worker,
  # some tenths of a second for a slice of millions of elements, and a
  # worker whose values were taken would sit idle through the looks at all
  # the others.  The values are written once the pass is over, but for
  # those of one slice at most: when many workers finish together, the
  # values of all of them waiting in this process would add up to as much
  # as the result, where writing a slice's values takes some milliseconds.
  arrived <- list()
  for (s in c(oldest, busy[busy != oldest])) {
    res <- if (s == oldest) first else poll(ctx, s, 0)
    if (isFALSE(res)) next
    if (isTRUE(res)) res <- exchange(ctx, backend$value(st$handle[[s]]))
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

# Slice j's values are in the result, and no reference to them is left:
# they and the slice's inputs are garbage.  Collecting the young
# generation, paced as in sequential_values(), keeps the peak near the
# result and the slices in flight.
collected <- function(ctx, j) {
  ctx$pending <- collect_garbage(ctx$pending + ctx$st$bounds[j + 1L] - ctx$st$bounds[j])
}

# What came of taking slot s's values (`res`): the slice, whose values are
# then stored, or 0 when the slot stalled or lost its worker.
settle <- function(ctx, s, res) {
  if (inherits(res, "dravik_blocked")) {
    stalled(ctx, "exchange", s = s)
    return(0L)
  }
  if (inherits(res, "FutureError")) {
    sched_lost(ctx$st, s, "died or lost its connection")
    return(0L)
  }
  if (is.null(res)) {
    # No value at all, where the worker's task always gives a list: future
    # lost the evaluation without saying so.  Under multicore it does so
    # once the session's temporary directory is gone, which a forked worker
    # that crashed removes: future writes a forked worker's conditions to a
    # file there, and the failed write of its announcement ends its
    # evaluation with no value and no error.  The slice is computed again,
    # as for a lost worker, and the workers of this plan make no
    # announcement from now on, in this call and the later ones (a lost
    # worker is then named as one that had not reported itself).
    sched_lost(ctx$st, s, "gave back no value")
    plan_mark(ctx$backend, "quiet")
    return(0L)
  }
  if (is.list(res) && isTRUE(res$resent)) {
    # The backend ran the future again on its own, after its inputs had
    # left it (see future_backend()'s launch): the slice goes out again
    # from here, as for a lost worker.
    sched_lost(ctx$st, s, "was sent the slice again by the backend, without its inputs")
    return(0L)
  }
  sched_back(ctx$st, s, ctx$backend$now())
}

# Slices past their deadline are cancelled and given up, and their workers
# with them.
past_deadline <- function(ctx) {
  st <- ctx$st
  due <- sched_due(st, ctx$timeout, ctx$batch, ctx$work$cost)
  for (i in seq_along(due$slots)) {
    s <- due$slots[i]
    r <- exchange(ctx, ctx$backend$cancel(st$handle[[s]], interrupt = sched_cancel_interrupts(
      st, s, Sys.info()[["nodename"]])))
    stalled(ctx, "deadline", s = s, limit = due$limits[i], cut = inherits(r, "dravik_blocked"))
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
              function(message) fail_call(ctx, message))
  store_units(ctx, first, last, res)
}
