# Long calls spread over the workers of the user's future plan.  Every
# element is independent of the others, so the elements are cut into a few
# large slices, one future per slice, each worker running the very chunk loop
# of the sequential path (sequential_values()) on its slice alone.  Only the
# slice travels to a worker, and only its values come back; the main process
# keeps the inputs, the one result and the slices in flight, never a copy of
# the inputs per worker.  dravik only uses the plan the user has set: it never
# sets one, nor any of future's options.  A slice lost with its worker, or
# not back by its deadline, is computed again (parallel_values()), and each
# worker checks that it runs this build of dravik before it computes
# anything (worker_task()).

# Slice sizes, in elements, for the current plan: c(fewest, most).  An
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
parallel_workers <- function(n, size) {
  # Without the future namespace loaded there is no plan but the default,
  # which only the option future.plan or the variable R_FUTURE_PLAN can
  # change; this saves loading future for users who never use it.
  if (!isNamespaceLoaded("future") &&
      (is.null(getOption("future.plan")) && !nzchar(Sys.getenv("R_FUTURE_PLAN")) ||
       !requireNamespace("future", quietly = TRUE))) {
    return(1L)
  }
  w <- suppressWarnings(as.numeric(future::nbrOfWorkers()))
  if (!isTRUE(w >= 2)) {
    return(1L)
  }
  # A worker held by a slice that an earlier call gave up at its deadline
  # would make a launch wait for it.
  w <- min(w - stuck_workers(), n %/% slice_range(size)[1L])
  if (w >= 2) as.integer(min(w, .Machine$integer.max)) else 1L
}

# The number of workers of the current plan still held by the slices that
# calls gave up at their deadline (kept in native$stuck with the plan they
# were launched on).  Those that have come back since, or whose plan is no
# longer the current one, are forgotten; nothing here waits.
stuck_workers <- function() {
  if (!length(native$stuck)) {
    return(0L)
  }
  plan <- future::plan("next")
  native$stuck <- Filter(function(x) {
    identical(x$plan, plan) && !tryCatch(suppressWarnings({
      if (isTRUE(future::resolved(x$future, timeout = 0))) {
        future::value(x$future)
        TRUE
      } else FALSE
    }), FutureError = function(e) TRUE)
  }, native$stuck)
  length(native$stuck)
}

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
# come back by its deadline (slice_deadline()) is cancelled and launched
# again in the same way, its worker being given nothing more in this call.
# A slice the plan cannot take (its launch fails, or its launches are used
# up) is computed in this process by the very function the workers run,
# slice_values().  The call then ends with one warning of class
# "dravik_warning" naming the lost workers, as they announced themselves
# when they started their slices.
#
# Everything else ends the call.  An error on a worker (dravik missing
# there, or an error of its computation) and a worker running another
# build of dravik (worker_task() checks before it computes anything, and
# its values are never written) end it with a dravik_error that says so.
# The wait on the workers catches nothing but future's own errors, so the
# user's conditions (an interrupt, the limit of setTimeLimit(), an error
# of a handler) end the call as they would end a sequential one; the
# futures still running are then cancelled (where the backend can
# interrupt its workers; elsewhere they run to the end of their slice and
# their values are discarded).
parallel_values <- function(coverage, meanlog, sdlog, tol, ends, n, size, progress,
                            attrs = NULL, call = NULL, log_scale = FALSE) {
  timeout <- slice_timeout(call)
  workers <- parallel_workers(n, size)
  max_slice <- slice_range(size)[2L]
  k <- min(n, workers * ceiling(n / (workers * max_slice))) # the number of slices
  # Slice j holds elements bounds[j] + 1 .. bounds[j + 1], the k slices
  # equal to within an element.  Equal slices launched one after another
  # also finish one after another, which spreads the collection of their
  # values, like their launches, over the main process's time.
  bounds <- floor(seq(0, n, length.out = k + 1))
  me <- build_identity(topenv())
  task <- worker_task()
  plan <- future::plan("next")
  batch <- inherits(plan, "batchtools")

  out <- NULL # made while the first slices are computed
  nan_made <- FALSE
  frame <- environment()
  if (progress) {
    cli::cli_progress_bar(if (ends) "Computing intervals" else "Computing interval widths",
                          total = n, clear = TRUE, .envir = frame)
  }

  # The workers' slots: the future in flight, its slice (0 when free), the
  # launch of that slice it is (1, 2, ...) and when it was launched.  A slot
  # whose worker was given up, or whose launch failed, is retired:
  # `capacity` slots remain in use.
  running <- vector("list", workers)
  slice <- integer(workers)
  attempt <- integer(workers)
  since <- double(workers)
  capacity <- workers
  launches <- integer(k) # the launches of each slice on the plan so far
  todo <- seq_len(k) # the slices to launch, in this order
  here <- integer() # the slices this process computes itself
  seen <- list() # the worker that announced each launch, by "slice.launch"
  lost <- character() # the lost workers, described
  launch_errors <- character() # future's messages for the launches that failed
  redone <- integer() # the slices computed again
  local <- 0L # the slices computed in this process
  slowest <- 0 # the longest time, launch to values, of a slice so far
  cost <- NULL # seconds per element in this process, measured when first needed
  done <- 0
  pending <- 0 # elements stored since the last collection of garbage
  finished <- FALSE
  on.exit(if (!finished) try(cancel_futures(running[slice > 0L]), silent = TRUE), add = TRUE)

  now <- function() proc.time()[[3L]]
  local_cost <- function() {
    if (is.null(cost)) cost <<- element_cost(coverage, meanlog, sdlog, tol, ends, n)
    cost
  }
  fail <- function(message) {
    finished <<- TRUE
    try(cancel_futures(running[slice > 0L]), silent = TRUE)
    stop_dravik(message, call)
  }
  # Every call to future's API goes through here: the workers' start
  # announcements are recorded, and warnings are muffled.  The warnings a
  # backend gives of its own (mccollect()'s "did not deliver a result" under
  # multicore, future's FutureWarning about a future that failed, was
  # cancelled or left over from an earlier call) say nothing about the
  # values; those of the computation itself come back with the slice
  # (worker_task()) and are given by this process.
  quietly <- function(expr) {
    withCallingHandlers(expr, warning = function(w) invokeRestart("muffleWarning"),
                        dravik_slice_started = function(cnd) {
                          seen[[paste(cnd$slice, cnd$launch, sep = ".")]] <<-
                            unclass(cnd)[c("host", "pid")]
                        })
  }
  # The arguments of sequential_values() for slice j, built in this one
  # place for the workers and for this process alike.
  slice_args <- function(j) {
    first <- bounds[j] + 1
    last <- bounds[j + 1L]
    # A scalar argument travels as the scalar; the worker recycles it.
    list(coverage = slice_of(coverage, first, last, n, keep_scalar = TRUE),
         meanlog = slice_of(meanlog, first, last, n, keep_scalar = TRUE),
         sdlog = slice_of(sdlog, first, last, n, keep_scalar = TRUE),
         tol = tol, ends = ends, n = as.integer(last - first + 1), size = size,
         log_scale = log_scale)
  }
  # Free slots, up to the capacity, take the next slices.
  fill <- function() {
    while (length(todo) && sum(slice > 0L) < capacity) {
      j <- todo[1L]
      todo <<- todo[-1L]
      if (launches[j] >= max_launches) {
        here <<- c(here, j)
        next
      }
      launches[j] <<- launches[j] + 1L
      globals <- slice_globals(task, slice_args(j), me, j, launches[j])
      f <- quietly(tryCatch(future::future(
        quote(task(box$args, expected, slice, launch)), substitute = FALSE, globals = globals,
        seed = NULL, lazy = FALSE, label = sprintf("%s-%d-of-%d", slice_label, j, k)
      ), FutureError = identity))
      rm(list = "args", envir = globals$box)
      if (inherits(f, "FutureError")) {
        # The plan cannot take a slice now (a worker it cannot restart):
        # one slot fewer, and this process computes the slice.
        launch_errors <<- c(launch_errors, conditionMessage(f))
        capacity <<- capacity - 1L
        here <<- c(here, j)
        next
      }
      s <- which(slice == 0L)[1L]
      running[[s]] <<- f
      slice[s] <<- j
      attempt[s] <<- launches[j]
      since[s] <<- now()
    }
    if (capacity < 1L) {
      here <<- c(here, todo)
      todo <<- integer()
    }
  }
  # Slot s is free again; its slice, if lost, is computed again.
  release <- function(s, lost_worker = NULL) {
    j <- slice[s]
    if (!is.null(lost_worker)) {
      who <- seen[[paste(j, attempt[s], sep = ".")]]
      lost <<- c(lost, paste(if (is.null(who)) "a worker that had not reported its host"
                             else sprintf("%s (PID %s)", who$host, who$pid), lost_worker))
      redone <<- union(redone, j)
      todo <<- c(j, todo)
    }
    running[s] <<- list(NULL)
    slice[s] <<- 0L
  }
  # Values of slice j into the result, from a worker (res, as worker_task()
  # returns it) or from this process (res, as sequential_values() does).
  store <- function(j, res, worker = TRUE) {
    m <- bounds[j + 1L] - bounds[j]
    if (worker) check_slice(res, me, j, k, (if (ends) 2 else 1) * m, fail)
    out[chunk_index(bounds[j] + 1, bounds[j + 1L], n, ends)] <<- res$values
    nan_made <<- nan_made || isTRUE(res$nan_made)
    for (w in res$warnings) warning(w)
    done <<- done + m
    if (progress) cli::cli_progress_update(set = done, .envir = frame)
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
  poll <- function(s, timeout) {
    quietly(tryCatch(isTRUE(future::resolved(running[[s]], timeout = timeout)),
                     FutureError = identity))
  }

  while (done < n) {
    fill()
    if (is.null(out)) out <- double(if (ends) 2 * n else n)
    if (length(here)) {
      # One slice in this process, then a look at the workers again.
      j <- here[1L]
      here <- here[-1L]
      store(j, slice_values(slice_args(j)), worker = FALSE)
      local <- local + 1L
      next
    }
    busy <- which(slice > 0L)
    oldest <- busy[which.min(since[busy])]
    start <- now()
    res <- poll(oldest, pause)
    if (isFALSE(res)) {
      # Backends whose resolved() does not wait: an interrupt lands here.
      left <- pause - (now() - start)
      if (left > 0.001) Sys.sleep(left)
    }
    # A slice found done is collected, and its worker given the next slice,
    # before the next slot is looked at: under a cluster plan resolved()
    # itself takes the values and runs future's clean-up calls on the
    # worker, some tenths of a second for a slice of millions of elements,
    # and a worker whose values were taken would sit idle through the looks
    # at all the others.  The values are written once every worker found
    # done has its next slice.
    arrived <- list()
    for (s in c(oldest, busy[busy != oldest])) {
      if (s != oldest) res <- poll(s, 0)
      if (isFALSE(res)) next
      if (!inherits(res, "FutureError")) {
        res <- quietly(tryCatch(future::value(running[[s]]), FutureError = identity))
      }
      res <- unbox_values(res)
      j <- slice[s]
      if (inherits(res, "FutureError")) {
        release(s, "died or lost its connection")
        fill()
        next
      }
      slowest <- max(slowest, now() - since[s])
      release(s)
      fill()
      arrived[[length(arrived) + 1L]] <- list(j = j, res = res)
    }
    res <- NULL
    while (length(arrived)) {
      j <- arrived[[1L]]$j
      store(j, arrived[[1L]]$res)
      arrived[[1L]] <- NULL
      # The slice's inputs and values are garbage now; collecting the young
      # generation, paced as in sequential_values(), keeps the peak near the
      # result and the slices in flight.
      pending <- collect_garbage(pending + bounds[j + 1L] - bounds[j])
    }
    # Slices past their deadline are given up, and their workers with them.
    for (s in which(slice > 0L)) {
      age <- now() - since[s]
      limit <- if (!is.null(timeout)) timeout else {
        slice_deadline(age, slowest, bounds[slice[s] + 1L] - bounds[slice[s]], batch,
                       local_cost)
      }
      if (age > limit) {
        # A worker on another host that stopped answering may be cut off
        # from this one: killing it would wait for the network's timeouts
        # (parallelly kills a remote worker over ssh).  Its future is only
        # marked cancelled, and its worker stays busy for future.
        who <- seen[[paste(slice[s], attempt[s], sep = ".")]]
        cancel_futures(running[s], interrupt = is.null(who) ||
                                     identical(who$host, Sys.info()[["nodename"]]))
        native$stuck <- c(native$stuck, list(list(future = running[[s]], plan = plan)))
        capacity <- capacity - 1L
        release(s, sprintf("did not return its slice within %s s", format(signif(limit, 3))))
      }
    }
  }
  finished <- TRUE
  if (length(lost) || length(launch_errors)) {
    warning(lost_warning(lost, length(redone), local, launch_errors, k, call))
  }
  if (!is.null(attrs)) attributes(out) <- attrs
  list(values = out, nan_made = nan_made)
}

# The globals of a launch of slice j.  Its arguments travel in an
# environment, `box`, which fill() empties as soon as future() returns: by
# then the backend has serialised the globals (or forked the process), and
# the future object, which future keeps reachable from its own calls to the
# worker (the clean-up after each value under a cluster plan ships closures
# whose frames hold the future), carries an empty box instead of the
# slice's data.  This also frees the data of the slices in flight in this
# process.  A backend that serialised the globals only later would send the
# empty box, and the worker's error would end the call; no future backend
# does (a non-lazy future is launched when future() returns).
slice_globals <- function(task, args, expected, j, launch) {
  box <- new.env(parent = emptyenv())
  box$args <- args
  list(task = task, box = box, expected = expected, slice = j, launch = launch)
}

# A worker's values come back in an environment (worker_task()): future
# keeps several references to a value while it collects it (the message,
# the result, the future object), and under a cluster plan it ships them,
# in the frames of its clean-up closures, back to the worker.  R serialises
# an environment once however often it is referenced, and a vector as
# often as it is, so a box ships the values once instead of four times.
# Here the values are taken out of their box (anything else passes as is).
unbox_values <- function(res) {
  if (is.list(res) && is.environment(res$values)) {
    res$values <- get0("values", envir = res$values, inherits = FALSE)
  }
  res
}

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
# worker_task() calls once it knows the worker runs this dravik.
slice_values <- function(args) do.call(sequential_values, c(args, list(progress = FALSE)))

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

# Cancels futures still in flight: after an error or an interrupt, so that
# their workers are free for the next call, and a slice given up at its
# deadline.  future::cancel() interrupts them where the backend can
# (multicore, multisession, mirai, batch jobs), which may end their worker.
# Those already settled are collected at once, quietly, so that future does
# not report them later from some other call; the others run to the end of
# their slices (on backends that cannot interrupt them, or with interrupt =
# FALSE) and their values are never collected.  Nothing here waits (but
# future's own kill of a worker); future's own errors are ignored, since a
# worker that is gone needs no cancelling.
cancel_futures <- function(futures, interrupt = TRUE) {
  for (f in futures) {
    if (is.null(f)) next
    tryCatch(suppressWarnings({
      future::cancel(f, interrupt = interrupt)
      if (isTRUE(future::resolved(f, timeout = 0))) future::value(f)
    }), FutureError = function(e) NULL)
  }
  invisible()
}
