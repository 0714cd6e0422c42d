# Long calls spread over the workers of the user's future plan.  Every
# element is independent of the others, so the elements are cut into a few
# large slices, one future per slice, each worker running the very chunk loop
# of the sequential path (sequential_values()) on its slice alone.  Only the
# slice travels to a worker, and only its values come back; the main process
# keeps the inputs, the one result and the slices in flight, never a copy of
# the inputs per worker.  dravik only uses the plan the user has set: it never
# sets one, nor any of future's options.  A slice lost with its worker, or
# not back by its deadline, is computed again, and each worker checks that it
# runs this build of dravik before it computes anything (worker_task()).
#
# The code is in three layers.  The schedule (new_schedule() and the sched_*
# functions) makes every decision of a call (which slice goes out next, when
# one is given up, what is computed again and where, what the one warning
# says) as plain functions of an explicit state, without I/O.  The driver,
# parallel_values(), runs the loop, and reaches the workers only through a
# backend (future_backend(): launch a slice, look at it with a timeout, take
# its values, cancel it) and a watchdog (watchdog(): one process per call
# that interrupts an exchange with a worker outlasting its deadline).  The
# tests drive the same loop through a scripted backend and a fake clock.

# element costs about 1.5 microseconds of work.  A multisession future costs
# some 15-50 ms (the socket, both ways), a multicore one some 70 ms (the
# fork, and future's own work in the child), so a slice of at least 2^16
# elements (0.1 s of work) is worth a worker; at most eight chunks (2^21
# elements, 16 MB a vector, 3 s of work, at the default chunk size) keep the
# slices in flight small and the progress bar moving.  A cluster of hosts
# pays more per future (the network, and the gc() that future runs on the
# worker before each one unless the plan says gc = FALSE), and gets slices
# of one to sixteen chunks; a batch scheduler (future.batchtools) spends
# seconds on every job, and gets slices of 2^22 elements (6 s of work) at
# the least.  The bounds follow the chunk size, the user's handle on
# memory, so that small chunks give small slices.
slice_range <- function(size) {
  plan <- future::plan("next")
  size <- as.double(size)
  if (inherits(plan, "batchtools")) {
    c(4194304, max(4194304, 16 * size))
  } else if (inherits(plan, "cluster") && !inherits(plan, "multisession")) {
    c(size, 16 * size)
  } else {
    c(min(size, 65536), 8 * size)
  }
}

# The number of workers for a call of n elements (n > size): 1 unless the
# future package is in use with a plan of more than one worker and the call
# is long enough to give two workers a slice of the smallest size each.
# (The workers held by slices that earlier calls gave up are subtracted by
# parallel_values(), under its watchdog, since looking at them is an
# exchange with those workers.)
parallel_workers <- function(n, size) {
  # Without the future namespace loaded there is no plan but the default,
  # which only the option future.plan or the variable R_FUTURE_PLAN can
  # change; this saves loading future for users who never use it.
  if (!isNamespaceLoaded("future") &&
      (is.null(getOption("future.plan")) && !nzchar(Sys.getenv("R_FUTURE_PLAN")) ||
       !requireNamespace("future", quietly = TRUE))) {
    return(1L)
  }
  usable_workers(suppressWarnings(as.numeric(future::nbrOfWorkers())), n,
                 slice_range(size)[1L])
}

# Of w workers, those a call of n elements gives a slice of at least
# `smallest` elements: 1 when fewer than two.
usable_workers <- function(w, n, smallest) {
  w <- min(w, n %/% smallest)
  if (isTRUE(w >= 2)) as.integer(min(w, .Machine$integer.max)) else 1L
}

# The number of workers of the current plan still held by the slices that
# calls gave up (kept in registry$stuck with the plan they were launched
# on).  Those that have come back since, or whose plan is no longer the
# current one, are forgotten.  Each look is an exchange (exchange(), under
# the call's watchdog): one that the watchdog cuts off marks its worker as
# silent, held without being looked at again until the plan changes.
stuck_workers <- function(backend, exchange, limit) {
  reg <- backend$registry
  if (!length(reg$stuck)) {
    return(0L)
  }
  plan <- backend$plan
  keep <- list()
  for (x in reg$stuck) {
    if (!identical(x$plan, plan)) next
    if (!isTRUE(x$silent)) {
      r <- exchange(backend$resolved(x$future, 0), limit)
      if (isTRUE(r)) r <- exchange(backend$value(x$future), limit)
      if (inherits(r, "dravik_blocked")) {
        x$silent <- TRUE
      } else if (!isFALSE(r)) {
        next # back, or its worker gone: no longer held
      }
    }
    keep <- c(keep, list(x))
  }
  reg$stuck <- keep
  length(keep)
}

# --- The schedule -----------------------------------------------------------
#
# The state of a call of k slices on `workers` slots (an environment, which
# the sched_* functions read and change, and nothing else does): each slot
# holds at most one slice in flight, with the backend's handle of it, the
# launch of that slice it is (1, 2, ...), when it was launched and its age,
# the time the loop saw it out (sched_look()).  A slot whose worker was
# given up, or whose launch failed, is retired: `capacity` slots remain in
# use.  Slice j holds elements bounds[j] + 1 .. bounds[j + 1].
new_schedule <- function(bounds, workers, hold = 1) {
  k <- length(bounds) - 1L
  st <- new.env(parent = emptyenv())
  st$bounds <- bounds
  st$k <- k
  st$slice <- integer(workers) # 0 when free
  st$attempt <- integer(workers)
  st$since <- double(workers)
  st$age <- double(workers)
  st$handle <- vector("list", workers)
  st$capacity <- workers
  st$launches <- integer(k) # the launches of each slice on the plan so far
  st$todo <- seq_len(k) # the slices to launch, in this order
  st$here <- integer() # the slices this process computes itself
  st$seen <- list() # the worker that announced each launch, by "slice.launch"
  st$lost <- character() # the lost workers, described
  st$lost_ids <- character() # and who they are, each counted once
  st$launch_errors <- character() # future's messages for the launches that failed
  st$blocked_launches <- 0L # launches the watchdog cut off
  st$redone <- integer() # the slices computed again
  st$local <- 0L # the slices computed in this process
  st$slowest <- 0 # the longest time, launch to values, of a slice so far
  st$done <- 0 # elements stored
  st$looked <- NA_real_ # when the loop last looked at every slice in flight
  st$hold <- hold # a longer gap between looks is the loop held
  st
}

# The next slice to launch, or 0 when there is none, no slot is free or the
# plan takes no more.  A slice whose launches are used up goes to this
# process, as do all that are left once no slot remains.
sched_next <- function(st) {
  while (length(st$todo) && st$capacity >= 1L && sum(st$slice > 0L) < st$capacity) {
    j <- st$todo[1L]
    st$todo <- st$todo[-1L]
    if (st$launches[j] >= max_launches) {
      st$here <- c(st$here, j)
      next
    }
    st$launches[j] <- st$launches[j] + 1L
    return(j)
  }
  if (st$capacity < 1L) {
    st$here <- c(st$here, st$todo)
    st$todo <- integer()
  }
  0L
}

# Slice j went out (`handle`, the backend's) at `now`, into a free slot.
sched_launched <- function(st, j, handle, now) {
  s <- which(st$slice == 0L)[1L]
  st$slice[s] <- j
  st$attempt[s] <- st$launches[j]
  st$since[s] <- now
  st$age[s] <- 0
  st$handle[s] <- list(handle)
  s
}

# The plan could not take slice j (a worker it cannot restart): one slot
# fewer, and this process computes the slice.
sched_launch_failed <- function(st, j, message) {
  st$launch_errors <- c(st$launch_errors, message)
  st$capacity <- st$capacity - 1L
  st$here <- c(st$here, j)
}

# The launch of slice j was cut off by the watchdog after `limit` s: the
# worker the plan picked for it does not answer.  It is lost, and given
# nothing more (one slot fewer); the slice goes out again.  The plan, not
# this loop, picks the worker of a launch, so a second such launch means it
# keeps handing them to that worker: no slice is launched any more, and
# this process computes those left.
sched_launch_blocked <- function(st, j, limit) {
  st$blocked_launches <- st$blocked_launches + 1L
  if (st$blocked_launches == 1L) {
    sched_record_lost(st, NULL, sprintf("did not answer a launch within %s s", seconds(limit)))
    st$capacity <- st$capacity - 1L
  } else {
    st$capacity <- 0L
  }
  st$redone <- union(st$redone, j)
  st$todo <- c(j, st$todo)
}

# The worker of slot s (NULL: not known) is lost, `how`, described as it
# announced itself when it started the slice; a worker is counted once.
sched_record_lost <- function(st, s, how) {
  who <- if (!is.null(s)) st$seen[[paste(st$slice[s], st$attempt[s], sep = ".")]]
  if (is.null(who)) {
    st$lost <- c(st$lost, paste("a worker that had not reported its host", how))
    st$lost_ids <- c(st$lost_ids, NA_character_)
    return(invisible())
  }
  id <- sprintf("%s (PID %s)", who$host, who$pid)
  if (!id %in% st$lost_ids) {
    st$lost <- c(st$lost, paste(id, how))
    st$lost_ids <- c(st$lost_ids, id)
  }
  invisible()
}

# Slot s is free again.
sched_release <- function(st, s) {
  st$slice[s] <- 0L
  st$handle[s] <- list(NULL)
}

# The worker of slot s is lost (its future failed with one of future's own
# errors: `how`); its slice goes out again, first.
sched_lost <- function(st, s, how) {
  sched_record_lost(st, s, how)
  j <- st$slice[s]
  st$redone <- union(st$redone, j)
  st$todo <- c(j, st$todo)
  sched_release(st, s)
}

# Slot s is given up (past its deadline, or its exchange cut off by the
# watchdog): lost, and its worker given nothing more in this call.
sched_give_up <- function(st, s, how) {
  st$capacity <- st$capacity - 1L
  sched_lost(st, s, how)
}

# Slot s brought its values back at `now`: its slice, whose values the
# driver then stores (sched_stored()).
sched_back <- function(st, s, now) {
  j <- st$slice[s]
  st$slowest <- max(st$slowest, now - st$since[s])
  sched_release(st, s)
  j
}

# Slice j's values are in the result: its elements, and those done.
sched_stored <- function(st, j) {
  m <- st$bounds[j + 1L] - st$bounds[j]
  st$done <- st$done + m
  m
}

# The next slice for this process to compute (0: none), counted.
sched_local <- function(st) {
  if (!length(st$here)) {
    return(0L)
  }
  j <- st$here[1L]
  st$here <- st$here[-1L]
  st$local <- st$local + 1L
  j
}

# The loop has just looked at every slice in flight, at `now`.  Their ages
# count only the time in which the loop could look at them: the time since
# its last look is added when it is at most `hold`, and a longer gap (the
# loop held: computing a slice itself, in a long exchange, stalled) adds
# nothing, so that no slice is given up before the loop has looked at it
# again afterwards.
sched_look <- function(st, now) {
  gap <- now - st$looked
  if (!is.na(gap) && gap >= 0 && gap <= st$hold) {
    busy <- st$slice > 0L
    st$age[busy] <- st$age[busy] + gap
  }
  st$looked <- now
}

# The slots past their deadline: list(slots, limits), the limit the option
# dravik.slice_timeout (`timeout`) or else slice_deadline() by age.
sched_due <- function(st, timeout, batch, cost) {
  busy <- which(st$slice > 0L)
  limits <- vapply(busy, function(s) {
    if (!is.null(timeout)) timeout else {
      j <- st$slice[s]
      slice_deadline(st$age[s], st$slowest, st$bounds[j + 1L] - st$bounds[j], batch, cost)
    }
  }, double(1))
  due <- st$age[busy] > limits
  list(slots = busy[due], limits = limits[due])
}

# The seconds an exchange with a worker may take before the watchdog cuts it
# off: a slice's deadline from its launch (the option, or the allowance and
# ten times the slowest slice so far; none for a batch scheduler before its
# first slice is back).
sched_exchange_limit <- function(st, timeout, batch) {
  if (!is.null(timeout)) timeout else {
    slice_deadline(0, if (is.null(st)) 0 else st$slowest, 0, batch, NULL)
  }
}

# The one warning of the call (NULL when it lost nothing).
sched_warning <- function(st, call) {
  if (length(st$lost) || length(st$launch_errors)) {
    lost_warning(st$lost, length(st$redone), st$local, st$launch_errors, st$k, call)
  }
}

seconds <- function(x) format(signif(x, 3))

# --- The driver ---------------------------------------------------------------

# Values of the n elements as list(values, nan_made), computed on the workers
# and equal bit for bit to sequential_values() (whose arguments these are;
# like it, this gives the result its attributes, in the frame that made it).
#
# The elements are cut into equal slices, a whole number of slices per
# worker (one, or more when a slice would exceed the upper bound), and at
# most one future per worker is in flight.  Each future gets as globals only
# its slice of each argument, recycled in this process (a scalar argument
# travels as the scalar), and the scalars; the values it returns are written
# into the result as they arrive, in whatever order the slices finish.
#
# Every element is a pure function of its three parameters, so a slice can
# be computed again anywhere with the same bits.  A slice whose future fails
# with one of future's own errors (class FutureError: the worker died or
# was killed, its connection broke, its batch job was cancelled) is
# launched again, up to max_launches times in all, and a slice that has not
# come back by its deadline (slice_deadline(), by the time the loop saw it
# out: sched_look()) is cancelled and launched again in the same way, its
# worker being given nothing more in this call.  A slice the plan cannot
# take (its launch fails, or its launches are used up) is computed in this
# process by the very function the workers run, slice_values().  The call
# then ends with one warning of class "dravik_warning" naming the lost
# workers, as they announced themselves when they started their slices.
#
# Each exchange with a worker (a launch, a look, the values, a cancel) runs
# under the call's watchdog, armed for the exchange limit: future waits on
# a worker's socket without a deadline of its own, and a worker that stops
# answering would hold the call.  The watchdog interrupts the exchange; the
# worker is lost, as above, its future left alone (future would wait on it
# again).  Its interrupt is told from the user's by the watchdog's marker,
# and one that arrives after its exchange is over is resumed.  The user's
# interrupt during an exchange is raised again once the exchange is over,
# so that future's connections stay in step.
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
parallel_values <- function(coverage, meanlog, sdlog, tol, ends, n, size, progress,
                            attrs = NULL, call = NULL, log_scale = FALSE,
                            backend = future_backend()) {
  timeout <- slice_timeout(call)
  batch <- backend$batch
  wd <- backend$watchdog()
  # A late signal of the watchdog is taken in while it is closed, before
  # its marker goes.
  on.exit({
    guard(suspendInterrupts(wd$close()))
    wd$remove()
  }, add = TRUE)
  armed <- 0L # the watchdog's token of the exchange under way, 0 outside one
  deferred <- FALSE # the user interrupted an exchange, which is finished first
  blocked <- structure(class = c("dravik_blocked", "condition"),
                       list(message = "an exchange outlasted its limit", call = NULL))
  guard <- function(expr) {
    withCallingHandlers(expr, interrupt = function(cnd) {
      token <- wd$fired()
      if (!token) {
        # The user's.  Inside an exchange it waits for the exchange to end
        # (at the latest when the watchdog cuts it off): future's message
        # to or from the worker, cut in the middle, would leave their
        # connection out of step, and the next call's launch on that worker
        # would wait for bytes that never come.  Then it is raised again,
        # and goes on as ever.  A second one in the same exchange goes on at
        # once: the user means it, whatever that costs the connection.
        if (armed > 0L && !deferred && !is.null(findRestart("resume"))) {
          deferred <<- TRUE
          invokeRestart("resume")
        }
        deferred <<- FALSE
        return()
      }
      if (token == armed && !is.null(findRestart("dravik_blocked"))) {
        invokeRestart("dravik_blocked")
      }
      invokeRestart("resume") # the watchdog's, for an exchange already over
    })
  }
  st <- NULL
  # Every call to the backend goes through here, at most `limit` seconds
  # long: its value, a FutureError, or `blocked`.  The workers' start
  # announcements are recorded, and warnings are muffled: those a backend
  # gives of its own (mccollect()'s "did not deliver a result" under
  # multicore, future's FutureWarning about a future that failed, was
  # cancelled or left over from an earlier call) say nothing about the
  # values; those of the computation itself come back with the slice
  # (worker_task()) and are given by this process.
  exchange <- function(expr, limit) {
    if (limit < Inf) {
      armed <<- wd$arm(limit)
      on.exit({
        wd$disarm()
        armed <<- 0L
        if (deferred) {
          deferred <<- FALSE
          wd$raise()
        }
      })
    }
    withRestarts(withCallingHandlers(
      tryCatch(expr, FutureError = identity),
      warning = function(w) invokeRestart("muffleWarning"),
      dravik_slice_started = function(cnd) {
        if (!is.null(st)) {
          st$seen[[paste(cnd$slice, cnd$launch, sep = ".")]] <- unclass(cnd)[c("host", "pid")]
        }
      }), dravik_blocked = function() blocked)
  }

  # A worker held by a slice that an earlier call gave up would make a
  # launch wait for it.
  stuck <- guard(stuck_workers(backend, exchange, sched_exchange_limit(NULL, timeout, batch)))
  range <- backend$slice_range(size)
  workers <- usable_workers(backend$workers - stuck, n, range[1L])
  if (workers < 2L) {
    return(sequential_values(coverage, meanlog, sdlog, tol, ends, n, size, progress, attrs,
                             log_scale))
  }
  k <- min(n, workers * ceiling(n / (workers * range[2L]))) # the number of slices
  # The k slices equal to within an element.  Equal slices launched one
  # after another also finish one after another, which spreads the
  # collection of their values, like their launches, over the main
  # process's time.
  st <- new_schedule(floor(seq(0, n, length.out = k + 1)), workers)
  me <- build_identity(topenv())
  task <- worker_task()
  now <- backend$now

  out <- NULL # made while the first slices are computed
  nan_made <- FALSE
  frame <- environment()
  if (progress) {
    cli::cli_progress_bar(if (ends) "Computing intervals" else "Computing interval widths",
                          total = n, clear = TRUE, .envir = frame)
  }
  cost <- NULL # seconds per element in this process, measured when first needed
  local_cost <- function() {
    if (is.null(cost)) cost <<- element_cost(coverage, meanlog, sdlog, tol, ends, n)
    cost
  }
  pending <- 0 # elements stored since the last collection of garbage
  finished <- FALSE
  cancel_all <- function() {
    limit <- sched_exchange_limit(st, timeout, batch)
    for (h in st$handle) if (!is.null(h)) exchange(backend$cancel(h, TRUE), limit)
  }
  on.exit(if (!finished) try(guard(cancel_all()), silent = TRUE), add = TRUE, after = FALSE)
  fail <- function(message) {
    finished <<- TRUE
    try(guard(cancel_all()), silent = TRUE)
    stop_dravik(message, call)
  }
  # The arguments of sequential_values() for slice j, built in this one
  # place for the workers and for this process alike.
  slice_args <- function(j) {
    first <- st$bounds[j] + 1
    last <- st$bounds[j + 1L]
    # A scalar argument travels as the scalar; the worker recycles it.
    list(coverage = slice_of(coverage, first, last, n, keep_scalar = TRUE),
         meanlog = slice_of(meanlog, first, last, n, keep_scalar = TRUE),
         sdlog = slice_of(sdlog, first, last, n, keep_scalar = TRUE),
         tol = tol, ends = ends, n = as.integer(last - first + 1), size = size,
         log_scale = log_scale)
  }
  # Free slots, up to the capacity, take the next slices.
  fill <- function() {
    while ((j <- sched_next(st)) > 0L) {
      limit <- sched_exchange_limit(st, timeout, batch)
      globals <- list(task = task, args = slice_args(j), expected = me, slice = j,
                      launch = st$launches[j])
      h <- exchange(backend$launch(globals, sprintf("%s-%d-of-%d", slice_label, j, st$k)),
                    limit)
      if (inherits(h, "dravik_blocked")) {
        sched_launch_blocked(st, j, limit)
      } else if (inherits(h, "FutureError")) {
        sched_launch_failed(st, j, conditionMessage(h))
      } else {
        sched_launched(st, j, h, now())
      }
    }
  }
  # Slot s is given up, `how`.  Its future stays held (registry$stuck) until
  # it comes back; one whose exchange was cut off is not looked at again.
  give_up <- function(s, how, silent = FALSE) {
    backend$registry$stuck <- c(backend$registry$stuck, list(list(
      future = st$handle[[s]], plan = backend$plan, silent = silent)))
    sched_give_up(st, s, how)
  }
  # Values of slice j into the result, from a worker (res, as worker_task()
  # returns it) or from this process (res, as sequential_values() does).
  store <- function(j, res, worker = TRUE) {
    m <- st$bounds[j + 1L] - st$bounds[j]
    if (worker) check_slice(res, me, j, st$k, (if (ends) 2 else 1) * m, fail)
    out[chunk_index(st$bounds[j] + 1, st$bounds[j + 1L], n, ends)] <<- res$values
    nan_made <<- nan_made || isTRUE(res$nan_made)
    for (w in res$warnings) warning(w)
    sched_stored(st, j)
    if (progress) cli::cli_progress_update(set = st$done, .envir = frame)
  }

  # Equal slices launched one after the other finish, by and large, in the
  # order they were launched.  So the loop waits on the oldest slice in
  # flight, for up to `pause` seconds (future's resolved() then waits on its
  # socket or pipe and returns as soon as it is done), and only then looks
  # at the others, without waiting: a look at a multisession future costs
  # the main process about a millisecond, which at every turn of a busy loop
  # would take a core from the workers.  `pause`, some 2.5% of a slice's
  # work, also bounds the delay in noticing a slice that finishes first.
  pause <- min(0.05, max(0.005, 1.5e-6 * n / k / 40))
  poll <- function(s, wait) {
    limit <- sched_exchange_limit(st, timeout, batch) + wait
    exchange(isTRUE(backend$resolved(st$handle[[s]], wait)), limit)
  }
  loop <- function() {
    while (st$done < n) {
      fill()
      if (is.null(out)) out <<- double(if (ends) 2 * n else n)
      j <- sched_local(st)
      if (j) {
        # One slice in this process, then a look at the workers again.
        store(j, slice_values(slice_args(j)), worker = FALSE)
        next
      }
      busy <- which(st$slice > 0L)
      oldest <- busy[which.min(st$since[busy])]
      start <- now()
      first <- poll(oldest, pause)
      if (isFALSE(first)) {
        # Backends whose resolved() does not wait: an interrupt lands here.
        left <- pause - (now() - start)
        if (left > 0.001) backend$sleep(left)
      }
      # A slot found done is collected, and its worker given the next slice,
      # before the next slot is looked at: under a cluster plan resolved()
      # itself takes the values and runs future's clean-up calls on the
      # worker, some tenths of a second for a slice of millions of elements,
      # and a worker whose values were taken would sit idle through the looks
      # at all the others.  The values are written once the pass is over.
      arrived <- list()
      for (s in c(oldest, busy[busy != oldest])) {
        res <- if (s == oldest) first else poll(s, 0)
        if (isFALSE(res)) next
        if (isTRUE(res)) {
          res <- exchange(backend$value(st$handle[[s]]),
                          sched_exchange_limit(st, timeout, batch))
        }
        if (inherits(res, "dravik_blocked")) {
          give_up(s, sprintf("did not answer within %s s",
                             seconds(sched_exchange_limit(st, timeout, batch))), silent = TRUE)
          fill()
          next
        }
        if (inherits(res, "FutureError")) {
          sched_lost(st, s, "died or lost its connection")
          fill()
          next
        }
        j <- sched_back(st, s, now())
        fill()
        arrived[[length(arrived) + 1L]] <- list(j = j, res = res)
      }
      res <- first <- NULL
      sched_look(st, now())
      while (length(arrived)) {
        a <- arrived[[1L]]
        arrived <- arrived[-1L]
        j <- a$j
        store(j, a$res)
        a <- NULL
        # The slice's inputs and values are garbage now; collecting the
        # young generation, paced as in sequential_values(), keeps the peak
        # near the result and the slices in flight.
        pending <<- collect_garbage(pending + st$bounds[j + 1L] - st$bounds[j])
      }
      # Slices past their deadline are given up, and their workers with them.
      due <- sched_due(st, timeout, batch, local_cost)
      for (i in seq_along(due$slots)) {
        s <- due$slots[i]
        # A worker on another host that stopped answering may be cut off
        # from this one: killing it would wait for the network's timeouts
        # (parallelly kills a remote worker over ssh).  Its future is only
        # marked cancelled, and its worker stays busy for future.
        who <- st$seen[[paste(st$slice[s], st$attempt[s], sep = ".")]]
        r <- exchange(backend$cancel(st$handle[[s]], interrupt = is.null(who) ||
                                       identical(who$host, Sys.info()[["nodename"]])),
                      sched_exchange_limit(st, timeout, batch))
        give_up(s, sprintf("did not return its slice within %s s", seconds(due$limits[i])),
                silent = inherits(r, "dravik_blocked"))
      }
    }
  }
  guard(loop())
  finished <- TRUE
  w <- sched_warning(st, call)
  if (!is.null(w)) warning(w)
  if (!is.null(attrs)) attributes(out) <- attrs
  list(values = out, nan_made = nan_made)
}

# --- The backend and the watchdog ---------------------------------------------

# The backend of the user's future plan: what parallel_values() knows of the
# plan, and the four exchanges it makes with the workers, each a call into
# future's API.  A launch fails with future's FutureError when the plan
# cannot take a slice; a look (resolved()) waits up to `timeout` seconds for
# the slice; a cancel interrupts the worker where the backend can and
# collects, quietly, a future already settled, so that future does not
# report it later from some other call.
future_backend <- function() {
  plan <- future::plan("next")
  list(
    plan = plan,
    batch = inherits(plan, "batchtools"),
    workers = suppressWarnings(as.numeric(future::nbrOfWorkers())),
    slice_range = slice_range,
    registry = native, # the slices given up, kept from call to call
    launch = function(globals, label) {
      # The slice's arguments travel in an environment, emptied as soon as
      # future() returns: the backend has serialised the globals (or forked)
      # by then, and the future object, which future's own clean-up calls
      # after a value ship to a cluster worker in their closures' frames,
      # then carries an empty box instead of the slice's data.  (A backend
      # that serialised the globals later would send the empty box, and the
      # worker's error would end the call; no future backend does, for a
      # future that is not lazy.)
      box <- new.env(parent = emptyenv())
      box$args <- globals$args
      globals$args <- NULL
      globals$box <- box
      on.exit(rm(list = "args", envir = box))
      future::future(quote(task(box$args, expected, slice, launch)), substitute = FALSE,
                     globals = globals, seed = NULL, lazy = FALSE, label = label)
    },
    resolved = function(f, timeout) future::resolved(f, timeout = timeout),
    value = function(f) unbox_values(future::value(f)),
    cancel = function(f, interrupt) {
      future::cancel(f, interrupt = interrupt)
      if (isTRUE(future::resolved(f, timeout = 0))) future::value(f)
      invisible()
    },
    now = function() proc.time()[[3L]],
    sleep = function(seconds) Sys.sleep(seconds),
    watchdog = watchdog
  )
}

# A worker's values come back in an environment (worker_task()): future
# keeps several references to a value while it collects it (the message,
# the result, the future object), and under a cluster plan its clean-up
# calls ship them back to the worker in their closures' frames.  R
# serialises an environment once however often it is referenced, a vector
# as often as it is, so the box ships the values once instead of several
# times.  Here they are taken out of it (anything else passes as it is).
unbox_values <- function(res) {
  if (is.list(res) && is.environment(res$values)) {
    box <- res$values
    res$values <- get0("values", envir = box, inherits = FALSE)
    # Emptied, so that the future, which keeps its result, holds no copy.
    if (exists("values", envir = box, inherits = FALSE)) rm(list = "values", envir = box)
  }
  res
}

# The watchdog of one parallel call: a shell started once for the call,
# reading "arm TOKEN SECONDS" and "disarm" lines from a pipe.  Armed, it
# waits that long for the next line (read -t); if none comes, it leaves a
# marker holding the token and sends this process SIGINT, which ends any
# exchange of future's at once with an interrupt condition (setTimeLimit()
# does not: future's socket reads and writes wait in C without checking it).
# The shell ignores SIGINT itself (Ctrl-C reaches the whole process group),
# exits at the end of its input (the call closes the pipe, or this process
# is gone) and is ended by its PID when the call ends.  Arming costs a line
# written to the pipe, some 20 microseconds.
#
# fired() gives the token of the marker (0 without one) and removes it;
# raise() sends this process the interrupt that the user sent during an
# exchange.
# Without a shell that can signal this process (Windows) there is no
# watchdog: an exchange then waits as long as future lets it.
watchdog <- function() {
  bash <- if (.Platform$OS.type == "unix") Sys.which("bash") else ""
  dir <- tempfile("dravik-watchdog-")
  if (!nzchar(bash) || !dir.create(dir)) {
    return(no_watchdog)
  }
  con <- tryCatch(pipe(sprintf("exec %s -c %s dravik-watchdog %s %d", shQuote(bash),
                               shQuote(watchdog_script), shQuote(dir), Sys.getpid()), "w"),
                  error = function(e) NULL, warning = function(w) NULL)
  if (is.null(con)) {
    unlink(dir, recursive = TRUE)
    return(no_watchdog)
  }
  token <- 0L
  send <- function(line) {
    tryCatch({
      writeLines(line, con)
      flush(con)
    }, error = function(e) NULL, warning = function(w) NULL)
  }
  marker <- file.path(dir, "fired")
  list(
    arm = function(seconds) {
      token <<- token + 1L
      # Whole seconds, rounded up: the read -t of bash 3 (macOS) takes no
      # fractions.
      send(sprintf("arm %d %.0f", token, min(ceiling(seconds), 2^31 - 1)))
      token
    },
    disarm = function() send("disarm"),
    fired = function() {
      if (!file.exists(marker)) {
        return(0L)
      }
      t <- suppressWarnings(as.integer(readLines(marker, warn = FALSE)[1L]))
      unlink(marker)
      if (is.na(t)) -1L else t
    },
    close = function() {
      if (is.null(con)) {
        return(invisible())
      }
      # By its PID while it is still this process's child (close() reaps
      # it): the pipe alone may not end it, since forked workers (multicore)
      # hold its other end too.  The shell writes its PID as it starts.
      pidfile <- file.path(dir, "pid")
      for (i in 1:100) if (!file.exists(pidfile)) Sys.sleep(0.01) else break
      pid <- if (file.exists(pidfile)) {
        suppressWarnings(as.integer(readLines(pidfile, warn = FALSE)[1L]))
      }
      if (isTRUE(pid > 0L)) tools::pskill(pid, tools::SIGTERM)
      try(close(con), silent = TRUE)
      con <<- NULL
      invisible()
    },
    remove = function() unlink(dir, recursive = TRUE),
    raise = raise_interrupt
  )
}

raise_interrupt <- function() tools::pskill(Sys.getpid(), tools::SIGINT)

# The shell of watchdog(): $1 the folder of its PID and its marker, $2 the
# PID of the R process.  The marker is written whole (renamed into place)
# before the signal.
watchdog_script <- paste(
  'trap "" INT; echo $$ > "$1/pid"; t=; n=0',
  "while :; do",
  '  if [ -n "$t" ]; then',
  '    read -r -t "$t" cmd a b; rc=$?',
  "    if [ $rc -gt 128 ]; then",
  '      echo "$n" > "$1/fired.new" && mv -f "$1/fired.new" "$1/fired"',
  '      kill -INT "$2" 2>/dev/null; t=; continue',
  "    fi",
  "    [ $rc -ne 0 ] && exit 0",
  "  else",
  "    read -r cmd a b || exit 0",
  "  fi",
  '  case "$cmd" in arm) n=$a; t=$b ;; disarm) t= ;; esac',
  "done", sep = "\n")

no_watchdog <- list(arm = function(seconds) 0L, disarm = function() NULL,
                    fired = function() 0L, close = function() NULL, remove = function() NULL,
                    raise = raise_interrupt)

# A slice is launched on the plan at most this many times: once, and twice
# more after losing its worker.
max_launches <- 3L

# The label of every future of a parallel call, which also tells apart
# future's messages about them.  Without blanks or slashes: a batch
# scheduler's job is named after it, and future.batchtools' own Slurm
# template writes the name unquoted into an "#SBATCH --job-name=" line, where
# a blank ends the directive and sbatch refuses the job.
slice_label <- "dravik-slice"

# The option dravik.slice_timeout: NULL when unset (the deadlines follow the
# call, slice_deadline()), else the seconds a slice may take from its launch.
slice_timeout <- function(call = NULL) {
  t <- getOption("dravik.slice_timeout")
  if (is.null(t)) {
    return(NULL)
  }
  if (!(is.numeric(t) && !is.factor(t) && length(t) == 1L && !is.na(t) && t > 0)) {
    stop_dravik(sprintf(paste(
      "option `dravik.slice_timeout` must be a single positive number of seconds",
      "(Inf for no deadline), not %s."), describe_number(t, is.numeric(t) && !is.factor(t))),
      call)
  }
  as.double(t)
}

# The automatic deadline of a slice of m elements that has been out for
# `age` seconds, in seconds from its launch:
#
#     allowance + 10 max(slowest, m cost),
#
# with `slowest` the longest time, launch to values, of a slice of this
# call so far, and `cost` the seconds per element of the computation in this
# process (cost(), measured on a sample of the call's own elements only when
# a slice has been out longer than the allowance).  The allowance, 60 s,
# covers the start of a worker (future restarts a lost multisession or
# cluster worker when it next launches on it) and the transfers; the
# multiple covers slower workers and slices of dearer elements (the regimes
# of edges.R cost up to some four times the everyday element).  A healthy
# worker, however slow the plan, returns its slice within a few times the
# slowest one; one that stopped is given up within a minute or two of its
# launch.  A batch scheduler's job may wait in its queue for any time
# before it starts, and the scheduler ends a job at its wall-clock limit:
# until a first slice of the call is back, its slices have no deadline, and
# then an allowance of 10 minutes for the queue.
slice_deadline <- function(age, slowest, m, batch, cost) {
  allowance <- if (batch) {
    if (slowest == 0) return(Inf)
    600
  } else 60
  if (age <= allowance + 10 * slowest) {
    return(allowance + 10 * slowest) # not due yet, whatever the cost
  }
  allowance + 10 * max(slowest, m * cost())
}

# Seconds per element of the computation in this process, measured on 1024
# elements spread over the call (their dearer regimes included).
element_cost <- function(coverage, meanlog, sdlog, tol, ends, n) {
  i <- unique(floor(seq(1, n, length.out = 1024L)))
  at <- function(x) {
    x <- as.double(if (length(x) == 1L) x else x[(i - 1L) %% length(x) + 1L])
    attributes(x) <- NULL
    x
  }
  start <- proc.time()[[3L]]
  chunk_values(at(coverage), at(meanlog), at(sdlog), tol, ends)
  max(proc.time()[[3L]] - start, 0.001) / length(i)
}

# The one warning of a call that lost workers, of class "dravik_warning",
# from the user's call.  Its fields are for programs: `workers` (the lost
# workers, described), `recomputed` (the number of slices computed again),
# `local` (the number computed in this process) and `launch_errors`
# (future's messages for the launches that failed).
lost_warning <- function(lost, recomputed, local, launch_errors, k, call) {
  parts <- character()
  if (length(lost)) {
    parts <- sprintf("%s lost: %s", if (length(lost) == 1L) "a parallel worker was"
                     else sprintf("%d parallel workers were", length(lost)),
                     paste(lost, collapse = "; "))
  }
  failed <- length(launch_errors)
  if (failed) {
    parts <- c(parts, sprintf("the plan could not launch %s",
                              if (failed == 1L) "a slice" else paste(failed, "slices")))
  }
  msg <- paste0(
    paste(parts, collapse = ", and "), ". ",
    if (recomputed) sprintf("%d of the %d slices %s computed again", recomputed, k,
                            if (recomputed == 1L) "was" else "were"),
    if (recomputed && local) sprintf(", and this process computed %d itself", local),
    if (!recomputed && local) sprintf("This process computed %d of the %d slices itself", local, k),
    "; the values are those of the call in one process.")
  structure(class = c("dravik_warning", "warning", "condition"),
            list(message = paste0(toupper(substring(msg, 1L, 1L)), substring(msg, 2L)),
                 call = call, workers = lost, recomputed = recomputed, local = local,
                 launch_errors = launch_errors))
}

# The checks of a slice that came back from a worker: the worker had dravik,
# ran this build of it and computed the slice without error.  Anything else
# ends the call through fail(message).
check_slice <- function(res, me, j, k, length, fail) {
  if (!(is.list(res) && !is.null(res$host) && !is.null(res$pid))) {
    fail(sprintf("a parallel worker failed: slice %d of %d came back malformed.", j, k))
  }
  who <- sprintf("the worker %s (PID %s)", res$host, res$pid)
  needs <- sprintf(paste(
    "\nEvery worker of the future plan needs dravik installed, the same version",
    "and build as this process's (%s)."), me$version)
  if (!is.null(res$missing)) {
    fail(paste0("a parallel worker failed: ", who, " cannot load dravik: ", res$missing, needs))
  }
  if (!identical(res$build, me)) {
    theirs <- res$build$version
    fail(paste0("a parallel worker runs another dravik: ", who, if (!is.character(theirs) ||
      is.na(theirs)) {
      sprintf(" runs a dravik whose version could not be read, not this process's %s",
              me$version)
    } else if (theirs != me$version) {
      sprintf(" runs dravik %s, this process %s", theirs, me$version)
    } else {
      sprintf(" runs a different build of dravik %s (fingerprint %s; this process %s)",
              me$version, res$build$fingerprint, me$fingerprint)
    }, ". None of its values are used.", needs))
  }
  if (!is.null(res$error)) {
    fail(paste0("a parallel worker failed: ", who, ": ", res$error, needs))
  }
  if (!(is.double(res$values) && length(res$values) == length)) {
    fail(sprintf("a parallel worker failed: slice %d of %d came back malformed from %s.",
                 j, k, who))
  }
  invisible()
}

# The values of one slice (`args` those of sequential_values()), on a worker
# or in the calling process: the entry point of the workers, which
# worker_task() calls once it knows the worker runs this dravik.  With the
# environment variable DRAVIK_SLICE_STARTED naming a folder, each process
# leaves there a file named by its PID as it starts a slice: the fault
# tests wait on it to stop or kill a worker in the middle of its slice.
slice_values <- function(args) {
  started <- Sys.getenv("DRAVIK_SLICE_STARTED")
  if (nzchar(started)) {
    try(file.create(file.path(started, Sys.getpid())), silent = TRUE)
  }
  do.call(sequential_values, c(args, list(progress = FALSE)))
}

# Which dravik this is: its version and a fingerprint of its installed build
# (the first 10 hex digits of the MD5 sums of the library and of the R code
# database), computed once per process and kept in `native`.  It is shipped
# to the workers inside worker_task(), without its environment, so it runs
# there as base R on whatever dravik the worker has loaded (even one too old
# to have it) and gives the same answer for the same build.
build_identity <- function(ns) {
  cache <- get0("native", envir = ns, inherits = FALSE)
  if (is.environment(cache) && is.list(cache$build)) {
    return(cache$build)
  }
  path <- getNamespaceInfo(ns, "path")
  dll <- getLoadedDLLs()[["dravik"]]
  files <- c(if (!is.null(dll)) dll[["path"]] else file.path(path, "libs", "dravik.so"),
             file.path(path, "R", c("dravik.rdb", "dravik.rdx")))
  id <- list(version = as.character(getNamespaceVersion(ns)),
             fingerprint = paste(substr(unname(tools::md5sum(files)), 1L, 10L), collapse = "-"))
  if (is.environment(cache)) cache$build <- id
  id
}

# The function each worker runs on its slice, made once per process: it
# announces itself (host and PID, as an immediate condition, which future
# relays while the slice runs on most backends), loads dravik, compares its
# build with this process's and, only when they agree, computes the slice
# with slice_values(), its warnings and its error (if any) returned with the
# values.  It is base R in an environment of its own (with build_identity()),
# so that it travels without dravik's namespace: a worker without dravik,
# or with another one, still runs it and says so.
worker_task <- function() {
  if (is.null(native$task)) {
    env <- new.env(parent = baseenv())
    env$build_identity <- build_identity
    environment(env$build_identity) <- baseenv()
    task <- function(args, expected, slice, launch) {
      who <- list(host = tryCatch(Sys.info()[["nodename"]], error = function(e) "?"),
                  pid = Sys.getpid())
      signalCondition(structure(
        class = c("dravik_slice_started", "immediateCondition", "condition"),
        list(message = "", call = NULL, slice = slice, launch = launch,
             host = who$host, pid = who$pid)))
      ns <- tryCatch(loadNamespace("dravik"), error = identity)
      if (inherits(ns, "error")) {
        return(c(who, list(missing = conditionMessage(ns))))
      }
      build <- tryCatch(build_identity(ns), error = function(e) list(version = NA_character_))
      if (!identical(build, expected)) {
        return(c(who, list(build = build)))
      }
      warnings <- list()
      res <- tryCatch(withCallingHandlers(
        get("slice_values", envir = ns, inherits = FALSE)(args),
        warning = function(w) {
          warnings[[length(warnings) + 1L]] <<- w
          invokeRestart("muffleWarning")
        }), error = function(e) list(error = conditionMessage(e)))
      if (is.double(res$values)) {
        box <- new.env(parent = emptyenv())
        box$values <- res$values
        res$values <- box # see unbox_values()
      }
      c(who, list(build = build, warnings = warnings), res)
    }
    environment(task) <- env
    native$task <- task
  }
  native$task
}

