# The policy of a parallel call: how many workers a call uses, how large
# its slices are, how long a slice and an exchange may take, and how long
# the loop waits between looks.  Plain functions of the plan, the call and
# the option dravik.slice_timeout.

# The bounds of a slice, in elements (an element costs about 1.5 us).  A
# multisession future costs some 15-50 ms, a multicore one some 70 ms, so a
# slice of at least 2^16 elements (0.1 s of work) is worth a worker; at most
# eight chunks keep the slices in flight small and the progress bar moving.
# A cluster of hosts pays more per future (the network, future's gc()), and
# gets one to sixteen chunks; a batch scheduler spends seconds on a job,
# and gets 2^22 elements (6 s) at the least.  The bounds follow the chunk
# size, the user's handle on memory.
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
# (The driver then launches only into the plan's free slots.)
parallel_workers <- function(n, size) {
  # Without future loaded, only future.plan or R_FUTURE_PLAN set a plan.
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

# The number of slices of a call of n units on `workers` workers, slices of
# at most `largest` units: a whole number of slices per worker (one, or more
# when a slice would exceed the bound).
slice_count <- function(n, workers, largest) {
  min(n, workers * ceiling(n / (workers * largest)))
}

# The bounds of k slices of n units, equal to within a unit: slice j holds
# units bounds[j] + 1 .. bounds[j + 1].
slice_bounds <- function(n, k) floor(seq(0, n, length.out = k + 1))

# A slice is launched on the plan at most this many times: once, and twice
# more after losing its worker.
max_launches <- 3L

# The label of every future of a parallel call.  Without blanks or slashes:
# a batch scheduler's job is named after it (future.batchtools' Slurm
# template writes it unquoted into an "#SBATCH --job-name=" line).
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

# The automatic deadline of a slice of m units out for `age` seconds, in
# seconds from its launch: allowance + 10 max(slowest, m cost), `slowest`
# the longest time, launch to values, of a slice of this call so far, and
# `cost` the seconds per unit here (the work's cost(), measured only once
# a slice is out longer than the allowance).  The allowance, 60 s, covers
# the start of a worker (future starts a lost socket worker again at its
# next launch) and the transfers; the multiple covers slower workers and
# dearer elements.  A batch scheduler's job may wait in its queue for any
# time: until a first slice is back, no deadline, then 10 minutes more.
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

# The seconds an exchange with a worker may take: the option, or the
# allowance and ten times the slowest slice so far (none for a batch
# scheduler before its first slice is back).  Under socket plans it is the
# sockets' timeout of the exchange (exchange(), parallel-backend.R).
exchange_limit <- function(st, timeout, batch) {
  if (!is.null(timeout)) timeout else {
    slice_deadline(0, if (is.null(st)) 0 else st$slowest, 0, batch, NULL)
  }
}

# The seconds that collecting a future given up may wait on its worker's
# socket: a slow worker answers the cancel's interrupt within this; future
# drops a stopped one, and starts another in its place.
collect_limit <- 2

# How long the loop waits on the oldest slice in flight (equal slices
# finish by and large in launch order) before it looks at the others
# without waiting, for slices of `seconds` of work each: some 2.5% of a
# slice's work, so that looks (a millisecond each under multisession) take
# no core from the workers, and a slice that finishes first is noticed.
poll_pause <- function(seconds) min(0.05, max(0.005, seconds / 40))

seconds <- function(x) format(signif(x, 3))
