# The backend of a parallel call: the exchanges the driver makes with the
# workers of the user's future plan, each a call into future's API
# (future_backend()), and the worker's side: the task a worker runs on its
# slice (worker_task(), run_slice()) and the checks of what comes back
# (check_slice()).  The tests put a scripted backend of the same shape in
# its place.

# The backend of the user's future plan.  No exchange waits without a
# bound, and none signals the session: a launch goes out only into a free
# slot (`free`, future::nbrOfFreeWorkers(), the call's slices counted), a
# look is resolved() with a timeout, values are taken from resolved futures
# only (none of which waits under multicore, callr or mirai), and under
# socket plans the sockets' timeouts bound each exchange (exchange()).  A
# future given up is collected at once (`collect`): cancelled, its process
# killed where it is this one's forked child or callr's, its value taken
# and dropped, so that future reports nothing of it in the user's futures.
future_backend <- function() {
  plan <- future::plan("next")
  connections <- plan_connections(plan)
  list(
    plan = plan,
    batch = inherits(plan, "batchtools"),
    workers = suppressWarnings(as.numeric(future::nbrOfWorkers())),
    bounded = !is.null(connections) || inherits(plan, c("multicore", "callr", "mirai")),
    whole_launch = inherits(plan, c("multicore", "callr", "mirai")),
    # A plan of hosts (see sched_lost()), and whether it lost one before.
    hosts = inherits(plan, "cluster") && !inherits(plan, "multisession"),
    forsake = function() native$forsaken <- plan,
    forsaken = function() identical(native$forsaken, plan),
    free = function() {
      free <- suppressWarnings(as.numeric(future::nbrOfFreeWorkers()))
      if (length(free) == 1L && !is.na(free)) free else Inf
    },
    slice_range = slice_range,
    registry = native,
    launch = function(globals, label) {
      # The slice's arguments travel in an environment, emptied once future()
      # returns (the globals are serialised, or forked, by then): future's
      # clean-up calls, which ship the future object to a cluster worker,
      # then carry an empty box.  A backend that runs the future again by
      # itself sends the empty box, and the worker says so (worker_task()).
      box <- new.env(parent = emptyenv())
      box$args <- globals$args
      globals$args <- NULL
      globals$box <- box
      on.exit(rm(list = "args", envir = box))
      future::future(quote(task(fun, box$args, expected)), substitute = FALSE,
                     globals = globals, seed = NULL, lazy = FALSE, label = label)
    },
    resolved = function(f, timeout) future::resolved(f, timeout = timeout),
    value = function(f) unbox_values(future::value(f)),
    collect = function(f, interrupt) {
      future::cancel(f, interrupt = interrupt)
      # A stopped process does not act on the cancel's signal, and its
      # value would never come: it is killed (never the session).
      pid <- own_pid(f)
      if (!is.null(pid)) tools::pskill(pid, tools::SIGKILL)
      # A socket worker that gave no value in time is closed off, so that
      # future's next launch starts another at once instead of waiting for
      # the sockets' timeout again.
      con <- future_node(f)[["con"]]
      if (inherits(or_else(future::value(f), simpleError("")), "error") &&
          inherits(con, "sockconn")) try(close(con), silent = TRUE)
      invisible()
    },
    # The worker of future f, described as "host (PID p)" (NA: not known).
    who = function(f) {
      pid <- own_pid(f)
      if (is.null(pid)) node_who(f) else sprintf("%s (PID %d)", Sys.info()[["nodename"]], pid)
    },
    learn = function(f, res) learn_who(f, res),
    now = function() proc.time()[[3L]],
    sleep = function(seconds) Sys.sleep(seconds),
    connections = connections
  )
}

# The process of future f when it is a forked child of this one or callr's.
own_pid <- function(f) {
  pid <- or_else(if (inherits(f, "MulticoreFuture")) f$job$pid
                 else if (inherits(f, "CallrFuture")) f$process$get_pid(), NULL)
  if (is.numeric(pid) && length(pid) == 1L && !is.na(pid)) as.integer(pid)
}

# The function giving the socket connections of the plan's workers (read
# at each exchange: future replaces a node it starts again), or NULL.
plan_connections <- function(plan) {
  if (!inherits(plan, "cluster") || !exists("socketTimeout", baseenv(), mode = "function")) {
    return(NULL)
  }
  cl <- plan_cluster()
  cons <- function() {
    cl <- plan_cluster()
    Filter(function(con) inherits(con, "sockconn"), lapply(cl, function(node) node[["con"]]))
  }
  if (!length(cl) || length(cons()) != length(cl)) NULL else cons
}

plan_cluster <- function() {
  be <- or_else(future::plan("backend"), NULL)
  cl <- if (inherits(be, "ClusterFutureBackend")) or_else(be[["workers"]], NULL)
  if (inherits(cl, "cluster")) cl
}

# The worker of a cluster future: parallelly's session information of its
# node, or else what an earlier slice on that very connection said
# (learn_who(); identical() compares the pointer a connection keeps, so a
# worker future started again is not taken for the old one).
node_who <- function(f) {
  node <- future_node(f)
  pid <- or_else(node[["session_info"]][["process"]][["pid"]], NULL)
  host <- or_else(as.character(node[["host"]])[1L], NA_character_)
  if (!is.null(pid) && !is.na(host)) {
    return(sprintf("%s (PID %s)", host, pid[1L]))
  }
  for (x in native$who) if (!is.null(node) && identical(x$con, node[["con"]])) return(x$who)
  NA_character_
}

learn_who <- function(f, res) {
  con <- future_node(f)[["con"]]
  if (is.list(res) && !is.null(res$pid) && !is.null(con)) {
    keep <- Filter(function(x) !identical(x$con, con) && or_else(isOpen(x$con), FALSE), native$who)
    native$who <- c(keep, list(list(con = con, who = sprintf("%s (PID %s)", res$host, res$pid))))
  }
}

future_node <- function(f) {
  i <- or_else(f[["node"]], NULL)
  cl <- plan_cluster()
  if (is.numeric(i) && length(i) == 1L && !is.na(i) && i <= length(cl)) cl[[i]]
}

# A worker's values come back in an environment (worker_task()): future
# keeps several references to a value while it collects it, and under a
# cluster plan its clean-up calls ship them back to the worker; R
# serialises an environment once however often it is referenced.  Here
# they are taken out of it, and the box emptied.
unbox_values <- function(res) {
  if (is.list(res) && is.environment(res$values)) {
    box <- res$values
    res$values <- get0("values", envir = box, inherits = FALSE)
    if (exists("values", envir = box, inherits = FALSE)) rm(list = "values", envir = box)
  }
  res
}

# The value of expr, or `value` when it fails (looks at future's
# structures, calls on a connection or process that may be gone); the
# user's time limit reached in there goes on (user_time_limit()).
or_else <- function(expr, value) {
  tryCatch(expr, error = function(cnd) {
    user_time_limit(cnd)
    value
  })
}

# The user's limit of setTimeLimit(), reached inside one of future's
# exchanges, which reports it as a lost worker (a FutureError, or a warning
# as it starts a worker again): it ends the call as a sequential one.
user_time_limit <- function(cnd) {
  msg <- conditionMessage(cnd)
  for (limit in c("reached elapsed time limit", "reached CPU time limit")) {
    text <- gettext(limit, domain = "R")
    if (grepl(text, msg, fixed = TRUE)) stop(simpleError(text, call = NULL))
  }
  invisible()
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

# The values of one slice, on a worker or in this process: the work's
# function `fun` (a name in dravik's namespace, or a function) on the
# slice's arguments.  With DRAVIK_SLICE_STARTED naming a folder, each
# process leaves a file there named by its PID as it starts a slice: the
# fault tests wait on it to stop or kill a worker in its slice.
run_slice <- function(fun, args) {
  started <- Sys.getenv("DRAVIK_SLICE_STARTED")
  if (nzchar(started)) {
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
# loads dravik, checks its build against this process's and only then
# computes the slice (run_slice()), its warnings and error returned with
# the values, host and PID.  It signals nothing: future relays a worker's
# conditions into the user's handlers.  Base R in an environment of its own,
# so that a worker without dravik, or with another one, still runs it.
worker_task <- function() {
  if (is.null(native$task)) {
    env <- new.env(parent = baseenv())
    env$build_identity <- build_identity
    environment(env$build_identity) <- baseenv()
    task <- function(fun, args, expected) {
      who <- list(host = tryCatch(Sys.info()[["nodename"]], error = function(e) "?"),
                  pid = Sys.getpid())
      ns <- tryCatch(loadNamespace("dravik"), error = identity)
      if (inherits(ns, "error")) {
        return(c(who, list(missing = conditionMessage(ns))))
      }
      build <- tryCatch(build_identity(ns), error = function(e) list(version = NA_character_))
      if (!identical(build, expected)) {
        return(c(who, list(build = build)))
      }
      if (is.null(args)) {
        # A backend ran the future again by itself, without its inputs.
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
