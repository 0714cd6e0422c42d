# The bounds of a parallel call's exchanges with its workers, and the
# user's interrupt during one.  Nothing here signals the calling process.
# Under socket plans (multisession, cluster) each exchange runs with the
# sockets' timeout set to its limit: a worker that does not answer ends the
# exchange with future's FutureError, and future takes it for lost (a
# launch's check starts another in its place; a look or a value drops it).
# A worker that future starts again waits to connect back for the plan's
# own connect timeout (parallelly's connectTimeout, 2 minutes by default).  The
# exchanges under multicore, callr and mirai do not wait (future_backend()).
# Under any other backend an exchange waits as the plan lets it, as a
# future of the user's would, and the session is told once (bounds_note()).
# The user's interrupt passes at once; a socket exchange it cut in the
# middle leaves future's connection out of step, and the connection is
# closed as the call ends (future then starts a new worker in its place).

# Every call to the backend goes through here, bounded by `limit` seconds:
# its value, or a FutureError.  Warnings are muffled: those a backend gives
# of its own (mccollect()'s "did not deliver a result", future's about a
# future that failed or was cancelled) say nothing about the values, and
# those of the computation come back with the slice (worker_task()).
exchange <- function(ctx, expr, limit = exchange_limit(ctx$st, ctx$timeout, ctx$batch)) {
  backend <- ctx$backend
  if (ctx$closing) limit <- min(limit, collect_limit)
  if (!is.null(backend$connections) && limit < Inf) {
    cons <- backend$connections()
    old <- set_socket_timeouts(cons, limit)
    on.exit(set_socket_timeouts(cons, old))
  } else if (!isTRUE(backend$bounded)) {
    bounds_note(backend$plan)
  }
  res <- withCallingHandlers(
    tryCatch(expr, FutureError = identity),
    warning = function(w) {
      user_time_limit(w) # future's warning as it starts a worker again
      invokeRestart("muffleWarning")
    },
    interrupt = function(cnd) cut_connection(ctx))
  forked_guard(ctx)
  if (inherits(res, "FutureError")) user_time_limit(res)
  res
}

# A forked worker (which inherits this call's frames) that an interrupt (a
# terminal's Ctrl-C reaches the process group) unwound out of a launch
# before parallel's guard of the child was in place must run neither the
# rest of the call nor R's exit (which removes the temporary directory it
# shares with the session): it ends at once.  Never the session.
forked_guard <- function(ctx) {
  if (Sys.getpid() != ctx$pid) tools::pskill(Sys.getpid(), tools::SIGKILL)
}

# The connection that the user's interrupt cut in a socket exchange, found
# in the frames of the functions that make it, closed as the call ends.
cut_connection <- function(ctx) {
  if (!is.null(ctx$backend$connections) && Sys.getpid() == ctx$pid) {
    con <- or_else(exchange_connection(), NULL)
    if (!is.null(con)) ctx$cut <- c(ctx$cut, list(con))
  }
}

# Closed unless future has put another in its place (identical() compares
# the pointer a connection keeps; R reuses a closed connection's number).
close_cut <- function(ctx) {
  cons <- if (length(ctx$cut)) or_else(ctx$backend$connections(), list())
  for (con in ctx$cut) {
    if (any(vapply(cons, identical, NA, con))) try(close(con), silent = TRUE)
  }
  ctx$cut <- list()
}

# The socket connection of the exchange under way: that of the innermost
# frame of future's, parallel's or parallelly's with a node or a cluster of
# one node.  NULL when none.
exchange_connection <- function() {
  frames <- sys.frames()
  for (i in rev(seq_along(frames))) {
    fun <- sys.function(i)
    where <- if (is.function(fun) && !is.primitive(fun)) environmentName(topenv(environment(fun)))
    if (!isTRUE(where %in% c("future", "parallel", "parallelly"))) next
    node <- get0("node", envir = frames[[i]], inherits = FALSE)
    if ((is.list(node) || is.environment(node)) && inherits(node[["con"]], "sockconn")) {
      return(node[["con"]])
    }
    cl <- get0("cl", envir = frames[[i]], inherits = FALSE)
    if (inherits(cl, "cluster") && length(cl) == 1L && inherits(cl[[1L]][["con"]], "sockconn")) {
      return(cl[[1L]][["con"]])
    }
  }
  NULL
}

# Sets the timeouts of socket connections `cons` to `seconds` (one number,
# or one per connection) and gives their old ones (NA for a connection that
# is not open).  A socket's timeout is whole seconds, rounded up here (R
# truncates it, and 0 would end every wait at once).
set_socket_timeouts <- function(cons, seconds) {
  seconds <- rep_len(pmax(1, ceiling(pmin(seconds, 2^31 - 1))), length(cons))
  old <- double(length(cons))
  for (i in seq_along(cons)) {
    old[i] <- if (is.na(seconds[i])) NA_real_ else {
      or_else(socketTimeout(cons[[i]], seconds[i]), NA_real_)
    }
  }
  old
}

# The note, once a session, that the exchanges with the workers of `plan`
# wait as the plan lets them: a message, at once, as the wait may begin.
bounds_note <- function(plan) {
  if (isTRUE(native$bounds_noted)) {
    return(invisible())
  }
  native$bounds_noted <- TRUE
  message(structure(class = c("dravik_message", "message", "condition"), list(
    message = paste0("dravik cannot bound its exchanges with the workers of this plan (",
      class(plan)[1L], "): one with a worker that stops answering waits as a future of ",
      "yours would, until Ctrl-C. (Said once a session.)\n"),
    call = NULL)))
}
