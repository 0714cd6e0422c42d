# The backend of a parallel call: what the driver knows of the user's
# future plan and the exchanges it makes with the workers, each a call into
# future's API (future_backend()), the wrapper every exchange goes through
# (exchange()), and the worker's side: the task a worker runs on its slice
# (worker_task(), run_slice()) and the checks of what comes back
# (check_slice()).  The tests put a scripted backend of the same shape in
# its place.

# The backend of the user's future plan: what the driver knows of the
# plan, and the four exchanges it makes with the workers, each a call into
# future's API.  A launch fails with future's FutureError when the plan
# cannot take a slice; a look (resolved()) waits up to `timeout` seconds for
# the slice; a cancel interrupts the worker where the backend can and
# collects, quietly, a future already settled, so that future does not
# report it later from some other call.
#
# Under a plan whose workers are reached through socket connections
# (future's cluster backends: multisession, cluster), `connections` gives
# those connections, whose timeouts bound the exchanges
# (parallel-interrupts.R), and `locate` the one of the exchange under way,
# found in future's frames when the user's interrupt cuts it; under other
# plans `connections` is NULL, and the watchdog bounds the exchanges.
future_backend <- function() {
  plan <- future::plan("next")
  connections <- plan_connections(plan)
  list(
    plan = plan,
    batch = inherits(plan, "batchtools"),
    workers = suppressWarnings(as.numeric(future::nbrOfWorkers())),
    slice_range = slice_range,
    registry = native, # the slices given up, kept from call to call
    launch = function(globals, label) {
      # The slice's arguments travel in an environment, emptied as soon as
      # future() returns: the backend has serialised the globals (or forked)
      # by then, and the future object, which future's own clean-up calls
      # after a value ship to a cluster worker in their closures' frames,
      # then carries an empty box instead of the slice's data.  (A backend
      # that serialises the globals again later, to run the future once
      # more after losing its worker, sends the empty box: the worker says
      # so, and the slice is launched again from the calling process.)
      box <- new.env(parent = emptyenv())
      box$args <- globals$args
      globals$args <- NULL
      globals$box <- box
      on.exit(rm(list = "args", envir = box))
      future::future(quote(task(fun, box$args, expected, slice, launch, quiet)), substitute = FALSE,
                     globals = globals, seed = NULL, lazy = FALSE, label = label)
    },
    resolved = function(f, timeout) future::resolved(f, timeout = timeout),
    value = function(f) unbox_values(future::value(f)),
    cancel = function(f, interrupt) {
      future::cancel(f, interrupt = interrupt)
      # (value() gives again the error a failed future holds: the values
      # are discarded, and the other slices in flight are still cancelled.)
      if (isTRUE(future::resolved(f, timeout = 0))) {
        or_else(future::value(f), NULL)
      }
      invisible()
    },
    now = function() proc.time()[[3L]],
    sleep = function(seconds) Sys.sleep(seconds),
    watchdog = watchdog,
    connections = connections,
    locate = if (!is.null(connections)) exchange_connection else function() NULL,
    # The connection of a worker whose exchange was cut, closed unless future
    # has put another in its place since (R reuses a closed connection's
    # number, so only the very connection is closed: identical() compares
    # the pointer that parallelly keeps with it).
    abandon = function(con) {
      if (!is.null(connections) && any(vapply(connections(), identical, NA, con))) {
        try(close(con), silent = TRUE)
      }
      invisible()
    },
    # Which of the plan's workers holds future f (NA: not known), the
    # workers themselves (plan_workers()), whether worker i has a message
    # waiting (a look at its socket that waits for nothing, not an exchange)
    # and reading that message.
    node = function(f) {
      i <- or_else(f[["node"]], NULL)
      if (is.numeric(i) && length(i) == 1L && !is.na(i)) as.integer(i) else NA_integer_
    },
    nodes = function() plan_workers(),
    # Whether some worker of the plan is on another host (future starts a
    # lost one again over ssh).
    remote = function() plan_remote(),
    answers = function(i) {
      con <- plan_connection(i)
      !is.null(con) && isTRUE(or_else(socketSelect(list(con), timeout = 0), FALSE))
    },
    drain = function(i) {
      con <- plan_connection(i)
      !is.null(con) && isTRUE(or_else({
        unserialize(con)
        TRUE
      }, FALSE))
    }
  )
}

# The function giving the socket connections of the workers of the plan
# (read at each exchange: future replaces the node of a worker it starts
# again), or NULL when its workers are not all reached through one, or R
# cannot set a socket's timeout.  The nodes are those of future's backend
# of the plan, as future keeps them.
plan_connections <- function(plan) {
  if (!inherits(plan, "cluster") || !exists("socketTimeout", baseenv(), mode = "function")) {
    return(NULL)
  }
  fb <- or_else(future::plan("backend"), NULL)
  if (!inherits(fb, "ClusterFutureBackend")) {
    return(NULL)
  }
  connections <- function() {
    cons <- list()
    for (node in fb[["workers"]]) {
      con <- if (is.list(node) || is.environment(node)) node[["con"]]
      if (inherits(con, "sockconn")) cons[[length(cons) + 1L]] <- con
    }
    cons
  }
  workers <- or_else(length(fb[["workers"]]), 0L)
  if (!workers || length(connections()) != workers) {
    return(NULL)
  }
  connections
}

# The socket connection of the exchange under way, from the frames of
# future's (and parallel's, parallelly's) functions that make it: the
# innermost with a cluster node (`node`) or a cluster of one node (`cl`)
# reached through a socket.  NULL when none is found.
exchange_connection <- function() {
  frames <- sys.frames()
  for (i in rev(seq_along(frames))) {
    fun <- sys.function(i)
    where <- if (is.function(fun) && !is.primitive(fun)) environmentName(topenv(environment(fun)))
    if (!isTRUE(where %in% c("future", "parallel", "parallelly"))) next
    env <- frames[[i]]
    node <- get0("node", envir = env, inherits = FALSE)
    if ((is.list(node) || is.environment(node)) && inherits(node[["con"]], "sockconn")) {
      return(node[["con"]])
    }
    cl <- get0("cl", envir = env, inherits = FALSE)
    if (inherits(cl, "cluster") && length(cl) == 1L && inherits(cl[[1L]][["con"]], "sockconn")) {
      return(cl[[1L]][["con"]])
    }
  }
  NULL
}

# The workers of a plan of socket workers (cluster, multisession), as
# list(ids, who), `who` each one described as "host (PID p)"; NULL for any
# other plan, whose workers future does not pick one by one.
plan_workers <- function() {
  cl <- plan_cluster()
  if (is.null(cl)) {
    return(NULL)
  }
  who <- vapply(seq_along(cl), function(i) {
    node <- cl[[i]]
    host <- or_else(as.character(node[["host"]])[1L], NA_character_)
    pid <- or_else(node[["session_info"]][["process"]][["pid"]], NULL)
    if (is.null(pid) || is.na(host)) NA_character_ else sprintf("%s (PID %s)", host, pid[1L])
  }, character(1))
  list(ids = seq_along(cl), who = who)
}

plan_remote <- function() {
  cl <- plan_cluster()
  if (is.null(cl)) {
    return(FALSE)
  }
  local <- c("localhost", "127.0.0.1", "::1", Sys.info()[["nodename"]])
  hosts <- vapply(cl, function(node) {
    or_else(as.character(node[["host"]])[1L], NA_character_)
  }, character(1))
  any(!is.na(hosts) & !hosts %in% local)
}

plan_cluster <- function() {
  be <- or_else(future::plan("backend"), NULL)
  cl <- if (inherits(be, "ClusterFutureBackend")) or_else(be[["workers"]], NULL)
  if (inherits(cl, "cluster")) cl
}

plan_connection <- function(i) {
  cl <- plan_cluster()
  con <- if (!is.null(cl) && i <= length(cl)) or_else(cl[[i]][["con"]], NULL)
  if (inherits(con, "sockconn")) con
}

# A worker's values come back in an environment (worker_task()): future
# keeps several references to a value while it collects it (the message,
# the result, the future object), and under a cluster plan its clean-up
# calls ship them back to the worker in their closures' frames.  R
# serialises an environment once however often it is referenced, a vector
# as often as it is, so the box ships the values once instead of several
# times.  Here they are taken out of it (anything else passes as it is).
unbox_values <- function(res) {
  if (is.list(res) && is.environment(res$values)) {
    box <- res$values
    res$values <- get0("values", envir = box, inherits = FALSE)
    # Emptied, so that the future, which keeps its result, holds no copy.
    if (exists("values", envir = box, inherits = FALSE)) rm(list = "values", envir = box)
  }
  res
}

# Every call to the backend goes through here, with the watchdog armed for
# the call's exchange limit (exchange_limit()) plus `wait`, the seconds the
# call itself is asked to wait: its value, a FutureError, or `blocked`
# (parallel-interrupts.R).  The workers' start announcements are recorded
# in the schedule, and warnings are muffled: those a backend gives of its
# own (mccollect()'s "did not deliver a result" under multicore, future's
# FutureWarning about a future that failed, was cancelled or left over from
# an earlier call) say nothing about the values; those of the computation
# itself come back with the slice (worker_task()) and are given by this
# process.  `ctx` is the driver's state of the call (parallel-driver.R).
exchange <- function(ctx, expr, wait = 0,
                     limit = exchange_limit(ctx$st, ctx$timeout, ctx$batch), backstop = Inf) {
  limit <- limit + wait
  # Once the call is ending on an error or an interrupt, its clean-up waits
  # a second at most for each exchange.
  if (ctx$closing) limit <- min(limit, 1)
  res <- interrupts_exchange(ctx$interrupts, withCallingHandlers(
    tryCatch(expr, FutureError = identity),
    warning = function(w) invokeRestart("muffleWarning"),
    dravik_slice_started = function(cnd) if (!is.null(ctx$st)) sched_seen(ctx$st, cnd)),
    limit, backstop)
  interrupts_forked(ctx$interrupts)
  if (inherits(res, "FutureError")) user_time_limit(res)
  res
}

# The value of expr, or `value` when it fails: the looks at future's and
# parallel's structures, which may not be as expected (a backend of another
# shape, a connection closed), and the calls on a connection or a pipe that
# may be gone (with `warnings`, a warning counts as a failure too).  The
# limit of setTimeLimit() that the user set may be reached inside any of
# them: that error is the user's, and goes on (user_time_limit()) instead
# of being taken for a failure of the look, which would let the call run
# on with the limit spent.
or_else <- function(expr, value, warnings = FALSE) {
  fail <- function(cnd) {
    user_time_limit(cnd)
    value
  }
  if (warnings) tryCatch(expr, error = fail, warning = function(w) value)
  else tryCatch(expr, error = fail)
}

# The limit of setTimeLimit() that the user set, reached inside one of
# future's socket reads: future catches every error there and reports a
# lost worker instead.  It ends the call as it ends a sequential one.
user_time_limit <- function(err) {
  msg <- conditionMessage(err)
  for (limit in c("reached elapsed time limit", "reached CPU time limit")) {
    text <- gettext(limit, domain = "R")
    if (grepl(text, msg, fixed = TRUE)) stop(simpleError(text, call = NULL))
  }
  invisible()
}

# The number of workers of the current plan still held by the slices that
# calls gave up (kept in registry$stuck with the plan they were launched
# on).  Each is looked at, and those that have come back since are
# collected and forgotten.  So are those of an earlier plan, which hold no
# worker of this one, once they are back: under multicore a future that
# nobody collects leaves its process among parallel's children after it
# ends, and future counts such a process as a busy core of every later
# multicore plan.  Each look is an exchange (exchange(), under the call's
# watchdog): one that the watchdog cuts off marks its worker as silent,
# held without being looked at again until the plan changes, and then
# forgotten.
stuck_workers <- function(ctx) {
  backend <- ctx$backend
  reg <- backend$registry
  if (!length(reg$stuck)) {
    return(0L)
  }
  plan <- backend$plan
  keep <- list()
  for (x in reg$stuck) {
    current <- identical(x$plan, plan)
    if (!current && isTRUE(x$silent)) next
    if (!isTRUE(x$silent)) {
      r <- exchange(ctx, backend$resolved(x$future, 0))
      if (isTRUE(r)) r <- exchange(ctx, backend$value(x$future))
      if (inherits(r, "dravik_blocked")) {
        if (!current) next
        x$silent <- TRUE
      } else if (!isFALSE(r)) {
        next # back, or its worker gone: no longer held
      }
    }
    keep <- c(keep, list(x))
  }
  reg$stuck <- keep
  length(held_here(backend))
}

# The slices given up that hold workers of the backend's current plan.
held_here <- function(backend) {
  Filter(function(x) identical(x$plan, backend$plan), backend$registry$stuck)
}

# The checks of a slice that came back from a worker: the worker had dravik,
# ran this build of it and computed the slice without error, and its values
# are of the slice's shape (valid(values), the work's check).  Anything
# else ends the call through fail(message).
check_slice <- function(res, me, j, k, valid, fail) {
  if (!(is.list(res) && !is.null(res$host) && !is.null(res$pid))) {
    fail(sprintf("a parallel worker failed: slice %d of %d came back malformed.", j, k))
  }
  who <- sprintf("the worker %s (PID %s)", res$host, res$pid)
  needs <- sprintf(paste(
    "\nEvery worker of the future plan needs dravik installed, the same version",
    "and build as this process's (%s)."), me$version)
  if (!is.null(res$missing)) {
    fail(paste0("a parallel worker failed: ", who, " cannot load dravik: ", res$missing, needs))
  }
  if (!identical(res$build, me)) {
    theirs <- res$build$version
    fail(paste0("a parallel worker runs another dravik: ", who, if (!is.character(theirs) ||
      is.na(theirs)) {
      sprintf(" runs a dravik whose version could not be read, not this process's %s",
              me$version)
    } else if (theirs != me$version) {
      sprintf(" runs dravik %s, this process %s", theirs, me$version)
    } else {
      sprintf(" runs a different build of dravik %s (fingerprint %s; this process %s)",
              me$version, res$build$fingerprint, me$fingerprint)
    }, ". None of its values are used.", needs))
  }
  if (!is.null(res$error)) {
    fail(paste0("a parallel worker failed: ", who, ": ", res$error, needs))
  }
  if (!isTRUE(valid(res$values))) {
    fail(sprintf("a parallel worker failed: slice %d of %d came back malformed from %s.",
                 j, k, who))
  }
  invisible()
}

# The values of one slice, on a worker or in the calling process: the
# work's function `fun` (the name of a function of dravik's namespace, which
# a worker takes from its own dravik, the build check having vouched for
# it; or a function) on the slice's arguments.  The entry point of the
# workers, which worker_task() calls once it knows the worker runs this
# dravik, and of the slices the calling process computes itself.  With the
# environment variable DRAVIK_SLICE_STARTED naming a folder, each process
# leaves there a file named by its PID as it starts a slice: the fault
# tests wait on it to stop or kill a worker in the middle of its slice.
run_slice <- function(fun, args) {
  started <- Sys.getenv("DRAVIK_SLICE_STARTED")
  if (nzchar(started)) {
    # (A folder that is gone says so by a warning, which would come back
    # with the slice's values as one of the computation's.)
    try(suppressWarnings(file.create(file.path(started, Sys.getpid()))), silent = TRUE)
  }
  if (is.character(fun)) fun <- get(fun, envir = topenv(), inherits = FALSE)
  fun(args)
}

# Which dravik this is: its version and a fingerprint of its installed build
# (the first 10 hex digits of the MD5 sums of the library and of the R code
# database), computed once per process and kept in `native`.  It is shipped
# to the workers inside worker_task(), without its environment, so it runs
# there as base R on whatever dravik the worker has loaded (even one too old
# to have it) and gives the same answer for the same build.
build_identity <- function(ns) {
  cache <- get0("native", envir = ns, inherits = FALSE)
  if (is.environment(cache) && is.list(cache$build)) {
    return(cache$build)
  }
  path <- getNamespaceInfo(ns, "path")
  dll <- getLoadedDLLs()[["dravik"]]
  files <- c(if (!is.null(dll)) dll[["path"]] else file.path(path, "libs", "dravik.so"),
             file.path(path, "R", c("dravik.rdb", "dravik.rdx")))
  id <- list(version = as.character(getNamespaceVersion(ns)),
             fingerprint = paste(substr(unname(tools::md5sum(files)), 1L, 10L), collapse = "-"))
  if (is.environment(cache)) cache$build <- id
  id
}

# The function each worker runs on its slice, made once per process: it
# announces itself (host and PID, as an immediate condition, which future
# relays while the slice runs on most backends; not when `quiet`: see
# settle()), loads dravik, compares its build with this process's and, only
# when they agree, computes the slice with run_slice() (the work's function
# `fun` on the slice's `args`), its warnings and its error (if any)
# returned with the values.  It is base R in an environment of its own
# (with build_identity()), so that it travels without dravik's namespace: a
# worker without dravik, or with another one, still runs it and says so.
worker_task <- function() {
  if (is.null(native$task)) {
    env <- new.env(parent = baseenv())
    env$build_identity <- build_identity
    environment(env$build_identity) <- baseenv()
    task <- function(fun, args, expected, slice, launch, quiet = FALSE) {
      who <- list(host = tryCatch(Sys.info()[["nodename"]], error = function(e) "?"),
                  pid = Sys.getpid())
      if (!quiet) {
        signalCondition(structure(
          class = c("dravik_slice_started", "immediateCondition", "condition"),
          list(message = "", call = NULL, slice = slice, launch = launch,
               host = who$host, pid = who$pid)))
      }
      ns <- tryCatch(loadNamespace("dravik"), error = identity)
      if (inherits(ns, "error")) {
        return(c(who, list(missing = conditionMessage(ns))))
      }
      build <- tryCatch(build_identity(ns), error = function(e) list(version = NA_character_))
      if (!identical(build, expected)) {
        return(c(who, list(build = build)))
      }
      if (is.null(args)) {
        # The inputs left the future once it was launched: a backend that
        # runs a future again by itself (after losing the worker it first
        # ran on) sends it without them.  The calling process launches the
        # slice again.
        return(c(who, list(build = build, resent = TRUE)))
      }
      warnings <- list()
      res <- tryCatch(withCallingHandlers(
        get("run_slice", envir = ns, inherits = FALSE)(fun, args),
        warning = function(w) {
          warnings[[length(warnings) + 1L]] <<- w
          invokeRestart("muffleWarning")
        }), error = function(e) list(error = conditionMessage(e)))
      if (!is.null(res$values)) {
        box <- new.env(parent = emptyenv())
        box$values <- res$values
        res$values <- box # see unbox_values()
      }
      c(who, list(build = build, warnings = warnings), res)
    }
    environment(task) <- env
    native$task <- task
  }
  native$task
}

