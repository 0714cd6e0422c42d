# The reading of a mixture's draws, shared by every function that takes
# them (lnormMixHdi() and the mixture's distribution functions): meanlog,
# sdlog and weights as the S draws of N mixtures, checked once, with the
# errors that name what is wrong.
#
# The shapes.  A vector is one mixture of its S draws; an S x N matrix (the
# draws in rows, as posterior_linpred() and posterior's draws_matrix give
# them) or an rvar is N mixtures.  sdlog is one number, one per draw (a
# vector of S, or any S x 1 matrix: a draws_matrix of one variable, such as
# as_draws_matrix(fit)[, "sigma"]), the shape of meanlog, or an rvar.  The
# rule for a numeric argument beside an rvar is that of lnormHdiWidth()
# (draws_as_elements(), draws.R): a numeric argument whose first dimension
# is the rvar's number of draws is an error that says how to make it draws
# (rvar()) or a constant (as_rvar()), since posterior would broadcast its
# rows as elements.  weights are about the draws themselves and stay
# numeric: NULL, a vector of S (or an S x 1 matrix), or an S x N matrix with
# one column per observation, as weights(loo::psis(...), log = FALSE) gives
# them; each column is normalised on its own.  The labels of the
# observations (`element`) are always character.

# meanlog, sdlog, weights -> list of
#   mu       the draws' meanlog, an S x N double matrix (all S draws);
#   sg       sdlog: an S x N double matrix, a vector of S, or one number;
#   w        the normalised weights of the kept draws: a vector of
#            length(keep) summing to 1, or (by_obs) a length(keep) x N
#            matrix whose every column sums to 1, with 0 where that
#            column drops the draw;
#   keep     the draws kept (rows of mu): those of positive weight (in some
#            column, for a matrix);
#   by_obs   whether the weights are per observation (w a matrix);
#   s, n     the number of draws and of observations;
#   element  the observations' labels, character: the columns' names, else
#            their indices; an rvar's names, indices or "[i,j]".
mix_draws <- function(meanlog, sdlog, weights, call) {
  element <- NULL
  if (inherits(meanlog, "rvar") || inherits(sdlog, "rvar")) {
    if (!requireNamespace("posterior", quietly = TRUE)) {
      stop_dravik("rvar arguments need the posterior package; install it.", call)
    }
    parts <- list(meanlog = draws_part(meanlog, "meanlog", call),
                  sdlog = draws_part(sdlog, "sdlog", call))
    # The draws of rvars go together one for one, and a numeric argument
    # beside them follows lnormHdiWidth()'s rule (draws.R).
    draws_as_elements(parts, common_ndraws(parts, call), c(TRUE, TRUE), call)
    if (parts$meanlog$rvar) {
      element <- mix_rvar_labels(parts$meanlog)
      meanlog <- mix_rvar_matrix(parts$meanlog)
    }
    if (parts$sdlog$rvar) {
      p <- parts$sdlog
      if (prod(p$dim) == 1) {
        sdlog <- as.vector(p$draws)  # one sigma per draw
      } else {
        if (is.null(element)) element <- mix_rvar_labels(p)
        sdlog <- mix_rvar_matrix(p)
      }
    }
  }
  for (arg in c("meanlog", "sdlog")) {
    x <- get(arg)
    if (!is_number_vector(x)) {
      stop_dravik(sprintf("`%s` must be numeric, not %s.", arg, describe(x)), call)
    }
  }
  if (!is.null(dim(meanlog)) && length(dim(meanlog)) != 2L) {
    stop_dravik(sprintf(paste0(
      "`meanlog` must be a vector (one mixture) or a matrix with the draws in rows and ",
      "the observations in columns, not an array of %d dimensions."), length(dim(meanlog))),
      call)
  }
  if (is.matrix(meanlog)) {
    s <- nrow(meanlog)
    n <- ncol(meanlog)
    if (is.null(element)) {
      element <- if (!is.null(colnames(meanlog))) colnames(meanlog) else seq_len(n)
    }
  } else {
    s <- length(meanlog)
    n <- 1L
    if (is.null(element)) element <- 1L
  }
  element <- as.character(element)
  # A double matrix is used as it is (its chunks are taken out as they are
  # worked on), so that the call makes no copy of the draws.
  mu <- if (is.double(meanlog) && is.matrix(meanlog) && !is.object(meanlog)) meanlog else
    matrix(as.double(meanlog), s, n)
  if (s == 0L) stop_dravik("`meanlog` must hold at least one draw.", call)
  sg <- mix_sdlog(sdlog, s, n, call)
  wk <- mix_weights(weights, s, n, call)
  list(mu = mu, sg = sg, w = wk$w, keep = wk$keep, by_obs = wk$by_obs, s = s, n = n,
       element = element)
}

# sdlog as one number, a vector of S (an S x 1 matrix too) or an S x N
# matrix.
mix_sdlog <- function(sdlog, s, n, call) {
  if (is.matrix(sdlog) && ncol(sdlog) == 1L && nrow(sdlog) == s) {
    return(as.double(sdlog))  # one sigma per draw
  }
  if (is.matrix(sdlog)) {
    if (!identical(dim(sdlog), c(s, n))) {
      stop_dravik(sprintf(paste0(
        "`sdlog` is a %d x %d matrix, but `meanlog` has %d draws of %d observations: a ",
        "matrix `sdlog` must have the shape of `meanlog`, or one column (one sigma per ",
        "draw)."), nrow(sdlog), ncol(sdlog), s, n), call)
    }
    return(if (is.double(sdlog) && !is.object(sdlog)) sdlog else matrix(as.double(sdlog), s, n))
  }
  if (length(sdlog) == 1L || length(sdlog) == s) {
    return(as.double(sdlog))
  }
  stop_dravik(sprintf(paste0(
    "`sdlog` has length %d, but `meanlog` has %d draws: give one number, one per draw, ",
    "or a matrix of the shape of `meanlog`."), length(sdlog), s), call)
}

# The weights, checked and normalised: list(w, keep, by_obs) as mix_draws()
# returns them.
mix_weights <- function(weights, s, n, call) {
  if (is.null(weights)) {
    return(list(w = rep(1 / s, s), keep = seq_len(s), by_obs = FALSE))
  }
  if (!is_number_vector(weights) || is.logical(weights)) {
    stop_dravik(sprintf("`weights` must be numeric or NULL, not %s.", describe(weights)),
                call)
  }
  by_obs <- is.matrix(weights) && ncol(weights) != 1L
  if (by_obs && !identical(dim(weights), c(s, n))) {
    stop_dravik(sprintf(paste0(
      "`weights` is a %d x %d matrix, but `meanlog` has %d draws of %d observations: give ",
      "one weight per draw, or an S x N matrix with one column of weights per observation."),
      nrow(weights), ncol(weights), s, n), call)
  }
  if (!by_obs && length(weights) != s) {
    stop_dravik(sprintf(paste0(
      "`weights` has length %d, but `meanlog` has %d draws: give one weight per draw, or an ",
      "S x N matrix with one column of weights per observation."), length(weights), s), call)
  }
  x <- as.double(weights)
  if (anyNA(x) || any(!is.finite(x)) || any(x < 0)) {
    # Log weights (weights() of loo::psis() gives them by default) are
    # negative: say so.
    hint <- if (!anyNA(x) && max(x) <= 0 && min(x) < 0) paste0(
      "`weights` must be finite and non-negative, not log weights: for ",
      "loo::psis(), pass weights(psis, log = FALSE)") else
        "`weights` must be finite and non-negative"
    bad_element(hint, x, is.na(x) | !is.finite(x) | x < 0, call)
  }
  if (!by_obs) {
    if (!(sum(x) > 0)) stop_dravik("`weights` must not all be 0.", call)
    nz <- mix_normalise(x)
    return(list(w = nz$w, keep = nz$keep, by_obs = FALSE))
  }
  dim(x) <- c(s, n)
  empty <- which(!(colSums(x) > 0))
  if (length(empty)) {
    stop_dravik(sprintf(
      "`weights` must not all be 0 in a column; column %s is all 0%s.",
      format(empty[1L], scientific = FALSE),
      if (length(empty) > 1L) sprintf(" (%d such columns)", length(empty)) else ""), call)
  }
  for (j in seq_len(n)) {
    nz <- mix_normalise(x[, j])
    col <- double(s)
    col[nz$keep] <- nz$w
    x[, j] <- col
  }
  keep <- which(rowSums(x > 0) > 0)
  list(w = x[keep, , drop = FALSE], keep = keep, by_obs = TRUE)
}

# The draws of positive weight and their weights normalised to sum 1: by
# the largest first, so that the sum cannot overflow.  A weight that
# rounds to 0 there drops out as a weight of 0 does.  Each column of a
# weight matrix goes through this alone, as a vector of weights does, so
# that its weights are those of a call on that column, bit for bit.
mix_normalise <- function(x) {
  keep <- which(x > 0)
  w <- x[keep] / max(x)
  w <- w / sum(w)
  if (any(w == 0)) {
    keep <- keep[w > 0]
    w <- w[w > 0]
  }
  list(w = w, keep = keep)
}

# The coverages of a call: a numeric vector of at least one, each in (0, 1).
mix_coverage <- function(coverage, call) {
  if (inherits(coverage, "rvar")) {
    stop_dravik(paste0("`coverage` must be numeric (the coverages of the regions), ",
                       "not an rvar: each region has one coverage."), call)
  }
  if (!is_number_vector(coverage) || is.logical(coverage) || is.object(coverage)) {
    stop_dravik(sprintf("`coverage` must be numeric, not %s.", describe(coverage)), call)
  }
  if (!length(coverage)) stop_dravik("`coverage` must hold at least one coverage.", call)
  coverage <- as.double(coverage)
  if (anyNA(coverage) || any(coverage <= 0) || any(coverage >= 1)) {
    bad_element("`coverage` must lie in (0, 1) and not be missing", coverage,
                is.na(coverage) | coverage <= 0 | coverage >= 1, call)
  }
  coverage
}

# The draws of an rvar as an S x N matrix, the elements in columns.
mix_rvar_matrix <- function(p) {
  matrix(as.double(p$draws), p$ndraws, prod(p$dim))
}

# The labels of an rvar's elements: its names, its indices, or "[i,j]" for
# an array (with its dimnames where it has them).
mix_rvar_labels <- function(p) {
  d <- p$dim
  if (length(d) == 1L) {
    if (!is.null(p$dimnames) && !is.null(p$dimnames[[1L]])) return(p$dimnames[[1L]])
    return(seq_len(d))
  }
  idx <- arrayInd(seq_len(prod(d)), d)
  parts <- lapply(seq_along(d), function(k) {
    nm <- if (!is.null(p$dimnames)) p$dimnames[[k]]
    if (is.null(nm)) as.character(idx[, k]) else nm[idx[, k]]
  })
  paste0("[", do.call(paste, c(parts, sep = ",")), "]")
}
