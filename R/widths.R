# The chunked driver between the user-facing functions and the compiled
# routine dravikFixedCovg.  .C copies every argument, so the routine is never
# handed whole inputs: each chunk is recycled, screened and sent on its own,
# and its widths are written into the one result vector.

default_chunk_size <- 262144L

chunk_size <- function() {
  size <- getOption("dravik.chunk_size", default_chunk_size)
  if (!is.numeric(size) || length(size) != 1L || is.na(size) || size < 1) {
    stop_dravik("option `dravik.chunk_size` must be a single positive whole number.")
  }
  as.integer(min(size, .Machine$integer.max))
}

# Widths for recycled coverage, meanlog and sdlog, after argument checks.
widths <- function(coverage, meanlog, sdlog, tol, progress) {
  lengths <- c(length(coverage), length(meanlog), length(sdlog))
  if (any(lengths == 0L)) {
    return(numeric(0))
  }
  n <- max(lengths)
  out <- double(n)
  size <- chunk_size()
  tol <- as.double(tol)
  nan_made <- FALSE

  if (progress && n > size) {
    cli::cli_progress_bar("Computing interval widths", total = n, clear = TRUE,
                          .envir = environment())
  }
  first <- 1
  while (first <= n) {
    last <- min(first + size - 1, n)
    idx <- first:last
    res <- chunk_widths(chunk_of(coverage, idx, n, keep_scalar = TRUE),
                        chunk_of(meanlog, idx, n), chunk_of(sdlog, idx, n), tol)
    out[idx] <- res
    nan_made <- nan_made || isTRUE(attr(res, "nan_made"))
    if (n > size) {
      # Each chunk leaves a few of its own size in garbage (the copies .C
      # makes among them).  Collecting the young generation, which is cheap,
      # keeps the peak near the result instead of letting that garbage pile
      # up to the collector's next threshold.
      rm(res)
      gc(full = FALSE)
      if (progress) cli::cli_progress_update(set = last)
    }
    first <- last + 1
  }
  if (nan_made) warning("NaNs produced", call. = FALSE)

  # Attributes as R's distribution functions give them: from the first
  # argument that has the full length.
  full <- list(coverage, meanlog, sdlog)[[which(lengths == n)[1L]]]
  if (!is.null(attributes(full))) {
    keep <- attributes(full)
    attributes(out) <- keep[names(keep) %in% c("names", "dim", "dimnames")]
  }
  out
}

# Elements idx of x recycled to length n, as plain doubles.  A scalar stays a
# scalar for `coverage` (keep_scalar), which saves grouping it per chunk.
chunk_of <- function(x, idx, n, keep_scalar = FALSE) {
  len <- length(x)
  if (len == n && len == length(idx) && is.double(x) && is.null(attributes(x))) {
    return(x) # the whole of a plain double vector: no copy
  }
  x <- if (len == n) x[idx]
       else if (len == 1L) { if (keep_scalar) x else rep_len(x, length(idx)) }
       else x[(idx - 1L) %% len + 1L]
  attributes(x) <- NULL
  as.double(x)
}

# Widths of one chunk.  Missing parameters give NA and invalid ones NaN,
# without reaching the routine; the rest go to it.  The attribute nan_made
# flags NaN from non-missing parameters, invalid ones or not (the routine's
# exp overflow times underflow), for the "NaNs produced" warning.
chunk_widths <- function(coverage, meanlog, sdlog, tol) {
  # The common case, every parameter valid, is settled by single passes that
  # allocate nothing.
  if (!anyNA(meanlog) && !anyNA(sdlog) && min(sdlog) >= 0 && max(sdlog) < Inf) {
    w <- by_coverage(coverage, meanlog, sdlog, tol)
    attr(w, "nan_made") <- anyNA(w)
    return(w)
  }
  missing <- is.na(meanlog) | is.na(sdlog)
  invalid <- !missing & (sdlog < 0 | is.infinite(sdlog))
  ok <- which(!(missing | invalid))
  w <- rep(NA_real_, length(sdlog))
  w[invalid] <- NaN
  if (length(coverage) > 1L) coverage <- coverage[ok]
  w[ok] <- by_coverage(coverage, meanlog[ok], sdlog[ok], tol)
  attr(w, "nan_made") <- any(invalid) || anyNA(w[ok])
  w
}

# The routine takes one coverage per call: one call per distinct value.
by_coverage <- function(coverage, meanlog, sdlog, tol) {
  if (!length(sdlog)) {
    return(double(0))
  }
  if (length(coverage) == 1L) {
    return(fixed_coverage(coverage, meanlog, sdlog, tol))
  }
  values <- unique(coverage)
  if (length(values) == 1L) {
    return(fixed_coverage(values, meanlog, sdlog, tol))
  }
  w <- double(length(sdlog))
  for (g in split(seq_along(coverage), match(coverage, values))) {
    w[g] <- fixed_coverage(coverage[g[1L]], meanlog[g], sdlog[g], tol)
  }
  w
}

# One call of the compiled routine: one coverage, any number of elements.
fixed_coverage <- function(coverage, meanlog, sdlog, tol) {
  n <- length(sdlog)
  .C("dravikFixedCovg",
     covg = coverage, meanLog = meanlog, sdLog = sdlog, n = n,
     width = double(n), tol = tol,
     NAOK = TRUE, PACKAGE = "dravik")$width
}
