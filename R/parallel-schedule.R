# The schedule of a parallel call: every decision of the call (which slice
# goes out next, when one is given up, what happens after a stall, what is
# computed again and where, what the one warning says), as plain functions
# of an explicit state, without I/O.  The driver (parallel-driver.R) does
# what they decide; the tests drive them one by one and through a scripted
# backend.

# The state of a call of k slices on `workers` slots (an environment, which
# the sched_* functions read and change, and nothing else does): each slot
# holds at most one slice in flight, with the backend's handle of it, the
# launch of that slice it is (1, 2, ...), when it was launched and its age,
# the time the loop saw it out (sched_look()).  A slot whose worker was
# given up, or whose launch failed, is retired: `capacity` slots remain in
# use.  Slice j holds units (elements, observations: the work's) bounds[j] +
# 1 .. bounds[j + 1].
new_schedule <- function(bounds, workers, hold = 1) {
  k <- length(bounds) - 1L
  st <- new.env(parent = emptyenv())
  st$bounds <- bounds
  st$k <- k
  st$slice <- integer(workers) # 0 when free
  st$attempt <- integer(workers)
  st$since <- double(workers)
  st$age <- double(workers)
  st$handle <- vector("list", workers)
  st$node <- rep(NA_integer_, workers) # the plan's worker of each slot, when known
  st$capacity <- workers
  st$launches <- integer(k) # the launches of each slice on the plan so far
  st$todo <- seq_len(k) # the slices to launch, in this order
  st$here <- integer() # the slices this process computes itself
  # The slice this process is computing (0: none), in pieces
  # (sched_piece()), and the first unit of its next piece.
  st$piece_slice <- 0L
  st$piece_next <- 0
  st$seen <- list() # the worker that announced each launch, by "slice.launch"
  st$on <- list() # the plan's worker (sched_pick()) of each launch, by "slice.launch"
  st$lost <- character() # the lost workers, described
  st$lost_ids <- character() # and who they are, each counted once
  st$launch_errors <- character() # future's messages for the launches that failed
  st$blocked_launches <- 0L # launches the watchdog cut off
  st$launch_slowest <- 0 # the longest launch that went through, in seconds
  # Where the plan gives a launch (sched_pick()): its workers (NA: not
  # known), those held by slices that earlier calls gave up, and those that
  # do not answer (remembered from call to call), to which no launch goes.
  st$nodes <- NA_integer_
  st$held_nodes <- integer()
  st$avoid <- integer()
  # A launch blocked on a plan whose workers are not known: the plan has no
  # free slot but those this call's slices hold (sched_launch_blocked()).
  st$saturated <- FALSE
  # Launches get launch_probe s only (a launch blocked in this call or,
  # remembered with the plan, in an earlier one), until one goes through.
  st$probe <- FALSE
  st$redone <- integer() # the slices computed again
  st$local <- 0L # the slices computed in this process
  st$slowest <- 0 # the longest time, launch to values, of a slice so far
  st$done <- 0 # units stored
  st$looked <- NA_real_ # when the loop last looked at every slice in flight
  st$hold <- hold # a longer gap between looks is the loop held
  st
}

# The next slice to launch, or 0 when there is none, no slot is free or the
# plan takes no more.  A slice whose launches are used up goes to this
# process, as do all that are left once no slot remains.  While the plan
# would hand a launch to a worker that does not answer (sched_gated()),
# nothing is launched, and this process computes one slice itself, in
# pieces (sched_piece()), looking at the workers after each: a worker that
# answers and brings its slice back is given the next one then, so that the
# healthy workers the plan reaches keep their slices, and this process
# works beside them instead of waiting.  It does so too once the plan has
# no slot free but those of the slices in flight (st$saturated).
sched_next <- function(st) {
  if (length(st$todo) && !length(st$here) && !st$piece_slice && st$capacity >= 1L &&
      (st$saturated || sched_gated(st))) {
    st$here <- st$todo[1L]
    st$todo <- st$todo[-1L]
    return(0L)
  }
  while (length(st$todo) && st$capacity >= 1L && sum(st$slice > 0L) < st$capacity) {
    j <- st$todo[1L]
    st$todo <- st$todo[-1L]
    if (st$launches[j] >= max_launches) {
      st$here <- c(st$here, j)
      next
    }
    if (sched_gated(st)) {
      st$todo <- c(j, st$todo)
      return(0L)
    }
    st$launches[j] <- st$launches[j] + 1L
    return(j)
  }
  if (st$capacity < 1L) {
    st$here <- c(st$here, st$todo)
    st$todo <- integer()
  }
  0L
}

# The worker of the plan that the next launch would go to, NA when not
# known.  future gives a launch to the first of the plan's workers that
# holds none of its futures (the slices in flight, and those earlier calls
# gave up and that still run), so that a worker which stopped answering
# while it held nothing is picked by every launch until a worker before it
# is free.
sched_pick <- function(st) {
  if (anyNA(st$nodes) || anyNA(st$node[st$slice > 0L])) {
    return(NA_integer_)
  }
  free <- setdiff(st$nodes, c(st$node[st$slice > 0L], st$held_nodes))
  if (length(free)) min(free) else NA_integer_
}

# Whether no slice may be launched now: after a launch blocked, the plan
# would hand the next one to the worker that did not answer.
sched_gated <- function(st) {
  length(st$avoid) && isTRUE(sched_pick(st) %in% st$avoid)
}

# Slice j went out (`handle`, the backend's) at `now`, into a free slot.
sched_launched <- function(st, j, handle, now, node = NA_integer_, seconds = 0) {
  s <- which(st$slice == 0L)[1L]
  st$probe <- FALSE
  st$node[s] <- as.integer(node)
  st$on[[paste(j, st$launches[j], sep = ".")]] <- as.integer(node)
  st$launch_slowest <- max(st$launch_slowest, seconds)
  st$slice[s] <- j
  st$attempt[s] <- st$launches[j]
  st$since[s] <- now
  st$age[s] <- 0
  st$handle[s] <- list(handle)
  s
}

# The plan could not take slice j (a worker it cannot restart: `node`, NA
# when not known): one slot fewer, and this process computes the slice.
# The plan would pick that worker again for the next launch, and fail
# again after as long: like a worker that does not answer, it gets no
# launch any more in this call (sched_gated()).
sched_launch_failed <- function(st, j, message, node = NA_integer_) {
  st$launch_errors <- c(st$launch_errors, message)
  st$capacity <- st$capacity - 1L
  st$here <- c(st$here, j)
  if (!is.na(node)) st$avoid <- union(st$avoid, as.integer(node))
}

# The launch of slice j was cut off by the watchdog after `limit` s: the
# worker the plan picked for it (`node`, NA when not known) does not
# answer.  It is lost (`who`, its description, when known), and given
# nothing more (one slot fewer); the slice goes out again.  The plan, not
# this loop, picks the worker of a launch, and it would pick the same one
# again: no launch goes out while the plan would give it that worker
# (sched_gated()), and this process computes slices itself meanwhile.
# When the plan's workers are not known (multicore, callr, mirai), the plan
# had no slot free: a launch there waits for one, and the user's own
# futures may hold them all.  The slots of this call's slices in flight are
# certain: each is free again as its slice comes back, and a launch then
# goes through at once.  The call keeps those slots and no other, and
# launches after this one get launch_probe s only, until one goes
# through.  A launch costs one limit at most, once per call.
sched_launch_blocked <- function(st, j, limit, node = NA_integer_, who = NULL) {
  st$blocked_launches <- st$blocked_launches + 1L
  how <- sprintf("did not answer a launch within %s s", seconds(limit))
  # A worker that announced itself for an earlier slice of this call is
  # named as it did (the plan may know its host by another name).
  said <- if (!is.na(node)) st$seen[names(st$on)[vapply(st$on, identical, logical(1), node)]]
  said <- Filter(Negate(is.null), said)
  if (length(said)) who <- sprintf("%s (PID %s)", said[[length(said)]]$host, said[[length(said)]]$pid)
  if (is.null(who)) {
    st$lost <- c(st$lost, paste("a worker that had not reported its host", how))
    st$lost_ids <- c(st$lost_ids, NA_character_)
  } else if (!who %in% st$lost_ids) {
    st$lost <- c(st$lost, paste(who, how))
    st$lost_ids <- c(st$lost_ids, who)
  }
  st$capacity <- st$capacity - 1L
  if (is.na(node)) {
    st$capacity <- min(st$capacity, sum(st$slice > 0L))
    st$saturated <- TRUE
    # (A plan of known workers, whose socket launches carry a slice's
    # inputs, keeps its limits.)
    st$probe <- anyNA(st$nodes)
  } else {
    st$avoid <- union(st$avoid, as.integer(node))
  }
  st$redone <- union(st$redone, j)
  st$todo <- c(j, st$todo)
}

# The worker of slot s (NULL: not known) is lost, `how`, described as it
# announced itself when it started the slice; a worker is counted once.
sched_record_lost <- function(st, s, how) {
  who <- if (!is.null(s)) st$seen[[paste(st$slice[s], st$attempt[s], sep = ".")]]
  if (is.null(who)) {
    st$lost <- c(st$lost, paste("a worker that had not reported its host", how))
    st$lost_ids <- c(st$lost_ids, NA_character_)
    return(invisible())
  }
  id <- sprintf("%s (PID %s)", who$host, who$pid)
  if (!id %in% st$lost_ids) {
    st$lost <- c(st$lost, paste(id, how))
    st$lost_ids <- c(st$lost_ids, id)
  }
  invisible()
}

# Slot s is free again.
sched_release <- function(st, s) {
  st$slice[s] <- 0L
  st$node[s] <- NA_integer_
  st$handle[s] <- list(NULL)
}

# The worker of slot s is lost (its future failed with one of future's own
# errors: `how`); its slice goes out again, first.
sched_lost <- function(st, s, how) {
  sched_record_lost(st, s, how)
  j <- st$slice[s]
  st$redone <- union(st$redone, j)
  st$todo <- c(j, st$todo)
  sched_release(st, s)
}

# Slot s is given up (past its deadline, or its exchange cut off by the
# watchdog): lost, and its worker given nothing more in this call.
sched_give_up <- function(st, s, how) {
  st$capacity <- st$capacity - 1L
  sched_lost(st, s, how)
}

# Slot s brought its values back at `now`: its slice, whose values the
# driver then stores (sched_stored()).
sched_back <- function(st, s, now) {
  j <- st$slice[s]
  st$slowest <- max(st$slowest, now - st$since[s])
  sched_release(st, s)
  j
}

# Units first..last (a slice from a worker, or a piece computed here) are
# in the result.
sched_stored <- function(st, first, last) {
  st$done <- st$done + (last - first + 1)
}

# The next slice for this process to compute (0: none), counted.
sched_local <- function(st) {
  if (!length(st$here)) {
    return(0L)
  }
  j <- st$here[1L]
  st$here <- st$here[-1L]
  st$local <- st$local + 1L
  j
}

# The next piece this process computes, as c(slice, first unit, last
# unit), or 0 when it has none: the slice it is computing is cut into
# pieces of at most `size` units (the plan's smallest slice), and the loop
# looks at the workers between two pieces, so that a worker that brings its
# slice back gets the next one within a piece, instead of sitting idle
# while this process computes a whole slice.  A slice is counted as this
# process's (sched_local()) when its first piece is taken, and is stored
# piece by piece (sched_stored()).
sched_piece <- function(st, size) {
  if (!st$piece_slice) {
    j <- sched_local(st)
    if (!j) {
      return(0L)
    }
    st$piece_slice <- j
    st$piece_next <- st$bounds[j] + 1
  }
  j <- st$piece_slice
  first <- st$piece_next
  last <- min(first + max(1, floor(size)) - 1, st$bounds[j + 1L])
  st$piece_next <- last + 1
  if (last >= st$bounds[j + 1L]) st$piece_slice <- 0L
  c(j, first, last)
}

# The loop has just looked at every slice in flight, at `now`.  Their ages
# count only the time in which the loop could look at them: the time since
# its last look is added when it is at most `hold`, and a longer gap (the
# loop held: computing a slice itself, in a long exchange, stalled) adds
# nothing, so that no slice is given up before the loop has looked at it
# again afterwards.
sched_look <- function(st, now) {
  gap <- now - st$looked
  if (!is.na(gap) && gap >= 0 && gap <= st$hold) {
    busy <- st$slice > 0L
    st$age[busy] <- st$age[busy] + gap
  }
  st$looked <- now
}

# The slots past their deadline: list(slots, limits), the limit the option
# dravik.slice_timeout (`timeout`) or else slice_deadline() by age.
sched_due <- function(st, timeout, batch, cost) {
  busy <- which(st$slice > 0L)
  limits <- vapply(busy, function(s) {
    if (!is.null(timeout)) timeout else {
      j <- st$slice[s]
      slice_deadline(st$age[s], st$slowest, st$bounds[j + 1L] - st$bounds[j], batch, cost)
    }
  }, double(1))
  due <- st$age[busy] > limits
  list(slots = busy[due], limits = limits[due])
}

# The one warning of the call (NULL when it lost nothing).
sched_warning <- function(st, call) {
  if (length(st$lost) || length(st$launch_errors)) {
    lost_warning(st$lost, length(st$redone), st$local, st$launch_errors, st$k, call)
  }
}


# The worker that announced, as it started, launch `launch` of slice
# `slice` (a dravik_slice_started condition, see worker_task()).
sched_seen <- function(st, cnd) {
  st$seen[[paste(cnd$slice, cnd$launch, sep = ".")]] <- unclass(cnd)[c("host", "pid")]
  invisible()
}

# What happens after a stall, decided here alone.  `event` says which stall:
#   "launch"    the launch of slice j was cut off by the watchdog after
#               `limit` s, on the plan's worker `node` (NA: not known),
#               described as `who` (NULL: not known; see
#               sched_launch_blocked());
#   "exchange"  a look at slot s, or taking its values, was cut off after
#               `limit` s: its worker does not answer;
#   "deadline"  slot s is past its deadline, `limit` s, and was cancelled
#               (`cut`: the cancel itself was cut off).
# The schedule changes accordingly (the slot is given up, its slice goes out
# again first), and the value is what is left to the driver:
# list(hold, silent), `hold` the backend's handle of the future to keep
# among the slices given up (NULL: none), `silent` whether that future is
# never to be looked at again (an exchange with its worker was cut off: it
# would cut off the next one too).
sched_stall <- function(st, event, s = 0L, j = 0L, limit = Inf, cut = FALSE,
                        node = NA_integer_, who = NULL) {
  if (event == "launch") {
    sched_launch_blocked(st, j, limit, node, who)
    return(list(hold = NULL, silent = FALSE))
  }
  h <- st$handle[[s]]
  how <- if (event == "exchange") {
    sprintf("did not answer within %s s", seconds(limit))
  } else {
    sprintf("did not return its slice within %s s", seconds(limit))
  }
  sched_give_up(st, s, how)
  list(hold = h, silent = event == "exchange" || cut)
}

# Whether the cancel of slot s, past its deadline, interrupts its worker.
# A worker on another host that stopped answering may be cut off from this
# one (`host`): killing it would wait for the network's timeouts
# (parallelly kills a remote worker over ssh).  Its future is then only
# marked cancelled, and its worker stays busy for future.
sched_cancel_interrupts <- function(st, s, host) {
  who <- st$seen[[paste(st$slice[s], st$attempt[s], sep = ".")]]
  is.null(who) || identical(who$host, host)
}

# The one warning of a call that lost workers, of class "dravik_warning",
# from the user's call.  Its fields are for programs: `workers` (the lost
# workers, described), `recomputed` (the number of slices computed again),
# `local` (the number computed in this process) and `launch_errors`
# (future's messages for the launches that failed).
lost_warning <- function(lost, recomputed, local, launch_errors, k, call) {
  parts <- character()
  if (length(lost)) {
    # Workers that had not reported themselves are told apart only by what
    # happened to them: each such account is given once, with its count.
    said <- unique(lost)
    times <- tabulate(match(lost, said), length(said))
    said <- ifelse(times > 1L, sprintf("%s (%d such workers)", said, times), said)
    parts <- sprintf("%s lost: %s", if (length(lost) == 1L) "a parallel worker was"
                     else sprintf("%d parallel workers were", length(lost)),
                     paste(said, collapse = "; "))
  }
  failed <- length(launch_errors)
  if (failed) {
    parts <- c(parts, sprintf("the plan could not launch %s",
                              if (failed == 1L) "a slice" else paste(failed, "slices")))
  }
  msg <- paste0(
    paste(parts, collapse = ", and "), ". ",
    if (recomputed) sprintf("%d of the %d slices %s computed again", recomputed, k,
                            if (recomputed == 1L) "was" else "were"),
    if (recomputed && local) sprintf(", and this process computed %d itself", local),
    if (!recomputed && local) sprintf("This process computed %d of the %d slices itself", local, k),
    "; the values are those of the call in one process.")
  structure(class = c("dravik_warning", "warning", "condition"),
            list(message = paste0(toupper(substring(msg, 1L, 1L)), substring(msg, 2L)),
                 call = call, workers = lost, recomputed = recomputed, local = local,
                 launch_errors = launch_errors))
}
