# The chunk driver between the user-facing functions and the compiled
# routine dravikFixedCovg.  .C copies every argument, so the routine is never
# handed whole inputs: the elements are worked through in chunks, each
# recycled, screened and sent on its own, and the values of each chunk are
# written into the one result.  chunk_values() is the computation of one
# chunk; the sequential loop below and the workers of a parallel call
# (parallel-driver.R) both run it.
#
# Data flow: hdi_values() -> chunks -> chunk_values() -> the routine (or the
# methods of edges.R for the elements it cannot deliver) -> the result, to
# which hdi_values() gives its attributes and the warning.

default_chunk_size <- 262144L

# The smallest chunk.  Each chunk costs some 30 microseconds of bookkeeping
# (its slices, its screening, the call of the routine and its copies),
# against about a microsecond of work per element: measured, a fifth of
# the time of a call in chunks of 100 elements, an eighth in chunks of 256,
# under a tenth from 500.  A smaller chunk size saves no memory worth having
# and is raised to this; 100 still lets short inputs be cut into many
# chunks and slices (as the tests of the parallel path do).
min_chunk_size <- 100L

# Garbage is collected (the young generation) once the chunks or slices
# done since the last collection reach this many elements, not after every
# one: a collection costs a millisecond or more, the work of a thousand
# elements or so, and after every chunk of one element it made 10^4
# elements take 35 s.  A chunk of the default size is collected after
# each one, as before.
gc_elements <- 65536

# The compiled routine, looked up once when the namespace loads (the library
# registers nothing; this only saves the lookup by name on every call).
native <- new.env(parent = emptyenv())

# The option, or the default when it is unset.  (getOption() with a default
# lists every option to look for it, which costs some 10 microseconds.)
chunk_size_option <- function() {
  size <- getOption("dravik.chunk_size")
  if (is.null(size)) default_chunk_size else size
}

chunk_size <- function(call = NULL) {
  size <- chunk_size_option()
  if (!is_chunk_size(size)) {
    stop_dravik(sprintf("option `dravik.chunk_size` must be a single positive whole number, not %s.",
                        describe_number(size, is.numeric(size) && !is.factor(size))), call)
  }
  as.integer(min(max(size, min_chunk_size), .Machine$integer.max))
}

# A chunk size is a count of elements: a finite whole number from 1 on.
is_chunk_size <- function(size) {
  is.numeric(size) && !is.factor(size) && length(size) == 1L && !is.na(size) && size >= 1 &&
    size < Inf && size == floor(size)
}

# Collects the young generation when `pending`, the elements done since the
# last collection, reach gc_elements; returns what is then pending.
collect_garbage <- function(pending) {
  if (pending < gc_elements) {
    return(pending)
  }
  gc(full = FALSE)
  0
}

# Widths (ends = FALSE) or ends (ends = TRUE) for the recycled coverage,
# meanlog and sdlog, after the argument checks; their natural logarithms
# with log_scale = TRUE.  The values are the n widths, or the n lower ends
# followed by the n upper ends, with the attributes of the result.
hdi_values <- function(coverage, meanlog, sdlog, tol, ends, progress, call,
                       log_scale = FALSE) {
  n <- length(coverage)
  if (length(meanlog) != n || length(sdlog) != n) {
    n <- if (n && length(meanlog) && length(sdlog)) {
      max(n, length(meanlog), length(sdlog))
    } else 0L
  }
  # The chunk size matters (and its option is read) only from two elements.
  size <- if (n > 1L) chunk_size(call) else 1L
  tol <- as.double(tol)

  attrs <- result_attributes(coverage, meanlog, sdlog, n, ends)
  if (n <= size) {
    # One chunk (or none): the whole call, without the loop's bookkeeping.
    res <- if (n == 0L) {
      list(values = double(0), nan_made = FALSE)
    } else {
      chunk_values(slice_of(coverage, 1L, n, n, keep_scalar = TRUE),
                   slice_of(meanlog, 1L, n, n), slice_of(sdlog, 1L, n, n), tol, ends,
                   log_scale)
    }
    out <- res$values
    if (!is.null(attrs)) attributes(out) <- attrs
  } else {
    # The drivers give the result its attributes themselves, in the frame
    # that made it: modified anywhere else, a long result would be copied.
    progress <- check_progress_option(progress, call)
    res <- if (parallel_workers(n, size) > 1L) {
      parallel_values(coverage, meanlog, sdlog, tol, ends, n, size, progress, attrs, call,
                      log_scale = log_scale)
    } else {
      sequential_values(coverage, meanlog, sdlog, tol, ends, n, size, progress, attrs,
                        log_scale)
    }
    out <- res$values
  }
  # An S4 numeric gives its class to the result as in qlnorm(), which
  # copies the object bit with the attributes.
  if (!ends && isS4(attrs_source(coverage, meanlog, sdlog, n))) out <- asS4(out)
  if (res$nan_made) warning(simpleWarning("NaNs produced", call))
  out
}

# The lean paths of small everyday calls.  They run the checks of the
# general path on primitives alone and return the same values; NULL sends
# the call down the general path, which also makes every error and warning.
# A classed argument (a factor, an S4 numeric, integer64, or an object that
# some other method handles) always goes down the general path.
#
# lean_edge(): the width (ends = FALSE) or the ends, on either scale, of one
# element outside the routine's region, from the plain doubles that the
# lean paths of lnormHdiWidth() and lnormHdi() made of their arguments, by
# edge_hdi() itself, as valid_values() computes it (so with the same bits);
# NULL when the parameters are not valid (or meanlog is missing), or a
# value is NaN, which needs the warning of the general path.
lean_edge <- function(coverage, meanlog, sdlog, ends, log_scale) {
  # NA in coverage or sdlog makes the test NA.
  valid <- coverage >= 0 && coverage < 1 && sdlog >= 0 && sdlog < Inf && !is.na(meanlog)
  if (is.na(valid) || !valid) {
    return(NULL)
  }
  e <- edge_hdi(coverage, meanlog, sdlog, ends, log_scale)
  if (!ends) {
    return(if (!is.nan(e$width)) e$width)
  }
  if (is.nan(e$lower) || is.nan(e$upper)) {
    return(NULL)
  }
  v <- scalar_interval
  v[1L] <- e$lower
  v[2L] <- e$upper
  v
}

# lean_values(): widths or ends (on either scale) of one coverage and plain
# double parameters of length 1 or n without attributes, n within one
# chunk and every argument valid, by valid_values() as the general path
# computes them, without its bookkeeping.
lean_values <- function(coverage, meanlog, sdlog, tol, ends, log_scale) {
  n <- length(sdlog)
  # The size first: a long call must not pay for the scans below.
  size <- chunk_size_option()
  if (!(is_chunk_size(size) && (n <= size || n <= min_chunk_size))) {
    return(NULL)
  }
  if (!(length(coverage) == 1L && is.double(coverage) && is.double(meanlog) &&
        is.double(sdlog) && is.double(tol) && length(tol) == 1L &&
        is.null(attributes(coverage)) && is.null(attributes(meanlog)) &&
        is.null(attributes(sdlog)) && is.null(attributes(tol)) && !is.na(coverage) &&
        coverage >= 0 && coverage < 1 && !is.na(tol) && tol > 0 && tol <= tol_max &&
        n >= 1L && (length(meanlog) == n || length(meanlog) == 1L) &&
        is.logical(log_scale) && length(log_scale) == 1L && !is.na(log_scale) &&
        !anyNA(meanlog) && !anyNA(sdlog) && min(sdlog) >= 0 && max(sdlog) < Inf)) {
    return(NULL)
  }
  if (length(meanlog) == 1L) meanlog <- rep_len(meanlog, n)
  v <- valid_values(coverage, meanlog, sdlog, tol, ends, log_scale)
  # NaN (a point at infinity) needs the warning of the general path.
  if (anyNA(v)) {
    return(NULL)
  }
  if (ends) attributes(v) <- ends_attributes(n)
  v
}

# All n elements, one chunk after the other, in this process.
sequential_values <- function(coverage, meanlog, sdlog, tol, ends, n, size, progress,
                              attrs = NULL, log_scale = FALSE) {
  out <- double(if (ends) 2 * n else n)
  nan_made <- FALSE
  if (progress) {
    cli::cli_progress_bar(if (ends) "Computing intervals" else "Computing interval widths",
                          total = n, clear = TRUE, .envir = environment())
  }
  first <- 1
  pending <- 0
  # The first chunk, and every chunk after one of many elements of the
  # edges, is of at most edge_chunk elements: see edge_chunk.
  step <- min(size, edge_chunk)
  while (first <= n) {
    last <- min(first + step - 1, n)
    res <- chunk_values(slice_of(coverage, first, last, n, keep_scalar = TRUE),
                        slice_of(meanlog, first, last, n), slice_of(sdlog, first, last, n),
                        tol, ends, log_scale)
    out[chunk_index(first, last, n, ends)] <- res$values
    nan_made <- nan_made || res$nan_made
    # Each chunk leaves a few of its own size in garbage (the copies .C
    # makes among them), and an element of the edges some hundred doubles
    # (edge_chunk), counted as edge_weight elements.  Collecting the young
    # generation, which is cheap, keeps the peak near the result instead of
    # letting that garbage pile up to the collector's next threshold.
    # (res <- NULL drops the chunk's values as rm() would, without rm()'s
    # cost of some 10 microseconds.)
    edges <- res$edges
    dear <- res$dear
    res <- NULL
    pending <- collect_garbage(pending + (last - first + 1) + edge_weight * edges)
    step <- if (edges * edge_weight >= gc_elements) min(size, edge_chunk) else
      if (dear) min(size, dear_chunk) else size
    if (progress) cli::cli_progress_update(set = last)
    first <- last + 1
  }
  if (!is.null(attrs)) attributes(out) <- attrs
  list(values = out, nan_made = nan_made)
}

# Where the values of elements first..last go in the result: the widths, or
# the lower ends followed by the upper ends.
chunk_index <- function(first, last, n, ends) {
  if (ends) c(first:last, (n + first):(n + last)) else first:last
}

# Elements first..last of x recycled to length n, as a plain double vector.
# A scalar stays a scalar when keep_scalar: `coverage` then needs no
# grouping, and a parallel slice ships the one number.
slice_of <- function(x, first, last, n, keep_scalar = FALSE) {
  len <- length(x)
  if (len == 1L && keep_scalar) {
    return(if (is.double(x) && is.null(attributes(x))) x else as.double(x))
  }
  if (len == n && first == 1L && last == n && is.double(x) && is.null(attributes(x))) {
    return(x) # the whole of a plain double vector: no copy
  }
  x <- if (len == n) x[first:last]
       else if (len == 1L) rep_len(x, last - first + 1)
       else x[(first:last - 1L) %% len + 1L]
  attributes(x) <- NULL
  as.double(x)
}

# Values of one chunk, as list(values, nan_made, edges, dear).  Missing
# parameters give NA or NaN as R's distribution functions do, invalid ones
# NaN, without reaching the routine; the rest are valid and go to
# valid_values().  nan_made flags NaN made from non-missing parameters, for
# the "NaNs produced" warning; edges counts the elements computed by the
# methods of the edges; dear says the chunk made garbage of many times its
# size (see dear_chunk).
chunk_values <- function(coverage, meanlog, sdlog, tol, ends, log_scale = FALSE) {
  # The common case, every parameter valid, is settled by single passes that
  # allocate nothing.
  if (!anyNA(meanlog) && !anyNA(sdlog) && min(sdlog, Inf) >= 0 && max(sdlog, 0) < Inf) {
    edge <- edge_elements(coverage, meanlog, sdlog)
    v <- valid_values(coverage, meanlog, sdlog, tol, ends, log_scale, edge)
    return(list(values = v, nan_made = anyNA(v), edges = length(edge),
                dear = length(coverage) > 1L && min(coverage) != max(coverage)))
  }
  m <- length(sdlog)
  missing <- is.na(meanlog) | is.na(sdlog)
  invalid <- !missing & (sdlog < 0 | sdlog == Inf)
  ok <- which(!(missing | invalid))
  w <- double(m)
  w[missing | invalid] <- NaN
  # As in R's distribution functions, NA wins over NaN.
  w[(is.na(meanlog) & !is.nan(meanlog)) | (is.na(sdlog) & !is.nan(sdlog))] <- NA
  if (length(coverage) > 1L) coverage <- coverage[ok]
  meanlog <- meanlog[ok]
  sdlog <- sdlog[ok]
  edge <- edge_elements(coverage, meanlog, sdlog)
  v <- valid_values(coverage, meanlog, sdlog, tol, ends, log_scale, edge)
  nan_made <- any(invalid) || anyNA(v)
  if (ends) {
    w <- c(w, w)
    ok <- c(ok, m + ok)
  }
  w[ok] <- v
  list(values = w, nan_made = nan_made, edges = length(edge), dear = TRUE)
}

# A chunk with missing or invalid parameters (masks, the compacted valid
# elements, their values and the scatter back) or with several coverages
# (their order, the sorted runs and each run's parameters, by_coverage())
# leaves garbage of some twenty-five times its own size, against some six
# for an everyday one: in chunks of the default size, a peak of 1.5 to 1.7
# times the result at 10^7 elements (bench/memory.R).  After such a chunk
# the loop of sequential_values() takes chunks of dear_chunk elements,
# collecting after each (gc_elements), which brings the garbage to a
# quarter; the bookkeeping of a chunk of this size is a small part of its
# work.
dear_chunk <- 65536L

# Widths, or lower and upper ends, of valid elements (their logarithms with
# log_scale): the compiled routine for those it delivers exactly, the
# methods of edges.R for the others.  The routine's elements are positive
# normal numbers, whose logarithms are as accurate as they are: a relative
# error r of a value is an absolute error r of its logarithm, to which log()
# adds half an ulp.
valid_values <- function(coverage, meanlog, sdlog, tol, ends, log_scale = FALSE,
                         edge = edge_elements(coverage, meanlog, sdlog)) {
  if (is.null(edge)) {
    w <- by_coverage(coverage, meanlog, sdlog, tol)
    if (!ends) {
      return(if (log_scale) log(w) else w)
    }
    return(interval_ends(w, meanlog, sdlog, log_scale))
  }
  m <- length(sdlog)
  scalar <- length(coverage) == 1L
  e <- edge_pieces(coverage, meanlog, sdlog, edge, ends, log_scale)
  if (length(edge) == m) {
    # Every element (a single one, say) is the edge methods' (edge is 1:m).
    return(if (ends) c(e$lower, e$upper) else e$width)
  }
  rest <- seq_len(m)[-edge]
  w <- double(m)
  if (length(rest)) {
    w[rest] <- by_coverage(if (scalar) coverage else coverage[rest],
                           meanlog[rest], sdlog[rest], tol)
  }
  if (!ends) {
    if (log_scale) w <- log(w)
    w[edge] <- e$width
    return(w)
  }
  v <- c(w, w)
  if (length(rest)) {
    v[c(rest, m + rest)] <- interval_ends(w[rest], meanlog[rest], sdlog[rest], log_scale)
  }
  v[c(edge, m + edge)] <- c(e$lower, e$upper)
  v
}

# The methods of the edges (edges.R) make some forty temporaries the size of
# their input (masks, the compacted vectors of the Newton iterations, the
# terms of the series): an element leaves some hundred doubles of garbage,
# against a few for an element of the routine.  A whole chunk of them would
# leave garbage of many times the chunk, which, piled up to the collector's
# next threshold, made a peak of three to five times the result.  So they
# are worked through in pieces of edge_chunk elements, the garbage of each
# collected (the young generation) as soon as it is made: a chunk that
# holds more than a piece of them collects after each piece (edge_pieces()),
# and the loop of sequential_values() then takes chunks of edge_chunk
# elements, collecting after each, while they hold many.  (Collections
# inside a chunk alone would not do: the chunk's own vectors, alive at each
# one, would be promoted to the older generations, which the young
# collections leave alone.)  A piece of 16384 elements leaves some 20 MB of
# garbage and takes some 12 ms, against a millisecond for the collection;
# vectors of its size also stay in the processor's caches, so the pieces
# cost no time (measured at 10^7 elements in each regime: the same time
# per element within the noise, a peak of at most 1.3 times the result,
# bench/memory.R; pieces of 32768 made 1.5 to 1.7 times).
# edge_weight counts an element of the edges in elements of the routine,
# for the pace of the collections (gc_elements).  Each element depends on
# its own parameters alone, so the values are those of one call on all.
edge_chunk <- 16384L
edge_weight <- 20

edge_pieces <- function(coverage, meanlog, sdlog, edge, ends, log_scale) {
  m <- length(edge)
  scalar <- length(coverage) == 1L
  if (m <= edge_chunk) {
    return(edge_hdi(if (scalar) coverage else coverage[edge], meanlog[edge], sdlog[edge],
                    ends, log_scale))
  }
  width <- double(m)
  lower <- upper <- if (ends) double(m)
  first <- 1L
  while (first <= m) {
    last <- min(first + edge_chunk - 1L, m)
    at <- first:last
    j <- edge[at]
    e <- edge_hdi(if (scalar) coverage else coverage[j], meanlog[j], sdlog[j], ends, log_scale)
    width[at] <- e$width
    if (ends) {
      lower[at] <- e$lower
      upper[at] <- e$upper
    }
    e <- NULL
    gc(full = FALSE)
    first <- last + 1L
  }
  list(width = width, lower = lower, upper = upper)
}

# The routine takes one coverage per call.  A vector of coverages is sorted
# into runs of equal values, one call per run; a run of one element is
# called on its own, which costs no more than the call itself.
by_coverage <- function(coverage, meanlog, sdlog, tol) {
  m <- length(sdlog)
  if (!m) {
    return(double(0))
  }
  routine <- native$fixed_covg
  if (length(coverage) == 1L || min(coverage) == max(coverage)) {
    return(.C(routine, coverage[1L], meanlog, sdlog, m, double(m), tol, NAOK = TRUE)[[5L]])
  }
  o <- order(coverage, method = "radix")
  sorted <- coverage[o]
  starts <- which(c(TRUE, sorted[-1L] != sorted[-m]))
  stops <- c(starts[-1L] - 1L, m)
  w <- double(m)
  for (r in seq_along(starts)) {
    a <- starts[r]
    b <- stops[r]
    if (a == b) {
      # A run of one, the whole of an all-distinct vector: the literal 0 as
      # the output vector spares a call of double() on every element.
      i <- o[a]
      w[i] <- .C(routine, sorted[a], meanlog[i], sdlog[i], 1L, 0, tol, NAOK = TRUE)[[5L]]
    } else {
      i <- o[a:b]
      k <- b - a + 1L
      w[i] <- .C(routine, sorted[a], meanlog[i], sdlog[i], k, double(k), tol,
                 NAOK = TRUE)[[5L]]
    }
  }
  w
}

# The ends of the interval from its width w and the mode m = exp(mu - sigma^2):
# L U = m^2 and U - L = w give U = w/2 + sqrt((w/2)^2 + m^2) and L = m^2 / U.
# hypot() (through Mod()) and L = m (m / U) avoid squaring w or m, so neither
# end overflows or underflows while it is representable itself.  It is used
# only where the routine is exact, where the width and the mode are positive
# normal numbers; zero, infinite and NaN cases are the edge methods' own.
# Returns the lower ends followed by the upper ends.  Long calls make many
# of these, so it makes few temporaries: their garbage is what sets the peak
# memory of lnormHdi().
#
# With log_scale, ln L and ln U instead.  U is a normal number wherever the
# routine is used, and ln U = log(U) is as accurate as U.  L may underflow
# there (e^-832 at sdlog 20 and coverage 0.95), so ln L = 2 (mu - sigma^2) -
# ln U comes from L U = m^2: its error is a few eps times |mu| + sigma^2 +
# ln U, within the bound, whose condition number counts those terms.
interval_ends <- function(w, meanlog, sdlog, log_scale = FALSE) {
  mode <- exp(meanlog - sdlog * sdlog)
  half <- 0.5 * w
  # half + i m, exactly (i m is 0 + m i), without the closure complex().
  upper <- Mod(half + mode * 1i) + half
  if (log_scale) {
    ln_u <- log(upper)
    return(c(2 * (meanlog - sdlog * sdlog) - ln_u, ln_u))
  }
  c(mode * (mode / upper), upper)
}

# The attributes of the result, as R's distribution functions give them:
# those of the first argument that has the full length (all of them: names,
# dim, class, tsp, ...).  The ends are a matrix with columns lower and
# upper, its rows named like the widths.
result_attributes <- function(coverage, meanlog, sdlog, n, ends) {
  full <- attrs_source(coverage, meanlog, sdlog, n)
  if (ends) ends_attributes(n, names(full)) else attributes(full)
}

# The first argument that has the full length n.
attrs_source <- function(coverage, meanlog, sdlog, n) {
  if (length(coverage) == n) coverage else if (length(meanlog) == n) meanlog else sdlog
}

ends_attributes <- function(n, names = NULL) {
  list(dim = c(n, 2L), dimnames = list(names, c("lower", "upper")))
}

# A single interval, made once, into whose copy the lean path of lnormHdi()
# writes the two ends: cheaper than giving each result its attributes.
scalar_interval <- local({
  v <- double(2L)
  attributes(v) <- ends_attributes(1L)
  v
})
