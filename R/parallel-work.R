# What a slice of a parallel call computes: the works that the driver
# (run_parallel(), parallel-driver.R) spreads over the workers, which know
# a call only as n units cut into slices of consecutive units.  A work is a
# list of: n; size (the chunk size, which scales slice_range()); unit_seconds
# (for poll_pause()); label (the progress bar's); fun (the name of dravik's
# function that runs a slice, fun(args) -> list(values, warnings, ...), on
# the workers once the build check vouched for them, and here, run_slice());
# args(first, last) (all that travels); check(values, first, last) (the
# values have the slice's shape); begin() (allocates the result); store(first,
# last, res) (writes values, slices in any order); cost() (seconds per unit
# here, measured when first needed); result() (the call's value, once every
# slice is stored); and sequential() (the call in this process alone).  The
# result lives in the work's own frame, where it is modified in place.

# The elementwise work of the n elements of (coverage, meanlog, sdlog), the
# arguments of sequential_values(), whose values it gives bit for bit:
# list(values, nan_made), values with the attributes `attrs`.
elementwise_work <- function(coverage, meanlog, sdlog, tol, ends, n, size, progress,
                             attrs = NULL, log_scale = FALSE) {
  out <- NULL
  nan_made <- FALSE
  cost <- NULL
  per <- if (ends) 2 else 1
  list(
    n = n, size = size, unit_seconds = 1.5e-6,
    label = if (ends) "Computing intervals" else "Computing interval widths",
    fun = "slice_values",
    # A scalar argument travels as the scalar; the worker recycles it.
    args = function(first, last) {
      list(coverage = slice_of(coverage, first, last, n, keep_scalar = TRUE),
           meanlog = slice_of(meanlog, first, last, n, keep_scalar = TRUE),
           sdlog = slice_of(sdlog, first, last, n, keep_scalar = TRUE),
           tol = tol, ends = ends, n = as.integer(last - first + 1), size = size,
           log_scale = log_scale)
    },
    check = function(values, first, last) {
      is.double(values) && length(values) == per * (last - first + 1)
    },
    begin = function() if (is.null(out)) out <<- double(per * n),
    store = function(first, last, res) {
      out[chunk_index(first, last, n, ends)] <<- res$values
      nan_made <<- nan_made || isTRUE(res$nan_made)
    },
    cost = function() {
      if (is.null(cost)) cost <<- element_cost(coverage, meanlog, sdlog, tol, ends, n)
      cost
    },
    result = function() {
      values <- out
      out <<- NULL # the one reference left, so that the attributes are set in place
      if (!is.null(attrs)) attributes(values) <- attrs
      list(values = values, nan_made = nan_made)
    },
    sequential = function() {
      sequential_values(coverage, meanlog, sdlog, tol, ends, n, size, progress, attrs,
                        log_scale)
    }
  )
}

# The values of one elementwise slice (`args` those of sequential_values(),
# as elementwise_work() builds them): the function a worker runs on it.
slice_values <- function(args) do.call(sequential_values, c(args, list(progress = FALSE)))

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

# The work of lnormMixHdi() (mixture.R): unit k is chunk k of the call,
# observations (k - 1) step + 1 .. k step; a slice's arguments are the
# kept draws of its observations alone (and their coverages, when there is
# one per observation), its values the rows of mix_slice().
mixture_work <- function(args, log_scale, step, chunks) {
  n <- args$n
  s <- length(args$keep)
  parts <- list()
  nan_made <- FALSE
  cost <- NULL
  obs_range <- function(first, last) c((first - 1) * step + 1, min(last * step, n))
  list(
    n = chunks, size = 1L, unit_seconds = 1.5e-6 * step * s, label = "Computing regions",
    fun = "mix_slice_values",
    args = function(first, last) {
      j <- obs_range(first, last)
      list(args = mix_args_slice(args, j[1L], j[2L]), offset = j[1L] - 1,
           log_scale = log_scale)
    },
    check = function(values, first, last) {
      j <- obs_range(first, last)
      is.list(values) && is.integer(values$obs) && length(values$obs) >= j[2L] - j[1L] + 1 &&
        identical(unique(values$obs), as.integer(j[1L]:j[2L])) &&
        all(lengths(values[c("lower", "upper", "mass", "density")]) == length(values$obs))
    },
    begin = function() NULL,
    store = function(first, last, res) {
      parts[[sprintf("%015.0f", first)]] <<- res$values
      nan_made <<- nan_made || isTRUE(res$nan_made)
    },
    cost = function() {
      # The seconds of a chunk, from a few of the call's observations.
      if (is.null(cost)) {
        k <- min(n, 8L)
        start <- proc.time()[[3L]]
        mix_slice(mix_args_slice(args, 1, k), 1L, k, log_scale)
        cost <<- max(proc.time()[[3L]] - start, 0.001) / k * step
      }
      cost
    },
    result = function() {
      p <- unname(parts[order(names(parts))])
      parts <<- list()
      rows <- lapply(c("obs", "lower", "upper", "mass", "density"), function(name) {
        unlist(lapply(p, `[[`, name), use.names = FALSE)
      })
      names(rows) <- c("obs", "lower", "upper", "mass", "density")
      rows$nan_made <- nan_made
      rows$beyond <- unlist(lapply(p, `[[`, "beyond"), use.names = FALSE)
      rows
    },
    sequential = function() mix_slice(args, 1L, n, log_scale)
  )
}
