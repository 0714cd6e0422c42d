# The policy of a parallel call: how many workers a call uses, how large its
# slices are, how long a slice and an exchange with a worker may take, how
# often a slice is launched, and how long the loop waits on a slice before
# it looks at the others.  Plain functions of the plan, the call and the
# option dravik.slice_timeout; the schedule (parallel-schedule.R) and the
# driver (parallel-driver.R) take every such number from here.

# The bounds of a slice, in elements.  An element costs about 1.5
# microseconds of work.  A multisession future costs some 15-50 ms (the
# socket, both ways), a multicore one some 70 ms (the fork, and future's own
# work in the child), so a slice of at least 2^16 elements (0.1 s of work)
# is worth a worker; at most eight chunks (2^21 elements, 16 MB a vector,
# 3 s of work, at the default chunk size) keep the slices in flight small
# and the progress bar moving.  A cluster of hosts pays more per future (the
# network, and the gc() that future runs on the worker before each one
# unless the plan says gc = FALSE), and gets slices of one to sixteen
# chunks; a batch scheduler (future.batchtools) spends seconds on every job,
# and gets slices of 2^22 elements (6 s of work) at the least.  The bounds
# follow the chunk size, the user's handle on memory, so that small chunks
# give small slices.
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
# the driver, under its watchdog, since looking at them is an exchange with
# those workers.)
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

# The number of slices of a call of n units on `workers` workers, slices of
# at most `largest` units: a whole number of slices per worker (one, or more
# when a slice would exceed the bound).
slice_count <- function(n, workers, largest) {
  min(n, workers * ceiling(n / (workers * largest)))
}

# The bounds of k slices of n units, equal to within a unit: slice j holds
# units bounds[j] + 1 .. bounds[j + 1].  Equal slices launched one after
# another also finish one after another, which spreads the collection of
# their values, like their launches, over the main process's time.
slice_bounds <- function(n, k) floor(seq(0, n, length.out = k + 1))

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

# The automatic deadline of a slice of m units that has been out for `age`
# seconds, in seconds from its launch:
#
#     allowance + 10 max(slowest, m cost),
#
# with `slowest` the longest time, launch to values, of a slice of this
# call so far, and `cost` the seconds per unit of the computation in this
# process (the work's cost(), measured on a sample of the call's own units
# only when a slice has been out longer than the allowance).  The
# allowance, 60 s, covers the start of a worker (future restarts a lost
# multisession or cluster worker when it next launches on it) and the
# transfers; the multiple covers slower workers and slices of dearer
# elements (the regimes of edges.R cost up to some four times the everyday
# element).  A healthy worker, however slow the plan, returns its slice
# within a few times the slowest one; one that stopped is given up within a
# minute or two of its launch.  A batch scheduler's job may wait in its
# queue for any time before it starts, and the scheduler ends a job at its
# wall-clock limit: until a first slice of the call is back, its slices
# have no deadline, and then an allowance of 10 minutes for the queue.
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

# The seconds an exchange with a worker (a launch, a look, taking values, a
# cancel) may take before the watchdog cuts it off: a slice's deadline from
# its launch (the option, or the allowance and ten times the slowest slice
# so far; none for a batch scheduler before its first slice is back).  `st`
# is the call's schedule, NULL before it exists.  Every exchange takes its
# limit from here (exchange(), in parallel-backend.R).
exchange_limit <- function(st, timeout, batch) {
  if (!is.null(timeout)) timeout else {
    slice_deadline(0, if (is.null(st)) 0 else st$slowest, 0, batch, NULL)
  }
}

# The seconds a launch may take before the watchdog cuts it off: the
# option, or else the allowance for the start of a worker (future starts
# again, at a launch, a worker it lost) and ten times the longest launch of
# the call that went through.  A launch carries a slice's inputs, not its
# work, so it is judged against the launches, not against the slices: a
# worker that does not answer one costs the allowance, not a slice's
# deadline.  A batch scheduler's launch (a job submitted) keeps the
# exchange limit.  On a plan that took no launch, launch_probe at most.
launch_limit <- function(st, timeout, batch) {
  if (batch) {
    return(exchange_limit(st, timeout, batch))
  }
  limit <- if (!is.null(timeout)) timeout else {
    60 + 10 * if (is.null(st)) 0 else st$launch_slowest
  }
  if (!is.null(st) && st$probe) min(limit, launch_probe) else limit
}

# The seconds a launch may take on a plan whose workers are not known once
# a launch there has blocked (sched_launch_blocked()), in this call or an
# earlier one: such a plan starts no worker at a launch (multicore forks
# in milliseconds), and its launch waits only for a free slot.  The probe
# tells a plan whose slots are all held (by the user's own futures, say)
# from one with a slot free, or a future that is done and that future
# collects as it launches, without the allowance for a worker's start.
launch_probe <- 2

# The seconds a user's calling handler of a condition relayed during an
# exchange (a log, a progress bar) may run before the watchdog watches the
# exchange again (watched(): the exchange's limit, if longer).
handler_allowance <- 60

# The seconds of a launch's limit that a plan with workers on other hosts
# keeps for future's new start of a worker (interrupts_exchange(): the
# sockets get the rest, the watchdog the whole limit): after its check of
# a worker fails, future starts the worker again over ssh and waits for it
# to connect back, a wait no socket timeout of the plan bounds.  A healthy
# worker starts over ssh in seconds; a host that is gone never connects.
# Other plans: none (Inf).
launch_backstop <- function(remote) {
  if (isTRUE(remote)) 20 else Inf
}

# The sockets' timeout of an exchange of `limit` seconds that keeps
# `backstop` of them (at most half) for a wait the sockets do not bound.
socket_bound <- function(limit, backstop) {
  limit - min(backstop, limit / 2)
}

# How long the loop waits on the oldest slice in flight before it looks at
# the others, for slices of `seconds` of work each.  Equal slices launched
# one after the other finish, by and large, in the order they were
# launched, so the loop waits on the oldest (future's resolved() then waits
# on its socket or pipe and returns as soon as it is done), and only then
# looks at the others, without waiting: a look at a multisession future
# costs the main process about a millisecond, which at every turn of a busy
# loop would take a core from the workers.  The pause, some 2.5% of a
# slice's work, also bounds the delay in noticing a slice that finishes
# first.
poll_pause <- function(seconds) min(0.05, max(0.005, seconds / 40))

seconds <- function(x) format(signif(x, 3))
