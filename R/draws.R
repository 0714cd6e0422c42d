# rvar and distribution arguments.  lnormHdiWidth() and lnormHdi() take
# posterior's rvars (random variables held as arrays of draws) in any of
# `coverage`, `meanlog` and `sdlog`, and a distributional vector of
# log-normal distributions in `meanlog`.  Each is reduced to one numeric call
# of the general path: an rvar to its draws, broadcast against the other
# arguments as posterior's arithmetic broadcasts them, a distribution vector
# to its parameters.  Every element depends on its own parameters alone, so
# the values are bit for bit those of the numeric call on the draws, with
# its checks, warnings, logarithms and parallel path; only the shape of the
# result is the rvar's.  posterior and distributional are loaded only when
# such an argument arrives, and dravik defines no method for their classes:
# the functions test for the classes themselves.

draws_classes <- c("rvar", "distribution")

# Whether an argument is an rvar or a distribution.  The functions ask only
# when one is classed, and other classes (a ts, an S4 numeric) cost one
# inherits() each before they go on to the general path.
any_draws <- function(coverage, meanlog, sdlog) {
  (is.object(coverage) && inherits(coverage, draws_classes)) ||
    (is.object(meanlog) && inherits(meanlog, draws_classes)) ||
    (is.object(sdlog) && inherits(sdlog, draws_classes))
}

# The call of lnormHdiWidth() (ends = FALSE) or lnormHdi() (ends = TRUE)
# when any_draws().  `sdlog_missing` is whether the user left sdlog out.
draws_hdi <- function(coverage, meanlog, sdlog, sdlog_missing, tol, progress, progress_given,
                      log_scale, ends, call) {
  rvars <- c(inherits(coverage, "rvar"), inherits(meanlog, "rvar"), inherits(sdlog, "rvar"))
  distribution <- inherits(meanlog, "distribution")
  for (arg in c("coverage", "sdlog")) {
    if (inherits(get(arg), "distribution")) {
      stop_dravik(sprintf(paste0(
        "`%s` must be numeric or an rvar, not a distribution: a vector of log-normal ",
        "distributions goes in `meanlog`, with `sdlog` left out."), arg), call)
    }
  }
  if (distribution) {
    if (!sdlog_missing) {
      stop_dravik(paste0(
        "`sdlog` must be left out when `meanlog` is a distribution: each log-normal ",
        "distribution carries its own sdlog."), call)
    }
    p <- lognormal_parameters(meanlog, call)
    meanlog <- p$mu
    sdlog <- p$sigma
    if (!any(rvars)) {
      check_arguments(coverage, meanlog, sdlog, tol, progress, progress_given, call,
                      log_scale)
      out <- hdi_values(coverage, meanlog, sdlog, tol, ends, progress, call, log_scale)
      # The result takes the attributes of the first argument of full
      # length, as in the numeric call; when that is an unnamed coverage of
      # the same length (a single distribution beside a single coverage,
      # say), the distributions' names, which a user gave to them.
      nm <- names(meanlog)
      if (!is.null(nm) && length(coverage) == length(meanlog)) {
        if (!ends && is.null(attributes(out))) {
          names(out) <- nm
        } else if (ends && is.null(rownames(out))) {
          rownames(out) <- nm
        }
      }
      return(out)
    }
  }
  rvar_hdi(coverage, meanlog, sdlog, tol, progress, progress_given, log_scale, ends, call,
           named = c(FALSE, distribution, FALSE))
}

# ---- rvars -----------------------------------------------------------------
#
# An rvar's draws are an array whose first dimension runs over the draws
# (draws_of()); the draws of the chains follow one another.  posterior
# broadcasts rvars and numbers as arrays of draws: a number, or an rvar of
# a single draw, is a constant with one draw; dimensions are aligned from
# the first, the shorter list padded with 1s, and each dimension must be 1
# or that of the others; rvars of several draws must have as many.  The
# arguments are brought to that shape, S draws of the broadcast dimensions
# D, laid out as the result's draws array, and computed in one numeric call
# on vectors of length S prod(D).  The layout needs no copy for an rvar of
# the full shape (its draws are handed on as they are), and none for a
# scalar rvar either: the S draws of a single element, recycled, are its
# draws for every element, since the draws run fastest.  Other arguments
# are expanded.  The result's draws are the values with their dimensions
# set, given their draw names here so that rvar() finds nothing to change
# (which would copy them).

rvar_hdi <- function(coverage, meanlog, sdlog, tol, progress, progress_given, log_scale,
                     ends, call, named = c(FALSE, FALSE, FALSE)) {
  if (!requireNamespace("posterior", quietly = TRUE)) {
    stop_dravik("rvar arguments need the posterior package; install it.", call)
  }
  parts <- list(coverage = draws_part(coverage, "coverage", call),
                meanlog = draws_part(meanlog, "meanlog", call),
                sdlog = draws_part(sdlog, "sdlog", call))
  s <- common_ndraws(parts, call)
  draws_as_elements(parts, s, !named, call)
  d <- common_dim(parts, call)
  nchains <- common_nchains(parts, call)

  coverage <- broadcast_draws(parts$coverage, s, d)
  meanlog <- broadcast_draws(parts$meanlog, s, d)
  sdlog <- broadcast_draws(parts$sdlog, s, d)
  if (parts$coverage$rvar && length(coverage) &&
      (anyNA(coverage) || min(coverage) < 0 || max(coverage) >= 1)) {
    bad_coverage_draws(coverage, s, d, call)
  }
  check_arguments(coverage, meanlog, sdlog, tol, progress, progress_given, call, log_scale)
  out <- hdi_values(coverage, meanlog, sdlog, tol, ends, progress, call, log_scale)

  # The names and dimnames of the first argument of the full shape, as the
  # numeric call takes the attributes of the first of the full length.  A
  # number (a numeric argument of length 1 without dimensions) does not
  # count, as in posterior's arithmetic, where 0.9 + m and c(a = 0.9) + m
  # keep the name of an rvar m of length 1; the parameters of a named
  # distribution do (`named`).
  dimnames <- rep(list(NULL), length(d))
  for (k in seq_along(parts)) {
    p <- parts[[k]]
    if (p$number && !named[k]) next
    if (identical(padded_dim(p$dim, length(d)), d)) {
      if (!is.null(p$dimnames)) dimnames[seq_along(p$dimnames)] <- p$dimnames
      break
    }
  }
  attributes(out) <- list(
    dim = c(s, d, if (ends) 2L),
    dimnames = c(list(as.character(seq_len(s))), dimnames,
                 if (ends) list(c("lower", "upper")))
  )
  posterior::rvar(out, nchains = nchains)
}

# One argument as draws: its draws (the rvar's array, or the numbers), their
# number, the dimensions of one draw and their names, and the chains.
draws_part <- function(x, arg, call) {
  if (inherits(x, "rvar")) {
    draws <- posterior::draws_of(x)
    if (!is_number_vector(draws)) {
      stop_dravik(sprintf("`%s` must be a numeric rvar, not an rvar of %s.", arg,
                          if (is.factor(draws)) "factors" else
                            sprintf("type %s", typeof(draws))), call)
    }
    dim <- dim(draws)
    list(draws = draws, rvar = TRUE, number = FALSE, ndraws = dim[1L], dim = dim[-1L],
         dimnames = dimnames(draws)[-1L], nchains = posterior::nchains(x))
  } else {
    if (!is_number_vector(x)) {
      stop_dravik(sprintf("`%s` must be numeric or an rvar, not %s.", arg, describe(x)), call)
    }
    dim <- dim(x)
    list(draws = x, rvar = FALSE, number = is.null(dim) && length(x) == 1L, ndraws = 1L,
         dim = if (is.null(dim)) length(x) else dim,
         dimnames = if (is.null(dim)) {
           if (!is.null(names(x))) list(names(x))
         } else dimnames(x),
         nchains = 1L)
  }
}

# The number of draws of the result: that of the rvars of several draws,
# which must agree (an rvar of one draw is a constant, as a number is).
common_ndraws <- function(parts, call) {
  n <- vapply(parts, function(p) as.double(p$ndraws), 0)
  several <- n != 1
  if (length(unique(n[several])) > 1L) {
    args <- names(parts)[several]
    stop_dravik(sprintf(paste0(
      "%s are rvars with different numbers of draws (%s): the draws of rvars are taken ",
      "together one for one, so each rvar must have as many draws as the others (or ",
      "a single one)."),
      paste(sprintf("`%s`", args), collapse = " and "),
      paste(sprintf("%.0f", n[several]), collapse = " and ")), call)
  }
  if (any(several)) as.integer(n[several][1L]) else 1L
}

# The broadcast dimensions of one draw: the dimension lists padded with 1s
# to the longest, and in each place the size other than 1 (all such sizes
# must agree), or 1.
common_dim <- function(parts, call) {
  len <- max(vapply(parts, function(p) length(p$dim), 0L))
  dims <- vapply(parts, function(p) padded_dim(p$dim, len), integer(len))
  dims <- matrix(dims, nrow = len)
  d <- integer(len)
  for (k in seq_len(len)) {
    sizes <- unique(dims[k, dims[k, ] != 1L])
    if (length(sizes) > 1L) {
      shape <- vapply(parts, function(p) sprintf("[%s]", paste(p$dim, collapse = ",")), "")
      stop_dravik(sprintf(paste0(
        "The arguments cannot be broadcast to one shape: %s. Each dimension must be 1 or ",
        "the same in every argument, as in posterior's arithmetic."),
        paste(sprintf("`%s` has shape %s", names(parts), shape), collapse = ", ")), call)
    }
    d[k] <- if (length(sizes)) sizes else 1L
  }
  d
}

# A numeric argument whose first dimension (its length, for a vector) is
# the number of draws S of the rvars: broadcast as posterior broadcasts
# numbers, it would be a constant whose first dimension is an element
# dimension, so that every draw meets every one of its rows (an S x N
# matrix of posterior_linpred() beside an rvar gives S draws of S x N).
# Its rows are draws far more often than not, and the result of the
# broadcast is then wrong and S times too large, so this is an error that
# says how to write either meaning: rvar() for draws, as_rvar() for a
# constant.  It is no error when an rvar's own first dimension is S too,
# where the rows pair with that rvar's elements, nor for the parameters of
# a vector of distributions (only `numbers` are looked at).  It comes before
# the broadcast, whose own error would not say this.
draws_as_elements <- function(parts, s, numbers, call) {
  if (s == 1L) {
    return(invisible())
  }
  rvar_first <- vapply(parts, function(p) if (p$rvar) as.double(p$dim[1L]) else NA_real_, 0)
  if (any(rvar_first == s, na.rm = TRUE)) {
    return(invisible())
  }
  chains <- unique(unlist(lapply(parts, function(p) if (p$rvar && p$ndraws != 1L) p$nchains)))
  nchains <- if (length(chains) == 1L && chains != 1L) sprintf(", nchains = %d", chains) else ""
  for (k in seq_along(parts)) {
    arg <- names(parts)[k]
    p <- parts[[k]]
    if (numbers[k] && !p$rvar && !p$number && length(p$dim) && p$dim[1L] == s) {
      shape <- if (is.null(dim(p$draws))) sprintf("a numeric vector of length %d", s) else
        sprintf("a numeric array of dimensions %s", paste(p$dim, collapse = " x "))
      stop_dravik(sprintf(paste0(
        "`%s` is %s beside rvars of %d draws. Broadcast as a constant, its first ",
        "dimension would be one of the elements', and each draw would meet all %d of ",
        "its rows. If its rows are draws (as posterior_linpred() gives them), make it ",
        "an rvar: posterior::rvar(%s%s); if it is a constant, pass ",
        "posterior::as_rvar(%s)."),
        arg, shape, s, s, arg, nchains, arg), call)
    }
  }
  invisible()
}

padded_dim <- function(dim, len) {
  as.integer(c(dim, rep(1L, len - length(dim))))
}

# The chains of the result: those of the rvars of several draws, or one
# chain when there is no such rvar or when their numbers of chains differ.
# posterior's arithmetic then also gives one chain, without a word; here a
# warning says so, since the chains' diagnostics (R-hat, say) are lost.
common_nchains <- function(parts, call) {
  several <- vapply(parts, function(p) p$rvar && p$ndraws != 1L, NA)
  chains <- unique(vapply(parts[several], function(p) as.integer(p$nchains), 0L))
  if (length(chains) > 1L) {
    warning(structure(class = c("dravik_warning", "warning", "condition"), list(
      message = sprintf(paste0(
        "The rvar arguments have different numbers of chains (%s): the result has one ",
        "chain, as posterior's arithmetic gives it, and diagnostics by chain (R-hat) ",
        "no longer apply to it."), paste(chains, collapse = " and ")),
      call = call)))
    return(1L)
  }
  if (length(chains)) chains else 1L
}

# The draws of one argument laid out for the result of s draws of
# dimensions d: as they are when they have that shape (no copy), the one
# number of a constant, the s draws of a single element (recycled), each
# element of a constant of dimensions d repeated s times, and otherwise
# expanded, each dimension of size 1 repeated.
broadcast_draws <- function(p, s, d) {
  x <- p$draws
  own <- c(p$ndraws, padded_dim(p$dim, length(d)))
  if (!p$rvar) {
    x <- as.vector(x)  # no attributes, no class (a ts, an S4 numeric)
    if (is.object(x)) x <- unclass(x)
  }
  full <- c(s, d)
  if (identical(own, full)) {
    return(x)
  }
  if (prod(p$dim) == 1) {
    return(as.vector(x))
  }
  if (identical(own[-1L], d)) {
    return(rep(as.vector(x), each = s))  # a constant of the full dimensions
  }
  index <- lapply(seq_along(full), function(k) {
    if (own[k] == full[k]) seq_len(full[k]) else rep(1L, full[k])
  })
  a <- as.vector(x)
  dim(a) <- own
  as.vector(do.call(`[`, c(list(a), index, list(drop = FALSE))))
}

# A coverage rvar outside [0, 1) or missing in some draw: the error of the
# numeric call, with the draw and the element.
bad_coverage_draws <- function(coverage, s, d, call) {
  coverage <- as.double(coverage)
  bad <- which(is.na(coverage) | coverage < 0 | coverage >= 1)
  i <- bad[1L]
  what <- if (is.na(coverage[i])) "missing" else format(coverage[i], digits = 15)
  draw <- (i - 1) %% s + 1
  element <- (i - 1) %/% s + 1
  where <- if (length(coverage) == s || prod(d) == 1) "" else
    sprintf(" of element [%s]", paste(arrayInd(element, d), collapse = ","))
  stop_dravik(sprintf(
    "`coverage` must lie in [0, 1) and not be missing; draw %s%s is %s%s.",
    format(draw, scientific = FALSE), where, what,
    if (length(bad) > 1L) sprintf(" (%d such draws)", length(bad)) else ""
  ), call)
}

# ---- distributions ---------------------------------------------------------
#
# A distributional vector is a list (classes "distribution", "vctrs_vctr",
# "list", and its names) with one element per distribution; a log-normal
# element is a list of its fields mu and sigma (meanlog and sdlog), each one
# double, of class c("dist_lognormal", "dist_default").  parameters() gives
# them as mu and sigma too, but through a method call per element, some 30
# microseconds each: at 10^5 elements fifty times the call on the numbers.
# So the fields are read directly when the vector has exactly that shape,
# and parameters() (after the family check) gives them otherwise.

lognormal_parameters <- function(x, call) {
  if (!requireNamespace("distributional", quietly = TRUE)) {
    stop_dravik("distribution arguments need the distributional package; install it.", call)
  }
  if (!length(x)) {
    return(list(mu = double(0), sigma = double(0)))
  }
  p <- lognormal_fields(x)
  if (is.null(p)) {
    family <- tryCatch(stats::family(x), error = function(e) NULL)
    if (is.null(family) || anyNA(family) || any(family != "lognormal")) {
      bad_family(x, call)
    }
    p <- distributional::parameters(x)
    p <- list(mu = p[["mu"]], sigma = p[["sigma"]])
  }
  if (!is.null(names(x))) names(p$mu) <- names(x)
  p
}

# The fields mu and sigma of a vector of log-normal distributions read
# directly, or NULL when anything differs from the shape above.  The shape
# is not assumed: an element that distributional itself makes now must have
# it (else every vector goes to parameters()), and then each element of x
# must have exactly its class (a normal distribution, say, has fields mu
# and sigma too) and its fields must be, in order, mu and sigma, each one
# double.  The two passes over the elements, one for their classes and one
# for their fields, each read every element's attributes, scattered in
# memory: at 10^5 elements they cost some 2.4 times the numeric call, where
# parameters() costs some 47 times (bench/rvar.R).
lognormal_fields <- function(x) {
  element_class <- c("dist_lognormal", "dist_default")
  ref <- unclass(distributional::dist_lognormal(0.25, 2))
  if (!identical(ref, list(structure(list(mu = 0.25, sigma = 2), class = element_class))) ||
      !identical(oldClass(x), c("distribution", "vctrs_vctr", "list")) ||
      !all(names(attributes(x)) %in% c("names", "class"))) {
    return(NULL)
  }
  u <- unclass(x)
  names(u) <- NULL
  n <- length(u)
  if (!identical(lapply(u, oldClass), rep(list(element_class), n))) {
    return(NULL)
  }
  # The fields in order, each named by its element's names: mu and sigma
  # alternately when each element has its mu and then its sigma, each one
  # double (a field of another length would be named mu1, mu2, ... or
  # not at all).
  v <- unlist(u)
  if (!(is.double(v) && identical(names(v), rep(c("mu", "sigma"), n)))) {
    return(NULL)
  }
  names(v) <- NULL
  list(mu = v[c(TRUE, FALSE)], sigma = v[c(FALSE, TRUE)])
}

# The first element of x that is not log-normal, by its position and family.
bad_family <- function(x, call) {
  family <- vapply(seq_along(x), function(i) {
    f <- tryCatch(unname(stats::family(x[i])), error = function(e) NA_character_)
    if (length(f) == 1L) f else NA_character_
  }, "")
  bad <- which(is.na(family) | family != "lognormal")
  i <- bad[1L]
  stop_dravik(sprintf(
    "`meanlog` must be a vector of log-normal distributions; element %s is %s%s.",
    format(i, scientific = FALSE),
    if (is.na(family[i])) "missing" else sprintf("of family \"%s\"", family[i]),
    if (length(bad) > 1L) sprintf(" (%d such elements)", length(bad)) else ""
  ), call)
}
