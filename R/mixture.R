# Highest-density regions of log-normal mixtures: lnormMixHdi().  A
# posterior predictive distribution of a log-normal model is the mixture
# sum_s w_s LN(mu_s, sigma_s^2) of its S draws; its highest-density region
# is the set {x : f(x) >= lambda} holding probability c, one or several
# intervals.  This file holds the user-facing function and the loop over
# coverages and chunks of observations (mix_slice(), one function of a
# range of observations, run in this process or, through mixture_work() of
# parallel-work.R, by the workers of a parallel call).  The reading of the
# draws is mix_draws() (mixture-draws.R); the numerical methods of a chunk
# are in mixture-region.R (the general method) and mixture-taylor.R (the
# common one-interval region).
#
# Data flow: lnormMixHdi() -> the coverages and the draws (mix_coverage(),
# mix_draws()) -> for each coverage, slices of whole chunks of observations
# -> mix_chunk() (mixture-region.R), one weight column at a time for
# weights by observation -> the rows of the result.

#' Highest-density regions of log-normal mixtures
#'
#' `lnormMixHdi()` returns the highest-density region of the mixture
#' \eqn{\sum_s w_s \mathrm{LN}(\mu_s, \sigma_s^2)}{sum_s w_s LN(mu_s, sigma_s^2)}:
#' the set of the highest density that holds probability `coverage`, one
#' interval or several disjoint ones. With posterior draws of a log-normal
#' model's parameters as the components, it is the exact highest-density
#' region of the posterior predictive distribution.
#'
#' @section The region and how it is computed:
#' With \eqn{y = \ln x}{y = log x}, the density at \eqn{x = e^y} is
#' \deqn{g(y) = \sum_s w_s \phi\left(\frac{y - \mu_s}{\sigma_s}\right) \frac{e^{-y}}{\sigma_s} = \sum_s a_s \phi\left(\frac{y - m_s}{\sigma_s}\right) \frac{1}{\sigma_s},}{g(y) = sum_s w_s phi((y - mu_s)/sigma_s) exp(-y)/sigma_s = sum_s a_s phi((y - m_s)/sigma_s)/sigma_s,}
#' with \eqn{m_s = \mu_s - \sigma_s^2}{m_s = mu_s - sigma_s^2} and
#' \eqn{a_s = w_s e^{\sigma_s^2/2 - \mu_s}}{a_s = w_s exp(sigma_s^2/2 - mu_s)}:
#' a Gaussian mixture on the log scale. The region is
#' \eqn{\{x : f(x) \ge \lambda\}}{{x : f(x) >= lambda}} for the level
#' \eqn{\lambda}{lambda} at which it holds probability \eqn{c}; each of its
#' intervals has density \eqn{\lambda}{lambda} at both ends.
#'
#' Every critical point of \eqn{g} lies between the smallest and the largest
#' \eqn{m_s}. When their spread is at most the smallest \eqn{\sigma_s}{sigma_s}
#' (the common case for a well-identified posterior), \eqn{g} is concave on
#' that span and has one mode, and the region is one interval. When the
#' draws' sdlog vary, that spread is often wider; a second test, on four
#' cells of the span, bounds the second derivative of \eqn{\log g}{log g}
#' (a variance of the components' slopes less their mean curvature) and
#' proves one mode for most such posteriors. Otherwise all
#' critical points are found with a certificate: the span is bisected until,
#' on each cell, exact bounds on every term of \eqn{g'} exclude 0 (no
#' critical point) or those of \eqn{g''} do (at most one, located by the
#' signs of \eqn{g'} at the cell's ends). No bound on the number of modes is
#' assumed. Between critical points \eqn{g} is monotone, and each end of the
#' region is one bracketed root there. The level is found by a safeguarded
#' Newton iteration on the mass, which falls with \eqn{\lambda}{lambda}
#' smoothly between critical values:
#' \eqn{dC/d\lambda = -\lambda \sum_{\mathrm{ends}} e^{y}/|g'(y)|}{dC/dlambda = -lambda sum_ends exp(y)/|g'(y)|}.
#' Everything is computed in log form, with the level relative to the
#' highest mode, so that nothing overflows and a coverage near 0 keeps its
#' digits; the mass outside the region is summed from the normal tails
#' directly, so that a coverage near 1 keeps its digits too.
#'
#' The common region, one interval, is found more directly. At each end
#' the mixture's distribution function on the log scale is a power series
#' in the end's move, whose coefficients are sums over the components of
#' Hermite polynomials, from one evaluation of the normal tails there. The two conditions, equal density at both ends and
#' the mass outside equal to \eqn{1 - c}, are solved by Newton's method on
#' these polynomials; the ends are kept when a bound on the series'
#' remainder (Cramér's inequality for Hermite functions) is below the
#' rounding, else the series is formed again at the ends found. The
#' interval is shown to be the region: either it holds every \eqn{m_s}
#' (\eqn{g} rises up to the smallest and falls beyond the largest) and,
#' between them, the sum of each term's smaller value at the ends of a few
#' cells exceeds the level; or \eqn{g} is shown to have one mode, as above.
#' Any other mixture, and a coverage below 0.2, is computed by the general
#' method above.
#'
#' A mixture of one component (all weight on one draw, or all draws equal)
#' is a log-normal distribution, and its interval is that of [lnormHdi()],
#' bit for bit.
#'
#' @section Accuracy:
#' Each end is computed to the rounding of the level: a Newton step moves
#' it by less than \eqn{10^{-14}}{1e-14} of itself when it stops. The
#' level is solved until the mass (or, above coverage 1/2, the mass
#' outside) is within \eqn{2 \cdot 10^{-14}}{2e-14} of its target, relative
#' (by the polynomials, until their steps reach the rounding of the ends,
#' with a remainder below \eqn{10^{-17}}{1e-17} of that mass). So,
#' for well-conditioned ends, every end on the log scale is within
#' \eqn{10^{-12}}{1e-12} of its exact value relative to
#' \eqn{\max(1, |y|)}{max(1, |y|)}, the region has the exact number of
#' intervals, the masses sum to the coverage within \eqn{10^{-13}}{1e-13},
#' the mass outside is within \eqn{10^{-12}}{1e-12} of \eqn{1 - c}
#' relative to it when the coverage is near 1, and the density at every end
#' is the level within \eqn{10^{-12}}{1e-12} relative (plus the density's
#' own change over the rounding of the end, which matters only at the end
#' of a very narrow component). Measured against mpmath at 60 digits on a
#' table of 15 mixtures (two and five separated groups, a narrow spike
#' among broad draws, two narrow draws apart from broad ones,
#' well-identified posteriors of 100 and 400 draws,
#' coverage \eqn{10^{-6}}{1e-6}, \eqn{1 - 10^{-6}}{1 - 1e-6} and
#' \eqn{1 - 10^{-9}}{1 - 1e-9}, meanlog near 300, unequal weights, a wide
#' spread of meanlog, one draw; `tests/testthat/fixtures/mixture-reference.csv`),
#' the largest errors are \eqn{1.3 \cdot 10^{-15}}{1.3e-15} for an end,
#' \eqn{5 \cdot 10^{-16}}{5e-16} for a mass and \eqn{9 \cdot 10^{-16}}{9e-16}
#' for their sum, \eqn{5.4 \cdot 10^{-14}}{5.4e-14} relative for the mass
#' outside and \eqn{7.1 \cdot 10^{-15}}{7.1e-15} relative for the density.
#'
#' Some regions are ill-conditioned, and their errors grow with their
#' condition: an interval just born at a level a little below a local
#' maximum of the density (a sliver of small mass), or two intervals about
#' to merge at a level a little above a local minimum. There the mass
#' changes by a large factor times any change of the level, and the level,
#' a double, can set it only to within that factor times its rounding: in
#' random mixtures of two to ten components, the sum of the masses was
#' measured off the coverage by \eqn{4 \cdot 10^{-12}}{4e-12} where the
#' mass changed \eqn{10^4}{1e4} times as fast as the log level (a sliver of
#' mass \eqn{1.6 \cdot 10^{-4}}{1.6e-4} beside one of 0.5), and by up to
#' \eqn{7 \cdot 10^{-9}}{7e-9} for a sliver of mass \eqn{10^{-8}}{1e-8}
#' being born, whose mass changed \eqn{5 \cdot 10^4}{5e4} times as fast
#' (of 1200 random mixtures of 2 to 300 components, 5 were off by more
#' than \eqn{10^{-13}}{1e-13}, all of them such slivers). The ends stay within
#' the rounding of the level, and the density at them equal to it.
#'
#' @section Missing values and special components:
#' A missing draw (`NA` or `NaN` in `meanlog` or `sdlog`) of an observation
#' gives that observation one row whose ends, mass and density are `NA`
#' (`NaN` when all its missing draws are `NaN`), as [stats::qlnorm()] gives
#' `NA`. A negative or infinite sdlog gives `NaN` in the same way, with a
#' "NaNs produced" warning (of class `dravik_warning`). Draws of weight 0
#' drop out first, missing or not.
#'
#' A component with sdlog 0 is a point mass at \eqn{e^{\mu}}{exp(mu)}, and one
#' with meanlog `-Inf` or `Inf` a point mass at 0 or at infinity: each has
#' infinite density, so it belongs to the region before any point of finite
#' density. Such an atom is a row of its own, with `lower` equal to
#' `upper`, its weight as `mass` and `density` `Inf`, unless it lies inside
#' an interval, whose mass it joins. When the atoms hold the coverage or
#' more, the region is all of them, and its mass exceeds the coverage.
#'
#' @section At the edges of the double range:
#' A component of sdlog below \eqn{2^{-500}}{2^-500} whose peak density
#' exceeds \eqn{e^{80}}{e^80} times the sum of the other components' peaks
#' (and which, with the atoms, holds less than the coverage) is a point mass
#' at \eqn{e^{\mu}}{exp(mu)} for the region, exactly in double precision:
#' its interval holds its weight but for less than \eqn{10^{-35}}{1e-35} of
#' it and its ends lie within the rounding of \eqn{\mu}{mu}. It is a row
#' with `lower` equal to `upper` and its weight as `mass`, as an atom, but
#' with the level as its `density` (the density at the ends of its
#' interval), unless it lies inside an interval, whose mass it joins.
#'
#' An observation whose sdlog all lie below \eqn{2^{-100}}{2^-100}, or
#' whose meanlog exceed \eqn{2^{30}}{2^30} times its smallest sdlog, is
#' computed in units of its sdlog about one of its meanlog, so that its ends
#' keep their digits (`lnormMixHdi(0.9, c(0, 1e-205, 2e-205), 1e-200)` is
#' one interval of width some \eqn{3.3 \cdot 10^{-200}}{3.3e-200} on the log
#' scale). A coverage so small that the region lies within
#' \eqn{2^{-45}}{2^-45} of \eqn{\max(|y^*|, \min \sigma)}{max(|y*|, min sigma)}
#' of the highest mode \eqn{y^*}{y*} gives one row at the mode, with
#' `lower` equal to `upper`, the coverage as `mass` and the mode's density.
#' A mixture of one component takes its mass (the coverage) and its density
#' from [lnormHdi()]'s half-width where its ends lose their digits, so that
#' they stay right for sdlog up to the double range.
#'
#' The general method cannot represent the rest: an observation that it
#' must compute (one not of one component, nor shown by the one-interval
#' path) whose sdlog exceed 8192 (where the rounding of
#' \eqn{\sigma^2/2}{sigma^2/2} in the terms' exponents passes
#' \eqn{10^{-12}}{1e-12} of an end), lie more than \eqn{2^{100}}{2^100}
#' apart, or whose centres \eqn{m_s}{m_s} lie more than \eqn{2^{42}}{2^42}
#' of the smallest sdlog from its meanlog of largest weight, or apart
#' (where the rounding of the centres passes \eqn{2^{-10}}{2^-10} of a
#' sigma; the distances are taken from that meanlog, so that a huge common
#' meanlog, which rounds \eqn{\mu_s - \sigma_s^2}{mu_s - sigma_s^2} to
#' \eqn{\mu_s}{mu_s}, does not hide them) gives one
#' row of `NaN` with a warning of class `dravik_warning` that names it;
#' `lnormMixHdi(0.9, c(0, 1, 2), c(1, 1e150, 1))` is one. So does one
#' whose mass misses the coverage by more than \eqn{10^{-9}}{1e-9}
#' (relative) at the level solved to its rounding: the mass jumps across one
#' rounding step of the level there, as when a draw of tiny weight far off
#' (weight \eqn{10^{-207}}{1e-207} at meanlog \eqn{-2.5 \cdot 10^8}{-2.5e8})
#' is the highest mode, and the level about \eqn{2.5 \cdot 10^8}{2.5e8}
#' below it is rounded to some \eqn{10^{-8}}{1e-8}.
#'
#' @section Long calls:
#' The observations are worked through in chunks of about
#' `getOption("dravik.chunk_size", 262144)` draws times observations (at
#' 4000 draws, 65 observations), so that memory stays bounded whatever
#' their number. Under a [future][future::plan] plan of several workers a
#' long call goes over them in slices of whole chunks, with the deadlines,
#' the lost slices computed again, the build check and the one warning of
#' [lnormHdiWidth()]'s parallel path (see its section "Parallel and
#' distributed use"); the rows are bit for bit those of the call in one
#' process. At 4000 draws of a regression-like posterior an observation
#' takes some 1 to 2 ms in one process (1000 observations 1 to 2.5 s, as
#' the machine is quiet or busy), some 5 times less than a kernel
#' density estimate of 4000 predictive draws (`ggdist::hdi()`), and an
#' observation whose draws fall into two groups some 35 to 50 ms
#' (`vignette("dravik")`).
#'
#' @param coverage The probability the region holds: one number in
#'   \eqn{(0, 1)}, or one per observation.
#' @param meanlog The components' meanlog: a numeric vector of length S
#'   (one mixture), an S \eqn{\times}{x} N matrix with the draws in rows and
#'   the observations in columns (as `posterior_linpred()` and
#'   `posterior::as_draws_matrix()` give them), or an rvar of the posterior
#'   package, each of whose elements is one mixture of its draws.
#' @param sdlog The components' sdlog: one number, a vector of length S (one
#'   sigma per draw, for every observation), a matrix of the shape of
#'   `meanlog`, or an rvar (of one element, or of the elements of
#'   `meanlog`).
#' @param weights `NULL` for equal weights, or S non-negative finite numbers,
#'   not all 0 (importance weights), normalised to sum to 1. Draws of weight
#'   0 drop out.
#' @param log `TRUE` for the natural logarithms of the ends and of the
#'   density, `FALSE` for the values themselves.
#'
#' @return A data frame with one row per interval, ordered by element and
#'   then by `lower`:
#'   * `element`: the observation: the column of `meanlog` (its name when
#'     the columns are named, else its index), or the rvar's element (its
#'     name, its index, or `"[i,j]"` for an rvar array);
#'   * `lower`, `upper`: the ends of the interval; with `log = TRUE` their
#'     logarithms, finite wherever the ends themselves overflow or underflow;
#'   * `mass`: the mixture's probability of the interval (the masses of an
#'     observation sum to `coverage`);
#'   * `density`: the level \eqn{\lambda}{lambda}, the mixture's density at
#'     the ends, on the natural scale (the density of \eqn{X}, as
#'     [stats::dlnorm()] gives it); with `log = TRUE` its logarithm, as
#'     `dlnorm(log = TRUE)`, finite where the density itself underflows.
#'
#' @seealso [lnormHdi()] for a single log-normal distribution.
#'
#' @examples
#' # Two groups of draws: the predictive region is two intervals
#' lnormMixHdi(0.9, meanlog = c(0, 0, 3, 3), sdlog = 0.3)
#'
#' # A well-identified posterior: 1000 draws, one interval per observation
#' set.seed(1)
#' mu <- outer(rnorm(1000, 1, 0.05), c(0, 0.5, 1), "+")
#' sigma <- sqrt(1 / rgamma(1000, 50, 50))
#' lnormMixHdi(0.95, mu, sigma)
#' @export
lnormMixHdi <- function(coverage, meanlog, sdlog, weights = NULL, log = FALSE,
                        progress = getOption("dravik.progress", interactive())) {
  call <- sys.call()
  if (missing(coverage)) stop_missing("coverage", call)
  if (missing(meanlog)) stop_missing("meanlog", call)
  if (missing(sdlog)) stop_missing("sdlog", call)
  if (!is_flag(log)) stop_dravik("`log` must be TRUE or FALSE.", call)
  if (!missing(progress) && !is_flag(progress)) {
    stop_dravik("`progress` must be TRUE or FALSE.", call)
  }
  coverage <- mix_coverage(coverage, call)
  args <- mix_draws(meanlog, sdlog, weights, call)
  out <- mix_values(args, coverage, log, progress, call)
  if (out$nan_made) warn_dravik("NaNs produced", call)
  if (length(out$beyond)) {
    el <- args$element[out$beyond]
    shown <- paste(utils::head(el, 5L), collapse = ", ")
    if (length(el) > 5L) shown <- paste0(shown, ", ...")
    warn_dravik(sprintf(paste0(
      "the region of %d element%s (%s) is beyond double precision: ",
      "sdlog above 8192 or more than 2^100 apart, or centres more than ",
      "2^42 of the smallest sdlog apart, or a level that rounding ",
      "cannot resolve; NaN returned there (see ?lnormMixHdi)."),
      length(el), if (length(el) == 1L) "" else "s", shown), call)
  }
  out$rows
}

# ---- the driver over observations ----------------------------------------------
#
# The observations are worked through in chunks of mix_chunk_size()
# observations, whose matrices stay small.  A long call on a plan of several
# workers goes through the parallel driver (parallel-driver.R) with
# mixture_work(): its units are the chunks, so that a slice is a run of
# whole chunks and every chunk holds the same observations as in one
# process, which makes the values the same bit for bit whatever the
# arithmetic's dependence on a chunk's other rows (a BLAS's blocking).

# Observations per chunk: about the chunk size (the option
# dravik.chunk_size, 262144 by default, in draws times observations: some
# 2 MB a working matrix) over the draws kept.
mix_chunk_size <- function(s_kept, call) {
  max(1L, as.integer(chunk_size(call) %/% s_kept))
}

# All rows of the call, a coverage after the other, and whether NaN was
# made from invalid sdlog; `beyond` the observations (of any coverage)
# beyond double precision.  Each coverage is a pass over the observations
# of its own, so that its rows are those of a call with that coverage
# alone.  A call of several chunks shows the progress bar (the option
# dravik.progress, read only then, as lnormHdiWidth() reads it); under a
# plan of several workers, each coverage's pass is the parallel driver's,
# with its bar.
mix_values <- function(args, coverage, log_scale, progress, call) {
  n <- args$n
  step <- if (n > 1L) mix_chunk_size(length(args$keep), call) else 1L
  args$step <- step
  chunks <- ceiling(n / step)
  progress <- chunks * length(coverage) > 1 && check_progress_option(progress, call)
  parallel <- chunks > 1 && parallel_workers(chunks, 1L) > 1L
  if (progress && !parallel) {
    cli::cli_progress_bar("Computing regions", total = chunks * length(coverage),
                          clear = TRUE, .envir = environment())
  }
  parts <- vector("list", length(coverage))
  for (k in seq_along(coverage)) {
    args$coverage <- coverage[k]
    parts[[k]] <- if (parallel) {
      run_parallel(mixture_work(args, log_scale, step, chunks), progress = progress,
                   call = call)
    } else {
      mix_progressive(args, log_scale, if (progress) (k - 1) * chunks)
    }
  }
  list(rows = mix_rows(parts, args$element, coverage),
       nan_made = any(vapply(parts, function(p) isTRUE(p$nan_made), NA)),
       beyond = sort(unique(as.integer(unlist(lapply(parts, `[[`, "beyond"))))))
}

# The rows of all observations in this process, a chunk at a time, with
# the progress bar moved on after each when `done` (the chunks done before
# this pass) is not NULL.
mix_progressive <- function(args, log_scale, done = NULL) {
  if (is.null(done)) return(mix_slice(args, 1L, args$n, log_scale))
  step <- args$step
  parts <- list()
  first <- 1L
  while (first <= args$n) {
    last <- min(first + step - 1L, args$n)
    parts[[length(parts) + 1L]] <- mix_slice(args, first, last, log_scale)
    done <- done + 1
    cli::cli_progress_update(set = done, .envir = parent.frame())
    first <- last + 1L
  }
  mix_join(parts)
}

# The arguments of observations j1..j2 alone: their kept draws (for weights
# by observation, the draws kept by one of their columns, and those
# columns).
mix_args_slice <- function(args, j1, j2) {
  keep <- args$keep
  w <- args$w
  if (isTRUE(args$by_obs)) {
    w <- w[, j1:j2, drop = FALSE]
    used <- which(rowSums(w > 0) > 0)
    if (length(used) < length(keep)) {
      keep <- keep[used]
      w <- w[used, , drop = FALSE]
    }
  }
  list(coverage = args$coverage,
       mu = args$mu[keep, j1:j2, drop = FALSE],
       sg = if (is.matrix(args$sg)) args$sg[keep, j1:j2, drop = FALSE] else
         if (length(args$sg) == 1L) args$sg else args$sg[keep],
       w = w, keep = seq_along(keep), by_obs = isTRUE(args$by_obs), s = length(keep),
       n = as.integer(j2 - j1 + 1), step = args$step)
}

# The rows of one slice (a worker's work): those of mix_slice() on its
# observations, numbered as in the call.
mix_slice_values <- function(a) {
  rows <- mix_slice(a$args, 1L, a$args$n, a$log_scale)
  rows$obs <- rows$obs + as.integer(a$offset)
  rows$beyond <- rows$beyond + as.integer(a$offset)
  nan_made <- rows$nan_made
  rows$nan_made <- NULL
  list(values = rows, nan_made = nan_made)
}

# The result data frame from the rows of each coverage's pass (in order).
mix_rows <- function(parts, element, coverage) {
  obs <- lapply(parts, `[[`, "obs")
  col <- function(name) unlist(lapply(parts, `[[`, name), use.names = FALSE)
  obs_all <- unlist(obs, use.names = FALSE)
  data.frame(element = if (length(obs_all)) element[obs_all] else element[0L],
             coverage = rep(coverage, lengths(obs)),
             lower = col("lower"), upper = col("upper"), mass = col("mass"),
             density = col("density"), stringsAsFactors = FALSE)
}

# The rows of observations j1..j2: list(obs, lower, upper, mass, density,
# nan_made, beyond), obs the observation's index, in order of observation
# and lower end.  Observations are worked through in chunks whose matrices
# stay small.  With weights by observation, each run of observations whose
# weight columns are the same is given to the engine with that column's
# draws and weights alone, those of a call on one column: the rows are
# those of a call per column by construction.
mix_slice <- function(args, j1, j2, log_scale) {
  step <- args$step
  out <- list()
  first <- j1
  while (first <= j2) {
    last <- min(first + step - 1L, j2)
    if (isTRUE(args$by_obs)) {
      for (run in mix_weight_runs(args$w, first, last)) {
        kept <- which(args$w[, run[1L]] > 0)
        a <- args
        a$keep <- args$keep[kept]
        a$w <- args$w[kept, run[1L]]
        out[[length(out) + 1L]] <- mix_chunk(a, run[1L], run[2L], log_scale)
      }
    } else {
      out[[length(out) + 1L]] <- mix_chunk(args, first, last, log_scale)
    }
    first <- last + 1L
  }
  mix_join(out)
}

# The runs of consecutive columns first..last of the weight matrix w that
# are the same: a list of c(start, end).
mix_weight_runs <- function(w, first, last) {
  starts <- first
  if (last > first) {
    for (j in (first + 1L):last) {
      if (!identical(w[, j], w[, j - 1L])) starts <- c(starts, j)
    }
  }
  Map(c, starts, c(starts[-1L] - 1L, last))
}

# The rows of consecutive pieces of observations as one.
mix_join <- function(out) {
  if (!length(out)) {
    return(list(obs = integer(0), lower = double(0), upper = double(0), mass = double(0),
                density = double(0), nan_made = FALSE, beyond = integer(0)))
  }
  rows <- lapply(c("obs", "lower", "upper", "mass", "density"), function(name) {
    unlist(lapply(out, `[[`, name), use.names = FALSE)
  })
  names(rows) <- c("obs", "lower", "upper", "mass", "density")
  rows$nan_made <- any(vapply(out, function(r) isTRUE(r$nan_made), NA))
  rows$beyond <- as.integer(unlist(lapply(out, `[[`, "beyond"), use.names = FALSE))
  rows
}
