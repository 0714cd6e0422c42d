# Long calls spread over the workers of the user's future plan.  Every
# element is independent of the others, so the elements are cut into a few
# large slices, one future per slice, each worker running the very chunk loop
# of the sequential path (sequential_values()) on its slice alone.  Only the
# slice travels to a worker, and only its values come back; the main process
# keeps the inputs, the one result and the slices in flight, never a copy of
# the inputs per worker.  dravik only uses the plan the user has set: it never
# sets one, nor any of future's options.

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
  w <- min(w, n %/% slice_range(size)[1L])
  if (w >= 2) as.integer(min(w, .Machine$integer.max)) else 1L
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
# An error of a worker, or a worker that cannot run the slice (dravik not
# installed there, a worker that died), ends the call with a dravik_error
# that says so.  On an error or an interrupt, the futures still running are
# cancelled (interrupted where the backend supports it: future >= 1.49 with
# multicore or multisession); on backends that cannot interrupt them they
# run to the end of their slice and their values are discarded.
parallel_values <- function(coverage, meanlog, sdlog, tol, ends, n, size, progress,
                            attrs = NULL, call = NULL, log_scale = FALSE) {
  workers <- parallel_workers(n, size)
  max_slice <- slice_range(size)[2L]
  k <- min(n, workers * ceiling(n / (workers * max_slice))) # the number of slices
  # Slice j holds elements bounds[j] + 1 .. bounds[j + 1], the k slices
  # equal to within an element.  Equal slices launched one after another
  # also finish one after another, which spreads the collection of their
  # values, like their launches, over the main process's time.
  bounds <- floor(seq(0, n, length.out = k + 1))

  # The expression each worker evaluates: sequential_values() of dravik's
  # namespace on the worker (built here rather than written out so that the
  # package's code holds no `:::` to its own namespace).
  expr <- quote(f(cov, mu, sd, tol, ends, m, size, FALSE, log_scale = log_scale))
  expr[[1L]] <- call(":::", as.name("dravik"), as.name("sequential_values"))

  out <- NULL # made while the first slices are computed
  nan_made <- FALSE
  if (progress) {
    cli::cli_progress_bar(if (ends) "Computing intervals" else "Computing interval widths",
                          total = n, clear = TRUE, .envir = environment())
  }

  running <- vector("list", workers) # the futures in flight, by slot
  slice <- integer(workers) # the slice each slot computes, 0 when free
  finished <- FALSE
  on.exit(if (!finished) cancel_futures(running[slice > 0L]), add = TRUE)
  fail <- function(e) {
    finished <<- TRUE
    cancel_futures(running[slice > 0L])
    stop_dravik(paste0(
      "a parallel worker failed: ", conditionMessage(e),
      "\nEvery worker of the future plan needs dravik installed (the same ",
      "version); a worker that died or was stopped ends the call too."
    ), call)
  }
  launch <- function(j) {
    first <- bounds[j] + 1
    last <- bounds[j + 1L]
    # A scalar argument travels as the scalar; the worker recycles it.
    globals <- list(cov = slice_of(coverage, first, last, n, keep_scalar = TRUE),
                    mu = slice_of(meanlog, first, last, n, keep_scalar = TRUE),
                    sd = slice_of(sdlog, first, last, n, keep_scalar = TRUE),
                    tol = tol, ends = ends, m = as.integer(last - first + 1), size = size,
                    log_scale = log_scale)
    tryCatch(without_stale_warnings(future::future(
      expr, substitute = FALSE, globals = globals, packages = "dravik", seed = NULL,
      lazy = FALSE, label = sprintf("%s %d/%d", slice_label, j, k)
    )), error = fail)
  }
  is_resolved <- function(f, timeout) {
    tryCatch(isTRUE(without_stale_warnings(future::resolved(f, timeout = timeout))),
             error = function(e) TRUE) # value() then reports the error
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

  nxt <- 1L
  done <- 0
  pending <- 0
  while (done < n) {
    for (s in which(slice == 0L)) {
      if (nxt > k) break
      running[[s]] <- launch(nxt)
      slice[s] <- nxt
      nxt <- nxt + 1L
    }
    if (is.null(out)) out <- double(if (ends) 2 * n else n)
    busy <- which(slice > 0L)
    oldest <- busy[which.min(slice[busy])]
    start <- proc.time()[[3L]]
    ready <- if (is_resolved(running[[oldest]], pause)) oldest else integer()
    if (!length(ready)) {
      # Backends whose resolved() does not wait: an interrupt lands here.
      left <- pause - (proc.time()[[3L]] - start)
      if (left > 0.001) Sys.sleep(left)
    }
    others <- busy[busy != oldest]
    ready <- c(ready, others[vapply(running[others], is_resolved, logical(1), timeout = 0)])
    for (s in ready) {
      j <- slice[s]
      m <- bounds[j + 1L] - bounds[j]
      res <- tryCatch(future::value(running[[s]]), error = fail)
      running[s] <- list(NULL)
      slice[s] <- 0L
      # The worker is free: give it the next slice before writing this one.
      if (nxt <= k) {
        running[[s]] <- launch(nxt)
        slice[s] <- nxt
        nxt <- nxt + 1L
      }
      if (!(is.list(res) && is.double(res$values) &&
            length(res$values) == (if (ends) 2 else 1) * m)) {
        fail(simpleError(sprintf("slice %d of %d came back malformed", j, k)))
      }
      out[chunk_index(bounds[j] + 1, bounds[j + 1L], n, ends)] <- res$values
      nan_made <- nan_made || isTRUE(res$nan_made)
      # The slice's inputs and values are garbage now; collecting the young
      # generation keeps the peak near the result and the slices in flight,
      # as in sequential_values().
      rm(res)
      pending <- collect_garbage(pending + m)
      done <- done + m
      if (progress) cli::cli_progress_update(set = done)
    }
  }
  finished <- TRUE
  if (!is.null(attrs)) attributes(out) <- attrs
  list(values = out, nan_made = nan_made)
}

# The label of every future of a parallel call, which also tells apart
# future's warnings about them.
slice_label <- "dravik slice"

# Cancels the futures still in flight after an error or an interrupt, so
# that their workers are free for the next call: future::cancel() (from
# future 1.49) interrupts them where the backend can (multicore,
# multisession).  Those already settled are collected at once, quietly, so
# that future does not report them later from some other call; the others
# run to the end of their slices (on backends that cannot interrupt them) and
# their values are never collected.  Nothing here waits, and errors are
# ignored: a worker that is gone needs no cancelling.
cancel_futures <- function(futures) {
  cancel <- get0("cancel", envir = asNamespace("future"), mode = "function", inherits = FALSE)
  for (f in futures) {
    if (is.null(f)) next
    tryCatch(suppressWarnings({
      if (!is.null(cancel)) cancel(f)
      if (isTRUE(future::resolved(f, timeout = 0))) future::value(f)
    }), error = function(e) NULL)
  }
  invisible()
}

# future reports the fate of a cancelled future, or of one that failed to
# launch, with a warning whenever it next collects it, which may be while
# the next call launches its own slices.  Those slices' failures were
# reported by the call they belonged to (and a launch failure now ends this
# call with its own error), so such warnings are muffled here.
without_stale_warnings <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    msg <- conditionMessage(w)
    if (grepl(slice_label, msg, fixed = TRUE) || grepl("FutureLaunchError", msg, fixed = TRUE)) {
      invokeRestart("muffleWarning")
    }
  })
}
