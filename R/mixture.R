# Highest-density regions of log-normal mixtures: lnormMixHdi().  A
# posterior predictive distribution of a log-normal model is the mixture
# sum_s w_s LN(mu_s, sigma_s^2) of its S draws; its highest-density region
# is the set {x : f(x) >= lambda} holding probability c, one or several
# intervals.  This file holds the user-facing function and the loop over
# coverages and chunks of observations (mix_slice(), one function of a
# range of observations, run in this process or, through mixture_work() of
# parallel-work.R, by the workers of a parallel call).  The reading of the
# draws is mix_draws() (mixture-draws.R); the numerical methods of a chunk
# start at mix_chunk() (mixture-chunk.R), with the common one-interval
# region in mixture-taylor.R, a few intervals about separated clusters of
# draws in mixture-taylor-multi.R, and the general method in
# mixture-critical.R, mixture-level.R and mixture-density.R.
#
# Data flow: lnormMixHdi() -> the coverages and the draws (mix_coverage(),
# mix_draws()) -> for each coverage, slices of whole chunks of observations
# -> mix_chunk() (mixture-chunk.R), one weight column at a time for
# weights by observation -> the rows of the result.

#' Highest-density regions of log-normal mixtures
#'
#' `lnormMixHdi()` returns the highest-density region of the mixture
#' \eqn{\sum_s w_s \mathrm{LN}(\mu_s, \sigma_s^2)}{sum_s w_s LN(mu_s, sigma_s^2)}:
#' the set of the highest density that holds probability `coverage`, one
#' interval or several disjoint ones. With posterior draws of a log-normal
#' model's parameters as the components, it is the exact highest-density
#' region of the posterior predictive distribution, of each observation, at
#' each coverage asked for. `vignette("dravik")` goes from a brms fit to a
#' plot, with leave-one-out weights, and says where a finite mixture is not
#' the predictive a modeller means.
#'
#' @section The draws:
#' A vector `meanlog` is one mixture of its S draws; an S \eqn{\times}{x} N
#' matrix (the draws in rows, as `posterior_linpred()` and
#' `posterior::as_draws_matrix()` give them) or an rvar is N mixtures, one
#' an observation. `sdlog` of one column (a vector of S, any S
#' \eqn{\times}{x} 1 matrix, a draws_matrix such as
#' `as_draws_matrix(fit)[, "sigma"]`, or an rvar of one element) is one sigma
#' per draw, for every observation. A numeric argument beside an rvar
#' follows the rule of [lnormHdiWidth()]: posterior would broadcast it as a
#' constant, so one whose first dimension is the rvar's number of draws is
#' an error that says to make it an rvar (`posterior::rvar()`) if its rows
#' are draws; give both as numbers, or both as rvars. An rvar's draws are
#' those of its chains one after another, as in `as_draws_matrix()`, so
#' weights computed on that matrix go with them.
#'
#' `weights` are the draws' own: one weight per draw for every observation,
#' or an S \eqn{\times}{x} N matrix with one column per observation, as
#' `weights(psis, log = FALSE)` of a `loo::psis()` object gives the PSIS-LOO
#' weights (draws in rows; `weights()` gives log weights unless told
#' `log = FALSE`, and negative weights are an error that says so). Each
#' column is normalised on its own, and its draws of weight 0 drop out: the
#' rows of an observation are those of a call with its column alone, bit for
#' bit.
#'
#' Every coverage of `coverage` applies to every observation, as the
#' `.width` of ggdist: the rows of each coverage are those of a call with
#' that coverage alone, bit for bit, and they follow one another in the
#' order of `coverage`.
#'
#' @section The region and how it is computed:
#' With \eqn{y = \ln x}{y = log x}, the density at \eqn{x = e^y} is
#' \eqn{g(y) = \sum_s a_s \phi((y - m_s)/\sigma_s)/\sigma_s}{g(y) = sum_s a_s phi((y - m_s)/sigma_s)/sigma_s},
#' with \eqn{m_s = \mu_s - \sigma_s^2}{m_s = mu_s - sigma_s^2} and
#' \eqn{a_s = w_s e^{\sigma_s^2/2 - \mu_s}}{a_s = w_s exp(sigma_s^2/2 - mu_s)}:
#' a Gaussian mixture on the log scale, whose critical points all lie
#' between the smallest and the largest \eqn{m_s}. The region is
#' \eqn{\{x : f(x) \ge \lambda\}}{{x : f(x) >= lambda}} for the level
#' \eqn{\lambda}{lambda} at which it holds probability \eqn{c}; each of its
#' intervals has density \eqn{\lambda}{lambda} at both ends. The common
#' region, one interval, is found from power series of the mixture's
#' distribution function at its ends (Hermite polynomials of the components,
#' with a bound on the remainder), and shown to be the region: from the
#' series themselves where the interval lies within about a sigma of its
#' ends (coverages below about 2/3), or by bounds of the terms over cells
#' (\eqn{g} exceeds the level inside, and rises and falls outside), or by
#' proving that \eqn{g} has one mode. A region of a few intervals about
#' separated clusters of draws is found and shown the same way, with bounds
#' of \eqn{g} from above in the gaps. Any other mixture, and a coverage below 0.2, goes to the
#' general method: all critical points are found with a certificate
#' (bisection until exact bounds on the terms of \eqn{g'} or \eqn{g''}
#' exclude a root or prove a single one), and the level by a safeguarded
#' Newton iteration on the mass, each end a bracketed root on a monotone
#' piece of \eqn{g}. Everything is in log form, with the level relative to
#' the highest mode and the mass outside summed from the normal tails, so
#' that nothing overflows and coverages near 0 and near 1 keep their digits.
#' A mixture of one component is a log-normal distribution, and its interval
#' is that of [lnormHdi()], bit for bit.
#'
#' @section Accuracy:
#' Each end is computed to the rounding of the level, and the level until
#' the mass (above coverage 1/2, the mass outside) is within
#' \eqn{2 \cdot 10^{-14}}{2e-14} of its target, relative. For
#' well-conditioned ends, every end on the log scale is within
#' \eqn{10^{-12}}{1e-12} of its exact value relative to
#' \eqn{\max(1, |y|)}{max(1, |y|)}, the region has the exact number of
#' intervals, the masses sum to the coverage within \eqn{10^{-13}}{1e-13},
#' the mass outside is within \eqn{10^{-12}}{1e-12} of \eqn{1 - c}
#' relative to it near coverage 1, and the density at every end is the
#' level within \eqn{10^{-12}}{1e-12} relative. Against mpmath at 60
#' digits on 15 mixtures (`tests/testthat/fixtures/mixture-reference.csv`)
#' the largest errors are \eqn{1.3 \cdot 10^{-15}}{1.3e-15} for an end and
#' \eqn{9 \cdot 10^{-16}}{9e-16} for the sum of the masses.
#'
#' Ill-conditioned regions keep their ends and level but not all the digits
#' of their masses: an interval just born at a level a little below a local
#' maximum of the density (a sliver), or two about to merge at a level a
#' little above a local minimum. There the mass changes by a large factor
#' \eqn{\kappa = |dC/d\log\lambda|}{kappa = |dC/dlog lambda|} times any
#' change of the log level, and a double level sets it only to within some
#' \eqn{\kappa}{kappa} times the rounding, so such a mass is within about
#' \eqn{\kappa \cdot 2^{-52} \max(1, |\log\lambda|)}{kappa 2^-52 max(1, |log lambda|)}
#' of its exact value (for a sliver of mass \eqn{m}, \eqn{\kappa}{kappa}
#' grows as \eqn{1/m}): the sum of the masses was off the
#' coverage by \eqn{4 \cdot 10^{-12}}{4e-12} at
#' \eqn{\kappa = 10^4}{kappa = 1e4} (a sliver of mass
#' \eqn{1.6 \cdot 10^{-4}}{1.6e-4}), and by up to
#' \eqn{7 \cdot 10^{-9}}{7e-9} for a sliver of mass \eqn{10^{-8}}{1e-8} being
#' born. Such slivers are also where the finite mixture is least like the
#' predictive it stands for (`vignette("dravik")`).
#'
#' @section Missing values, special components and the edges:
#' A missing draw (`NA` or `NaN` in `meanlog` or `sdlog`) of an observation
#' gives it one row whose ends, mass and density are `NA` (`NaN` when all
#' its missing draws are `NaN`), as [stats::qlnorm()] gives `NA`; a negative
#' or infinite sdlog gives `NaN`, with a "NaNs produced" warning (of class
#' `dravik_warning`). Draws of weight 0 drop out first, missing or not.
#'
#' A component with sdlog 0, or meanlog `-Inf` or `Inf`, is a point mass (at
#' \eqn{e^{\mu}}{exp(mu)}, 0 or infinity) of infinite density: a row of its
#' own, with `lower` equal to `upper`, its weight as `mass` and `density`
#' `Inf`, unless it lies inside an interval, whose mass it joins. When the
#' atoms hold the coverage or more, the region is all of them. A component of
#' sdlog below \eqn{2^{-500}}{2^-500} far denser than the rest is such a
#' point mass too, exactly in double precision, with the level as its
#' density. Observations of tiny sdlog, or meanlog huge against it, are
#' computed in units of their sdlog, so that their ends keep their digits; a
#' coverage so small that the region is within rounding of the mode gives
#' one row at the mode.
#'
#' The general method cannot represent a mixture whose sdlog exceed 8192,
#' lie more than \eqn{2^{100}}{2^100} apart, or whose centres lie more than
#' \eqn{2^{42}}{2^42} of the smallest sdlog apart, nor one whose level
#' rounding cannot resolve (the mass missing the coverage by more than
#' \eqn{10^{-9}}{1e-9} at the level solved to its rounding): such an
#' observation gets one row of `NaN` and a warning of class
#' `dravik_warning` that names it.
#'
#' @section Long calls:
#' The observations are worked through in chunks of about
#' `getOption("dravik.chunk_size", 262144)` draws times observations (at
#' 4000 draws, 65 observations), so that memory stays bounded. A call of
#' several chunks (or coverages) shows a progress bar (from cli) in
#' interactive sessions; `progress = FALSE`, or
#' `options(dravik.progress = FALSE)`, turns it off, and the option is read
#' only by such calls. Under a [future][future::plan] plan of several
#' workers each coverage's pass goes over them in slices of whole chunks,
#' with the deadlines, the lost slices computed again and the one warning of
#' [lnormHdiWidth()]'s parallel path; each worker gets its slice's draws and
#' weights alone, and the rows are bit for bit those of one process.
#'
#' @param coverage The probabilities the regions hold: one or several
#'   numbers in \eqn{(0, 1)}, each applied to every observation.
#' @param meanlog The components' meanlog: a numeric vector of length S
#'   (one mixture), an S \eqn{\times}{x} N matrix with the draws in rows and
#'   the observations in columns, or an rvar of the posterior package, each
#'   of whose elements is one mixture of its draws.
#' @param sdlog The components' sdlog: one number, one per draw (a vector
#'   of length S or an S \eqn{\times}{x} 1 matrix), a matrix of the shape of
#'   `meanlog`, or an rvar (of one element, or of the elements of `meanlog`).
#' @param weights `NULL` for equal weights; S non-negative finite numbers,
#'   not all 0 (importance weights); or an S \eqn{\times}{x} N matrix of them,
#'   one column per observation, no column all 0. Each set is normalised to
#'   sum to 1; draws of weight 0 drop out.
#' @param log `TRUE` for the natural logarithms of the ends and of the
#'   density, `FALSE` for the values themselves.
#' @param progress `TRUE` to show a progress bar on long calls, `FALSE`
#'   never to show one. Defaults to the option `dravik.progress`, or to
#'   [interactive()].
#'
#' @return A data frame with one row per interval, ordered by coverage (in
#'   the order given), then by observation, then by `lower`:
#'   * `element`: the observation, always a character string: the column's
#'     name when the columns of `meanlog` are named, else its index
#'     (`"1"`, `"2"`, ...; `"1"` for a vector), or the rvar's element (its
#'     name, its index, or `"[i,j]"` for an rvar array);
#'   * `coverage`: the coverage of the region the row belongs to;
#'   * `lower`, `upper`: the ends of the interval; with `log = TRUE` their
#'     logarithms, finite wherever the ends themselves overflow or underflow;
#'   * `mass`: the mixture's probability of the interval (the masses of an
#'     observation's region sum to its coverage);
#'   * `density`: the level \eqn{\lambda}{lambda}, the mixture's density at
#'     the ends, on the natural scale (as [stats::dlnorm()] gives it); with
#'     `log = TRUE` its logarithm, finite where the density underflows.
#'
#' @seealso [lnormHdi()] for a single log-normal distribution;
#'   `vignette("dravik")` for a brms workflow and the mixture's limits.
#'
#' @examples
#' # Two groups of draws: the predictive region is two intervals
#' lnormMixHdi(0.9, meanlog = c(0, 0, 3, 3), sdlog = 0.3)
#'
#' # A well-identified posterior: 1000 draws, three observations, the 50%
#' # and 90% regions of each
#' set.seed(1)
#' mu <- outer(rnorm(1000, 1, 0.05), c(0, 0.5, 1), "+")
#' sigma <- matrix(sqrt(1 / rgamma(1000, 50, 50)))  # S x 1, as brms gives it
#' lnormMixHdi(c(0.5, 0.9), mu, sigma)
#'
#' # Weights per observation (as PSIS-LOO gives them): a column each
#' w <- matrix(rexp(3000), 1000, 3)
#' lnormMixHdi(0.9, mu, sigma, weights = w)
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
