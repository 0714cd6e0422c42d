#' Highest-density intervals of log-normal distributions
#'
#' `lnormHdiWidth()` returns the width \eqn{U - L} of the highest-density
#' interval \eqn{[L, U]} of the log-normal distribution with parameters
#' `meanlog` and `sdlog`: the shortest interval that holds probability
#' `coverage`. `lnormHdi()` returns the interval itself.
#'
#' @section The highest-density interval:
#' Of all intervals holding probability \eqn{c}, the highest-density interval
#' is the shortest; its two ends have equal density. For \eqn{\ln X}{log X} normal
#' with mean \eqn{\mu} and standard deviation \eqn{\sigma}, write a point on
#' the log scale as \eqn{\ln x = \mu - \sigma^2 + \sigma u}{log x = mu - sigma^2 + sigma u}.
#' Equal density at the ends means \eqn{u = \pm k}{u = +/- k} for one
#' half-width \eqn{k \ge 0}, so
#' \deqn{L = e^{\mu - \sigma^2 - \sigma k}, \qquad U = e^{\mu - \sigma^2 + \sigma k},}{L = exp(mu - sigma^2 - sigma k),  U = exp(mu - sigma^2 + sigma k),}
#' and \eqn{k} solves the coverage equation
#' \deqn{\Phi(k - \sigma) + \Phi(k + \sigma) = 1 + c,}{Phi(k - sigma) + Phi(k + sigma) = 1 + c,}
#' whose left side rises strictly with \eqn{k}. The width is
#' \deqn{U - L = e^{\mu - \sigma^2} \left(e^{\sigma k} - e^{-\sigma k}\right).}{U - L = exp(mu - sigma^2) (exp(sigma k) - exp(-sigma k)).}
#' The interval always contains the mode \eqn{e^{\mu - \sigma^2}}{exp(mu - sigma^2)}, and
#' \eqn{L U} is the square of the mode. For \eqn{\sigma = 0} the
#' distribution is a point mass and the width is 0.
#'
#' @section Method and accuracy:
#' The compiled routine brackets \eqn{k} in
#' \eqn{[\max(0, z - \sigma), z + \sigma]}{[max(0, z - sigma), z + sigma]}, with
#' \eqn{z = \Phi^{-1}((1 + c)/2)}{z = qnorm((1 + c)/2)}, and solves the coverage equation with a
#' Newton iteration kept inside the bracket (a step that would leave it is
#' replaced by a bisection). It stops when the last move on \eqn{k} is below
#' `tol`, so `tol` bounds the error of the standardised half-width, not of
#' the width.
#'
#' The routine is exact only in everyday use: for coverage from 0.01 to 0.99,
#' coverage \eqn{\times}{x} sdlog \eqn{\ge 0.004}{>= 0.004},
#' \eqn{0.004 \le}{0.004 <=} sdlog \eqn{\le 20}{<= 20} and
#' \eqn{|}{|}meanlog\eqn{| \le 300}{| <= 300}. Outside that region its own
#' arithmetic fails: \eqn{1 + c} drops the digits of a small coverage, and
#' near coverage 1 those of \eqn{1 - c},
#' \eqn{e^{\sigma k} - e^{-\sigma k}}{exp(sigma k) - exp(-sigma k)} cancels
#' when \eqn{\sigma k} is small, and its two exponential factors overflow or
#' underflow on their own for a large sdlog or meanlog (called directly
#' through [.C()] it gives `Inf`, `NaN` or 0 there). `lnormHdiWidth()` and
#' `lnormHdi()` send the elements inside the region to the routine
#' unchanged and compute every other one in R, vectorised, by methods for
#' its regime: the coverage equation written as
#' \eqn{\Phi(k - \sigma) - \Phi(-k - \sigma) = c}{pnorm(k - sigma) - pnorm(-k - sigma) = c}
#' without forming \eqn{1 + c} (in log space, as a series for small
#' \eqn{k}, or through the upper tails near \eqn{c = 1}), solved by a
#' bracketed Newton iteration in a well-scaled unknown, and the ends and the
#' width built in log space and exponentiated last. For every finite meanlog,
#' every sdlog \eqn{\ge 0}{>= 0} and every coverage in \eqn{[0, 1)} each width and
#' end that is a normal double is then within a relative error of
#' \eqn{\max(10^{-12}, 16 \cdot 2^{-53} \kappa^*)}{max(1e-12, 16 * 2^-53 * kappa*)}
#' of its exact value for the exact values of the double inputs, where
#' \eqn{\kappa^*}{kappa*} is the condition number of that quantity in the
#' three parameters (the error that rounding the inputs alone causes, the
#' coverage counted through the smaller of \eqn{c} and \eqn{1 - c}, the one
#' a user writes exactly, as in `1 - 1e-12`; large only near coverage 1 and
#' for a very large sdlog or meanlog). A value that overflows is `Inf`, one
#' that underflows 0 or subnormal, and a point mass (sdlog 0) has width 0.
#' `tol` plays no part for the elements computed in R: they are always
#' solved to full accuracy. Within the everyday region the largest error
#' measured against 90-digit references is about a quarter of the bound. As
#' the coverage grows the width and the upper end rise and the lower end
#' falls, and all three rise with meanlog, across the faces of the region
#' too.
#'
#' Measured against mpmath at 90 digits on 7732 cells over the whole range
#' (coverage 1e-300 to \eqn{1 - 2^{-53}}{1 - 2^-53}, sdlog 1e-12 to 1000,
#' meanlog 0 and meanlog up to \eqn{\pm 720}{+/- 720}, and random elements
#' near the faces of the everyday region; `bench/accuracy.R`),
#' `lnormHdiWidth()` and `lnormHdi()` never fail and stay within the bound
#' everywhere: the worst ratio of error to bound is 0.24 for the width and
#' the upper end and 0.08 for the lower end, and the errors are small (at
#' meanlog 0 and coverage up to 0.999, at most 3.5e-14
#' inside the everyday region and 1.9e-13 anywhere; beyond coverage 0.99 at
#' most 1.5e-13). The compiled routine called directly matches them inside
#' the everyday region (they give it those elements unchanged); outside it,
#' it gives `NaN`, `Inf` or 0 for 2039 of the 7078 cells and misses the
#' bound in 3262 more (relative errors up to 0.77; at coverage
#' \eqn{1 - 3 \cdot 2^{-53}}{1 - 3 * 2^-53} and sdlog 19.9 its width is 73%
#' low). The figure shows the relative error of the width, with the
#' everyday region outlined:
#'
#' ![Relative error of the width: lnormHdiWidth(), the compiled routine and HDInterval](accuracy.png)
#'
#' Results are reproducible bit for bit across compilers and optimisation
#' settings: the library is built without fused multiply-add contraction and
#' without fast-math optimisations, and linked without fast-math start-up
#' code, so loading it leaves the floating-point environment as it was.
#'
#' @section Large inputs:
#' The work is done in chunks of `getOption("dravik.chunk_size", 262144)`
#' elements (a whole number), so memory stays close to the size of the
#' result, for `lnormHdi()` too and in every regime: the elements outside
#' the routine's region, computed in R (see Method and accuracy), are
#' worked through in pieces of 16384, whose temporaries are collected as
#' they go. Measured at \eqn{10^7}{10^7} elements (`bench/memory.R`), the
#' peak of R's heap above the inputs is 1.1 to 1.4 times the result (76 MB
#' of widths, 153 MB of ends) on either scale, inside the region and at
#' coverage 0.999, coverage 1e-4, sdlog 25, meanlog 500, a mix of all
#' of them, a vector of 4 coverages and a meanlog with 10% `NA`; one call of the routine through [.C()] on all the elements
#' takes 5 times. A long call can be interrupted between chunks. In
#' interactive sessions a call that runs for more than a couple of seconds
#' shows a progress bar (from cli); `progress = FALSE`, or
#' `options(dravik.progress = FALSE)`, turns it off. Both options are read
#' only by calls long enough to use them, so a bad value is an error (naming
#' the option) from the first such call. A chunk size below 100 is raised
#' to 100: smaller chunks save no memory worth having, and the bookkeeping
#' of each chunk (some 30 microseconds) would outweigh its work. At 100
#' elements that bookkeeping is still about a fifth of the time, at 500
#' under a tenth.
#'
#' Small calls take a lean path. A single element with plain arguments
#' (numbers that are doubles, integers or logicals without a class, a named
#' coverage keeping its name; `progress` given or not; `log` `TRUE` or
#' `FALSE`) costs `lnormHdiWidth()` about 2.3 times one direct call of the
#' compiled routine through [.C()] (positional, with the native symbol
#' looked up beforehand: some 1.3 microseconds here), the cost of that call
#' wrapped in an R function with named arguments, and `lnormHdi()` about
#' 3.2 times (3.0 and 3.9 times with `log = TRUE`); a call of an R function
#' with these six arguments costs 1.5 times the direct call by itself. One
#' element outside the routine's region, computed in R by the vectorised
#' methods on a vector of one, costs 22 to 33 times the direct call, some
#' 30 to 45 microseconds (`bench/small.R`). So calling the functions once
#' per row (with [sapply()], [mapply()] or `dplyr::rowwise()`) is cheap. A
#' vector of coverages is sorted into runs of equal values, one call of the
#' routine per run.
#'
#' @section Logarithms:
#' With `log = TRUE`, `lnormHdiWidth()` returns \eqn{\ln(U - L)}{log(U - L)}
#' and `lnormHdi()` returns \eqn{\ln L}{log L} and \eqn{\ln U}{log U}, as
#' `dlnorm(log = TRUE)` returns the log density. (This is not the `log.p` of
#' [stats::qlnorm()], which takes probabilities on the log scale: the
#' coverage is always a probability. Nor are these the ends of the
#' highest-density interval of \eqn{\ln X}{log X}, which is the equal-tailed
#' \eqn{\mu \pm \sigma \Phi^{-1}((1 + c)/2)}{mu +/- sigma qnorm((1 + c)/2)}.)
#' The logarithms are computed as such, not as logarithms of the values:
#' for every finite meanlog, sdlog \eqn{> 0} and coverage in \eqn{(0, 1)} they
#' are finite wherever the logarithm itself is a finite double (for sdlog up
#' to about 1e154, where \eqn{\sigma^2} overflows), however far \eqn{U - L},
#' \eqn{L} and \eqn{U} lie beyond the double range, and their absolute error
#' is at most the relative bound of the natural-scale value (see Method and
#' accuracy). Measured against mpmath at 90 digits on 477 cases (meanlog to
#' \eqn{\pm 10^{300}}{+/- 1e300}, sdlog from 5e-324 to 1e150, coverage from
#' 1e-300 to \eqn{1 - 2^{-53}}{1 - 2^-53}, 181 of them from coverage 0.99 up
#' at sdlog 0.004 to 20; `tests/testthat/fixtures/log-scale.csv`) the worst ratio of error to
#' bound is 0.23. A zero width (sdlog 0 or coverage 0) gives `-Inf`, with both
#' ends at \eqn{\mu - \sigma^2}{mu - sigma^2}, the logarithm of the mode;
#' meanlog `-Inf` gives `-Inf` throughout and meanlog `Inf` gives `Inf`
#' (`NaN` for a point at infinity); `NA`, `NaN` and the warning are those of
#' the natural scale. `log = FALSE`, the default, gives the values
#' themselves.
#'
#' @section Differences from qlnorm():
#' The arguments and the result follow [stats::qlnorm()] (recycling, types,
#' missing values, attributes, S4 numerics), except where a highest-density
#' interval or a safe answer calls for something else:
#' * `coverage` must lie in \eqn{[0, 1)}: `NA`, a coverage of 1 (where
#'   `qlnorm(1)` is `Inf`) and values outside \eqn{[0, 1]} (where `qlnorm()`
#'   gives `NaN` with a warning) are errors, since the coverage is a setting
#'   of the call.
#' * An infinite `sdlog` gives `NaN` with the "NaNs produced" warning, where
#'   `qlnorm()` gives `Inf` above probability 1/2, 0 below and `NaN` at 1/2:
#'   no interval of a given coverage is defined there.
#' * A point mass at infinity (meanlog `Inf` with sdlog 0 or coverage 0)
#'   has the width \eqn{\infty - \infty}{Inf - Inf}, `NaN` with the warning;
#'   `qlnorm(p, Inf, 0)` is `Inf`.
#' * `log = TRUE` is the logarithm of the result, as in [stats::dlnorm()];
#'   there is no `log.p` or `lower.tail`.
#' * An `integer64` vector (bit64) is an error naming the argument:
#'   `qlnorm()` reads its 64-bit integers as the doubles that hold their
#'   bits, numbers near 0. Convert it with [as.numeric()].
#' * `lnormHdi()` returns a two-column matrix whose rows take only the names
#'   of the first full-length argument.
#'
#' @section Parallel and distributed use:
#' Long calls use the workers of the [future][future::plan] plan that the
#' user has set. dravik never sets a plan: with none, with
#' `plan(sequential)`, or without the future package, everything runs in the
#' calling process. Under a plan of several workers, a call longer than one
#' chunk, and long enough to give two workers a slice each (65536 elements
#' at the least; a whole chunk on a cluster of hosts, 2^22 elements for a
#' batch scheduler), is cut into a few large slices, one or a few per
#' worker, and each worker computes its slice chunk by chunk exactly as the
#' call would in one process. A worker receives only its slice of
#' `coverage`, `meanlog` and `sdlog` (an argument of length one travels as
#' that one number) and sends back only its values, so the calling process
#' holds the inputs, the result and the slices in flight, never a copy of
#' the inputs per worker. The values, their names and dimensions, and the
#' "NaNs produced" warning (given once, by the calling process) are bit for
#' bit those of the same call in one process.
#'
#' dravik, in the same version and build, must be installed on every
#' worker: on each host of a cluster, and on the nodes where a batch
#' scheduler runs its jobs. Before it computes anything, each worker checks
#' that its dravik is the calling process's (the version, and a fingerprint
#' of the installed library and R code); a worker with another one ends the
#' call with an error of class `dravik_error` that names it, and none of its
#' values are used: "a parallel worker runs another dravik: the worker node2
#' (PID 4711) runs dravik 0.2.0, this process 0.3.0. None of its values are
#' used. ..." (or "... runs a different build of dravik 0.3.0 (fingerprint
#' ...; this process ...)" when the versions agree). A worker without dravik,
#' and an error in a worker's computation, end the call with "a parallel
#' worker failed: ...".
#'
#' A call survives its workers. Every element depends on its own parameters
#' alone, so a slice can be computed again anywhere, with the same bits. A
#' slice whose worker is lost (the process died or was killed, its
#' connection broke, its batch job was cancelled: the errors of future
#' itself, of class `FutureError`) is launched again, up to two more times,
#' on whichever worker the plan gives it (future restarts lost multisession
#' and cluster workers where it can); a slice the plan cannot take is
#' computed in the calling process. A slice that has not come back by its
#' deadline is given up: cancelled (where the backend can, and where its
#' worker is on this machine: a worker on another host may be cut off from
#' it), its worker given nothing more in this call, and computed again in
#' the same way. The values are still bit for bit those of the call in one
#' process, and the call ends with one warning, of class `dravik_warning`,
#' that names the lost workers and counts the slices computed again: "A
#' parallel worker was lost: node2 (PID 4711) died or lost its connection.
#' 1 of the 16 slices was computed again; the values are those of the call
#' in one process." (its fields `workers`, `recomputed` and `local` are for
#' programs).
#'
#' The deadline is the option `dravik.slice_timeout`: the seconds a slice may
#' take from its launch (`Inf` for none; a bad value is an error naming the
#' option). Unset, it follows the call: 60 s, plus ten times the longer of
#' the slowest slice back so far and the slice's own cost measured in the
#' calling process (on a sample of the call's elements, taken only once a
#' slice is out longer than that). A healthy plan, however slow, returns its
#' slices within a few times its slowest one, and slices differ in cost by a
#' few times at most (the dearest elements cost some four times the everyday
#' ones), so no healthy slice is cut off; a worker that stopped is given up
#' within a minute or two. A batch scheduler's job may wait in its queue for
#' any time before it starts, and the scheduler ends a job at its wall-clock
#' limit: under future.batchtools, slices have no deadline until the call's
#' first slice is back, and then 10 minutes plus ten times the slowest.
#' A slice's age counts only the time in which the calling process could look
#' at it: time it spends computing a slice itself, or held (a stall, a long
#' exchange), does not count, and after such a hold it looks at every slice
#' again before it gives any up.
#'
#' The wait on the workers catches only future's own errors and the
#' watchdog's interrupts: an interrupt (Ctrl-C, or Esc in a GUI), the limit
#' of [setTimeLimit()] and any other error end a parallel call at once, as they
#' end a call in one process, and the slices still running are cancelled.
#' Workers of `plan(multicore)` and `plan(multisession)` are interrupted
#' (future then starts a fresh multisession worker in place of an
#' interrupted one, which the next call waits a second or two for). Workers
#' that cannot be interrupted compute their slice to the end, and its values
#' are discarded; the next call waits for such a worker until it is free.
#'
#' Each exchange with a worker (a look at a slice, taking its values back,
#' a cancel) is bounded by the same deadline, and a launch by 60 s plus ten
#' times the longest launch of the call that went through (or by
#' `dravik.slice_timeout` when set): a launch carries a slice's inputs, not
#' its work. future itself waits on a worker's socket without a bound. Under
#' `plan(multisession)` and `plan(cluster)` the timeout of the workers'
#' sockets bounds each exchange: a worker that does not answer ends the
#' exchange with future's own error, and future starts a new worker in its
#' place (a worker frozen while idle thus costs one launch's bound, once:
#' later calls run on its replacement and the healthy workers). An interrupt
#' in the middle of such an exchange ends it at once, and the worker's
#' connection is closed, so that future starts a new worker instead of
#' reading the cut message. With workers on other hosts, future starts a
#' worker whose check failed again over ssh and waits for it to connect back,
#' which no socket timeout bounds: there the sockets bound the check 20 s
#' short of the launch's bound (at most half of it) and a watchdog process
#' (a shell) cuts the launch off at its bound; the worker is left out as
#' below (a host that is gone costs a launch's bound at most). Under other
#' plans the watchdog sends the calling process an interrupt when an
#' exchange outlasts its bound; dravik tells it from the user's own, gives the worker up as above
#' and goes on, and the user's interrupt in the middle of such an exchange
#' takes effect when it ends, within a second. future, not dravik, picks
#' the worker of a launch (the plan's first free one): a worker whose
#' launch the watchdog cuts off, or whose launch fails, gets no launch any
#' more in that call, and the calling process computes slices beside the
#' healthy workers meanwhile, in pieces, giving the next slice to a worker
#' as soon as it is done; where the plan's workers are known one by one, a
#' worker that did not answer a launch is remembered with the plan, and
#' later calls leave it out, without a warning, until it answers again.
#' While such a worker holds nothing, future hands it every launch that no
#' worker before it takes, so the workers after it get none (future offers
#' no way to pass over a worker).
#' There is no watchdog on Windows (and none without bash): a call with
#' `dravik.slice_timeout` set under a plan without sockets says so once a
#' session.
#'
#' In the package's source repository, `bash dev/cluster/run` builds a
#' cluster of test hosts (network namespaces with sshd, Slurm and mirai
#' daemons) on one Linux machine and runs these faults on it; the vignette
#' "Parallel and distributed use" gives its table.
#'
#' `plan(multicore)` (forked processes; not on Windows) ships no data to its
#' workers. `plan(multisession)` and `plan(cluster)` send each worker its
#' slice over a socket: 8 bytes per element for each of `coverage`,
#' `meanlog` and `sdlog` that is longer than one, and 8 bytes per element
#' back (16 for `lnormHdi()`). A batch-scheduler plan gets slices of at
#' least 2^22 elements (some 6 s of work), so that each job is worth its
#' overhead.
#'
#' Inside a future (as in a function that `future.apply::future_lapply()`
#' runs) a call uses the next level of the plan, as future intends. With a
#' plan of one level the next is `sequential`, and the call stays in that
#' worker. Under a nested plan, as
#' `plan(list(tweak(multisession, workers = 2), tweak(multisession, workers = I(4))))`,
#' a long call inside each of the two outer futures is spread over that
#' future's four inner workers, with the same values (future allots an
#' inner level one worker unless its number is given with `I()`). The
#' first future on an inner level of `multisession` or `cluster` in each
#' outer worker, whoever launches it, starts the inner workers and opens
#' their sockets there, and future then warns, as the outer future's value
#' is collected, that the future "added, removed, or modified connections"
#' (a `ConnectionMisuseFutureWarning`). That warning is future's own: it
#' comes for the user's own futures on that level too, and the values are
#' right. An inner level of `multicore` (forked processes; not on Windows)
#' opens no connections and gives no such warning; future's option
#' `future.connections.onMisuse` (see `future::future.options`) sets what
#' the check does.
#'
#' ```
#' library(future)
#'
#' # All cores of this machine, in background R sessions
#' plan(multisession)
#' w <- lnormHdiWidth(0.95, meanlog = mu, sdlog = sigma)
#'
#' # Other machines, reached by ssh, each with dravik installed;
#' # gc = FALSE saves the gc() that future otherwise runs on a
#' # worker before every future
#' plan(cluster, workers = c("host1", "host2"), gc = FALSE)
#'
#' # Jobs of a Slurm scheduler, at most 20 at a time
#' plan(future.batchtools::batchtools_slurm, workers = 20)
#'
#' plan(sequential)  # back to one process
#' ```
#'
#' @section rvar and distribution arguments:
#' Any of `coverage`, `meanlog` and `sdlog` may be an rvar of the posterior
#' package: a random variable held as its draws, such as a posterior sample
#' from [posterior::as_draws_rvars()], brms or a conjugate update. The
#' others may be numeric. The result is then an rvar, of the arguments'
#' broadcast shape for `lnormHdiWidth()`; for `lnormHdi()` it has one more
#' trailing dimension, of length 2, named `"lower"` and `"upper"` (an rvar
#' vector of length n gives an n \eqn{\times}{x} 2 rvar). The arguments are
#' broadcast as in posterior's arithmetic: a number, or an rvar of a single
#' draw, is the same in every draw; dimensions are matched from the first,
#' the shorter list padded with 1s, and each must be 1 or that of the
#' others. So a numeric vector pairs element for element with an rvar vector
#' of its length, and one rvar beside a numeric vector of coverages gives an
#' rvar with one element per coverage. Draw i of each rvar goes with draw i
#' of the others, so rvars of more than one draw must have as many draws: an
#' error (of class `dravik_error`) says so otherwise. A `coverage` rvar holds
#' one coverage per draw, each in \eqn{[0, 1)} as for a numeric coverage.
#'
#' A numeric argument is never draws: broadcast as posterior broadcasts it,
#' a numeric array is a constant whose first dimension is an element
#' dimension. So a numeric argument whose first dimension (its length, for
#' a vector) is the rvars' number of draws S, beside them, is an error of
#' class `dravik_error` that names [posterior::rvar()]: it would pair every
#' draw with every row (an S \eqn{\times}{x} N matrix beside an rvar
#' would give S draws of S \eqn{\times}{x} N), which is never what a
#' matrix of draws means. Make such draws an rvar with `posterior::rvar(x,
#' nchains = )`, or pass a constant that happens to have S rows as
#' `posterior::as_rvar(x)`. (It is no error when an rvar argument's own
#' first dimension is S too: the rows then pair with its elements.)
#'
#' brms gives a log-normal model's linear predictor by `posterior_linpred()`
#' as an S \eqn{\times}{x} N matrix of draws by observations, and `sigma`
#' as S numbers, one per draw (or, for a distributional model, as a matrix
#' like the predictor's). Both can be given as they are, as numbers:
#' `lnormHdiWidth(0.9, lp, sigma)` recycles the vector of S sigmas down
#' each column (a matrix is stored column by column), so row i meets draw i
#' of `sigma`, and gives an S \eqn{\times}{x} N matrix of widths. Or as
#' rvars: `lnormHdiWidth(0.9, posterior::rvar(lp, nchains = 4), sigma)`
#' with `sigma` an rvar of the same draws gives an rvar of N widths, whose
#' draws are that matrix. A `draws_matrix` of posterior (such as
#' `as_draws_matrix(fit)`) is a numeric matrix here: the result takes the
#' attributes of the first argument of full length, as in the numeric call,
#' and so is a `draws_matrix` labelled with that argument's variables, as
#' posterior's own arithmetic labels `mu + sigma` "mu"
#' ([posterior::rename_variables()] names it; [posterior::as_draws_rvars()]
#' turns the draws into rvars, which keep their names).
#'
#' The draws of the result are bit for bit the values of one numeric call on
#' the draws ([posterior::draws_of()]) brought to the broadcast shape, and
#' its missing values, errors, warnings, `log = TRUE` and parallel path are
#' those of that call (an invalid coverage names its draw and element). The
#' result has the chains of the rvar arguments; when their numbers of chains
#' differ it has one chain, with a warning of class `dravik_warning` that
#' says so (posterior's arithmetic also gives one chain there, without a
#' warning). It has the names and dimnames of the first argument of the
#' full shape, a number (a numeric argument of length 1) not counting: so a
#' named rvar of length 1 keeps its name, as posterior's `m + 0.9` does. At
#' 4000 draws of 500 elements a call takes a few percent longer than the
#' numeric call on the draws (`bench/rvar.R`).
#'
#' `meanlog` may instead be a vector of log-normal distributions of the
#' distributional package ([distributional::dist_lognormal()]), with `sdlog`
#' left out. The result is that of the numeric call on their parameters
#' (`mu` and `sigma` of [distributional::parameters()]), a double vector or
#' matrix, with the vector's names (also beside a coverage of its length,
#' which comes first: one named distribution keeps its name). The
#' parameters are read from the vector's elements directly when each has
#' exactly the class and fields that distributional gives a log-normal, and
#' through `parameters()` otherwise, with the same values; read directly,
#' 10^5 distributions cost some 3.4 times the numeric call, where
#' `parameters()` alone costs some 50 times (`bench/rvar.R`). An element of
#' another family (or a missing one) is an error naming its position and
#' family, and so is an `sdlog` given beside the distributions. (distributional's own `hdr()`
#' finds the interval on a grid of quantiles: for a log-normal its widths
#' are out by up to a few percent and its lower ends by far more, as the
#' vignette shows.)
#'
#' Neither package is loaded unless such an argument arrives, and dravik
#' defines no methods for their classes.
#'
#' @param coverage Numeric vector of coverage probabilities, each in
#'   \eqn{[0, 1)}. `NA` is an error: the coverage is a setting of the call,
#'   not data. Or an rvar of coverages, one per draw (see rvar and
#'   distribution arguments).
#' @param meanlog,sdlog Numeric vectors: the mean and standard deviation of
#'   the distribution on the log scale, as in [stats::dlnorm()]. Integer and
#'   logical vectors count as numeric (`TRUE` is 1, `NA` is missing). Either
#'   may be an rvar, and `meanlog` a vector of log-normal distributions with
#'   `sdlog` left out (see rvar and distribution arguments).
#' @param tol A single number in \eqn{(0, 10^{-10}]}{(0, 1e-10]}: the tolerance on
#'   the last Newton move of the standardised half-width \eqn{k} in the
#'   compiled routine. The default is also the largest accepted: measured over
#'   the routine's region (400,000 sdlogs at ten coverages from 0.01 to
#'   0.99), its widths stay within a few roundings of those at `tol = 1e-15`
#'   up to about 1e-8, and lose digits from 1e-7 on (3e-13 of the width at
#'   `tol = 1e-7`, 4e-6 at `tol = 1e-6`; `tol = 0.5` gave 4.30 for the exact
#'   5.16), so the default keeps a margin of a hundredfold and a larger `tol`
#'   is an error rather than an inexact answer. A
#'   smaller one, down to the smallest double, changes the widths in their
#'   last bits only: the iteration ends at its rounding floor, a pass or so
#'   later. The elements computed in R are always solved to full accuracy,
#'   whatever `tol`.
#' @param progress `TRUE` to show a progress bar on long calls, `FALSE` never
#'   to show one. Defaults to the option `dravik.progress`, or to
#'   [interactive()] when it is unset.
#' @param log `TRUE` for the natural logarithms of the widths or ends (see
#'   Logarithms), `FALSE` for the values themselves.
#'
#' @return For `lnormHdiWidth()`, a double vector of widths \eqn{U - L}, of
#'   the length of the longest of `coverage`, `meanlog` and `sdlog` (the
#'   others are recycled), with the attributes of the first of them that has
#'   that length, as [stats::qlnorm()] keeps them (names, dimensions, a
#'   class such as `ts`, and any others; an S4 numeric gives an object of
#'   its class). As in R's distribution functions, `NA` in `meanlog` or
#'   `sdlog` gives `NA` and `NaN` gives `NaN` (`NA` when both occur), and a
#'   negative `sdlog` gives `NaN` with a "NaNs produced" warning; so does an
#'   infinite `sdlog`, unlike `qlnorm()` (see Differences from qlnorm()). An
#'   infinite `meanlog` is allowed: the width is 0 for `-Inf`, and `Inf` for
#'   `Inf` when `sdlog > 0`.
#'
#'   For `lnormHdi()`, a numeric matrix with columns `lower` and `upper` and
#'   one row per element, its rows named like the result of `lnormHdiWidth()`.
#'
#'   With `log = TRUE`, the natural logarithms of these.
#'
#'   With an rvar argument, an rvar whose draws are these values (see rvar
#'   and distribution arguments); with a distribution vector, the values of
#'   the call on its parameters.
#'
#' @references
#' Hyndman, R. J. (1996). Computing and graphing highest density regions.
#' *The American Statistician*, 50(2), 120--126.
#' \doi{10.1080/00031305.1996.10474359}
#'
#' Box, G. E. P. and Tiao, G. C. (1973). *Bayesian Inference in Statistical
#' Analysis*. Addison-Wesley. Section 2.8 (highest posterior density
#' intervals).
#'
#' @seealso [stats::qlnorm()] for the equal-tailed interval.
#'
#' @examples
#' # 95% highest-density interval of the standard log-normal distribution
#' lnormHdiWidth(0.95)
#' lnormHdi(0.95)
#'
#' # Much shorter than the equal-tailed interval of the same coverage
#' diff(qlnorm(c(0.025, 0.975)))
#'
#' # Vectorised over all three parameters, recycled like qlnorm()
#' lnormHdiWidth(c(0.5, 0.9, 0.95), meanlog = 1, sdlog = c(0.5, 1, 2))
#'
#' # Widths over posterior draws of (meanlog, sdlog)
#' draws <- data.frame(mu = rnorm(1e4, 2, 0.1), sigma = rgamma(1e4, 50, 100))
#' summary(lnormHdiWidth(0.9, draws$mu, draws$sigma))
#'
#' # The ends have equal density and hold the coverage
#' ends <- lnormHdi(0.8, meanlog = 0.3, sdlog = 0.7)
#' dlnorm(ends, 0.3, 0.7)
#' diff(plnorm(ends[1, ], 0.3, 0.7))
#'
#' # Posterior draws held as rvars, and log-normal distributions
#' if (requireNamespace("posterior", quietly = TRUE)) {
#'   mu <- posterior::rvar(cbind(rnorm(4000, 1, 0.1), rnorm(4000, 2, 0.1)), nchains = 4)
#'   sigma <- posterior::rvar(rgamma(4000, 50, 100), nchains = 4)
#'   print(lnormHdiWidth(0.9, mu, sigma))
#'   print(lnormHdi(0.9, mu, sigma))
#' }
#' if (requireNamespace("distributional", quietly = TRUE)) {
#'   lnormHdi(0.9, distributional::dist_lognormal(c(a = 0, b = 1), 0.5))
#' }
#' @export
lnormHdiWidth <- function(coverage, meanlog = 0, sdlog = 1, tol = 1e-10,
                          progress = getOption("dravik.progress", interactive()),
                          log = FALSE) {
  if (missing(coverage)) stop_missing("coverage", sys.call())
  # The commonest call first: one double element without a class inside the
  # routine's region, with the defaults (the literals are those of the
  # region, edges.R; a missing number makes the test NA).  The classes are
  # tested before any arithmetic, so that no method is called; the result
  # takes the attributes of `coverage`, the first argument of full length,
  # as result_attributes() gives them.
  if (missing(tol) && missing(progress) && missing(log) &&
      is.double(coverage) && is.double(meanlog) && is.double(sdlog) &&
      !is.object(coverage) && !is.object(meanlog) && !is.object(sdlog) &&
      length(coverage) == 1L && length(meanlog) == 1L && length(sdlog) == 1L &&
      !is.na(inside <- coverage >= 0.01 && coverage <= 0.99 && sdlog >= 0.004 &&
               sdlog <= 20 && meanlog >= -300 && meanlog <= 300 &&
               coverage * sdlog >= 0.004) && inside) {
    # `coverage` is also the output: .C returns the copy it writes with the
    # attributes it had.
    return(.C(native$fixed_covg, coverage, meanlog, sdlog, 1L, coverage, 1e-10)[[5L]])
  }
  # The lean path of one element with plain arguments, as calls made one
  # element at a time (sapply(), mapply(), rowwise()) give them: each of
  # coverage, meanlog and sdlog a double, integer or logical number without
  # a class, tol a plain double, progress (when given) and log TRUE or
  # FALSE.  It is tested by primitives alone (the classes first, so that no
  # method is called); an element inside the routine's region goes to the
  # routine as by_coverage() sends it (the literals are those of the region,
  # edges.R; a missing number makes the test NA), any other to lean_edge().
  # The result takes the attributes of `coverage`, the first argument of
  # full length, as result_attributes() gives them.  Everything else, every
  # error and every warning takes the general path, which gives the same
  # values.  (Inside these functions `log` is the argument; log() is still
  # R's function, since a call looks up functions only.)
  if (length(coverage) == 1L && length(meanlog) == 1L && length(sdlog) == 1L &&
      (is.double(coverage) || is.integer(coverage) || is.logical(coverage)) &&
      (is.double(meanlog) || is.integer(meanlog) || is.logical(meanlog)) &&
      (is.double(sdlog) || is.integer(sdlog) || is.logical(sdlog)) &&
      !is.object(coverage) && !is.object(meanlog) && !is.object(sdlog) &&
      (missing(tol) || is.double(tol) && length(tol) == 1L && !is.object(tol) &&
         !is.na(tol) && tol > 0 && tol <= 1e-10) &&
      (missing(progress) || is.logical(progress) && length(progress) == 1L &&
         !is.na(progress)) &&
      (missing(log) || is.logical(log) && length(log) == 1L && !is.na(log))) {
    # Integers and logicals as doubles, exactly (x * 1, unlike as.double(),
    # keeps the element's attributes, which the width takes from cv: .C
    # returns the copy of cv it writes with them).
    if (is.double(coverage) && is.double(meanlog) && is.double(sdlog)) {
      cv <- coverage
      mu <- meanlog
      s <- sdlog
    } else {
      cv <- coverage * 1
      mu <- meanlog * 1
      s <- sdlog * 1
    }
    lg <- !missing(log) && log
    if (!is.na(inside <- cv >= 0.01 && cv <= 0.99 && s >= 0.004 && s <= 20 &&
                 mu >= -300 && mu <= 300 && cv * s >= 0.004) && inside) {
      w <- .C(native$fixed_covg, cv, mu, s, 1L, cv, tol)[[5L]]
      return(if (lg) log(w) else w)
    }
    if (!is.null(w <- lean_edge(cv, mu, s, FALSE, lg))) {
      if (is.null(attributes(cv))) {
        return(w)
      }
      cv[1L] <- w
      return(cv)
    }
  } else if (missing(progress) &&
             !is.null(w <- lean_values(coverage, meanlog, sdlog, tol, FALSE, log))) {
    return(w)
  }
  if ((is.object(coverage) || is.object(meanlog) || is.object(sdlog)) &&
      any_draws(coverage, meanlog, sdlog)) {
    # rvars and distributions (draws.R)
    return(draws_hdi(coverage, meanlog, sdlog, missing(sdlog), tol, progress, !missing(progress),
                     log, ends = FALSE, sys.call()))
  }
  check_arguments(coverage, meanlog, sdlog, tol, progress, !missing(progress), sys.call(), log)
  hdi_values(coverage, meanlog, sdlog, tol, ends = FALSE, progress, sys.call(), log)
}

#' @rdname lnormHdiWidth
#' @export
lnormHdi <- function(coverage, meanlog = 0, sdlog = 1, tol = 1e-10,
                     progress = getOption("dravik.progress", interactive()),
                     log = FALSE) {
  if (missing(coverage)) stop_missing("coverage", sys.call())
  if (missing(tol) && missing(progress) && missing(log) &&
      is.double(coverage) && is.double(meanlog) && is.double(sdlog) &&
      !is.object(coverage) && !is.object(meanlog) && !is.object(sdlog) &&
      length(coverage) == 1L && length(meanlog) == 1L && length(sdlog) == 1L &&
      !is.na(inside <- coverage >= 0.01 && coverage <= 0.99 && sdlog >= 0.004 &&
               sdlog <= 20 && meanlog >= -300 && meanlog <= 300 &&
               coverage * sdlog >= 0.004) && inside) {
    half <- 0.5 * .C(native$fixed_covg, coverage, meanlog, sdlog, 1L, 0, 1e-10)[[5L]]
    mode <- exp(meanlog - sdlog * sdlog)
    upper <- Mod(half + mode * 1i) + half
    v <- scalar_interval
    v[1L] <- mode * (mode / upper)
    v[2L] <- upper
    if (!is.null(names(coverage))) dimnames(v) <- list(names(coverage), c("lower", "upper"))
    return(v)
  }
  # As in lnormHdiWidth(); the ends come from the width as interval_ends()
  # and log_ends() make them, written into a copy of a one-row matrix made
  # once, whose row takes the name of `coverage`.
  if (length(coverage) == 1L && length(meanlog) == 1L && length(sdlog) == 1L &&
      (is.double(coverage) || is.integer(coverage) || is.logical(coverage)) &&
      (is.double(meanlog) || is.integer(meanlog) || is.logical(meanlog)) &&
      (is.double(sdlog) || is.integer(sdlog) || is.logical(sdlog)) &&
      !is.object(coverage) && !is.object(meanlog) && !is.object(sdlog) &&
      (missing(tol) || is.double(tol) && length(tol) == 1L && !is.object(tol) &&
         !is.na(tol) && tol > 0 && tol <= 1e-10) &&
      (missing(progress) || is.logical(progress) && length(progress) == 1L &&
         !is.na(progress)) &&
      (missing(log) || is.logical(log) && length(log) == 1L && !is.na(log))) {
    # Integers and logicals as doubles, exactly (x * 1, unlike as.double(),
    # keeps the element's attributes, which the width takes from cv: .C
    # returns the copy of cv it writes with them).
    if (is.double(coverage) && is.double(meanlog) && is.double(sdlog)) {
      cv <- coverage
      mu <- meanlog
      s <- sdlog
    } else {
      cv <- coverage * 1
      mu <- meanlog * 1
      s <- sdlog * 1
    }
    lg <- !missing(log) && log
    if (!is.na(inside <- cv >= 0.01 && cv <= 0.99 && s >= 0.004 && s <= 20 &&
                 mu >= -300 && mu <= 300 && cv * s >= 0.004) && inside) {
      half <- 0.5 * .C(native$fixed_covg, cv, mu, s, 1L, 0, tol)[[5L]]
      mode <- exp(mu - s * s)
      upper <- Mod(half + mode * 1i) + half
      v <- scalar_interval
      if (lg) {
        upper <- log(upper)
        v[1L] <- 2 * (mu - s * s) - upper
      } else {
        v[1L] <- mode * (mode / upper)
      }
      v[2L] <- upper
      if (!is.null(names(coverage))) dimnames(v) <- list(names(coverage), c("lower", "upper"))
      return(v)
    }
    if (!is.null(v <- lean_edge(cv, mu, s, TRUE, lg))) {
      if (!is.null(names(coverage))) dimnames(v) <- list(names(coverage), c("lower", "upper"))
      return(v)
    }
  } else if (missing(progress) &&
             !is.null(v <- lean_values(coverage, meanlog, sdlog, tol, TRUE, log))) {
    return(v)
  }
  if ((is.object(coverage) || is.object(meanlog) || is.object(sdlog)) &&
      any_draws(coverage, meanlog, sdlog)) {
    # rvars and distributions (draws.R)
    return(draws_hdi(coverage, meanlog, sdlog, missing(sdlog), tol, progress, !missing(progress),
                     log, ends = TRUE, sys.call()))
  }
  check_arguments(coverage, meanlog, sdlog, tol, progress, !missing(progress), sys.call(), log)
  hdi_values(coverage, meanlog, sdlog, tol, ends = TRUE, progress, sys.call(), log)
}
