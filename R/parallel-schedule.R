# The schedule of a parallel call: every decision of the call, as plain
# functions of an explicit state, without I/O.  The driver
# (parallel-driver.R) does what they decide; the tests drive them one by
# one and through a scripted backend.

# The state of a call of k slices on `workers` slots (an environment that
# only the sched_* functions change): each slot holds at most one slice in
# flight, with the backend's handle, its launch number, its launch time,
# its age (sched_look()) and its worker, described (NA: not known).  A slot
# whose worker was given up, or whose launch failed, is retired.  Slice j
# holds units bounds[j] + 1 .. bounds[j + 1].
new_schedule <- function(bounds, workers, hold = 1, relaunch = TRUE) {
  k <- length(bounds) - 1L
  st <- new.env(parent = emptyenv())
  st$bounds <- bounds
  st$k <- k
  st$slice <- integer(workers) # 0 when free
  st$attempt <- integer(workers)
  st$since <- double(workers)
  st$age <- double(workers)
  st$who <- rep(NA_character_, workers)
  st$handle <- vector("list", workers)
  st$capacity <- workers
  st$launches <- integer(k) # the launches of each slice on the plan so far
  st$todo <- seq_len(k) # the slices to launch, in this order
  st$here <- integer() # the slices this process computes itself
  st$piece_slice <- 0L # the slice this process computes in pieces (0: none)
  st$piece_next <- 0 # and the first unit of its next piece
  st$lost <- character() # the lost workers, described, each counted once
  st$lost_ids <- character()
  st$launch_errors <- character() # future's messages for the launches that failed
  st$redone <- integer() # the slices computed again
  st$local <- 0L # the slices computed in this process
  st$slowest <- 0 # the longest time, launch to values, of a slice so far
  st$done <- 0 # units stored
  st$looked <- NA_real_ # when the loop last looked at every slice in flight
  st$hold <- hold # a longer gap between looks is the loop held
  st$relaunch <- relaunch # FALSE: a lost worker ends the launches (sched_lost())
  st
}

# Whether the schedule has a slice to launch and a slot for it: the driver
# then asks the plan for its free slots (sched_next()).
sched_wants <- function(st) {
  length(st$todo) > 0L && st$capacity >= 1L && sum(st$slice > 0L) < st$capacity
}

# The next slice to launch, or 0 when there is none, no slot is free or the
# plan has no free slot (`free`, its count, the call's own slices counted
# busy).  A slice whose launches are used up goes to this process, as do
# all that are left once no slot remains.  Where the plan has no free slot
# (the user's futures hold them) no launch goes out, since it would wait:
# this process takes the next slice itself, in pieces (sched_piece()).
sched_next <- function(st, free = Inf) {
  while (sched_wants(st)) {
    j <- st$todo[1L]
    if (st$launches[j] >= max_launches) {
      st$todo <- st$todo[-1L]
      st$here <- c(st$here, j)
      next
    }
    if (!isTRUE(free >= 1)) {
      if (!length(st$here) && !st$piece_slice) {
        st$todo <- st$todo[-1L]
        st$here <- j
      }
      return(0L)
    }
    st$todo <- st$todo[-1L]
    st$launches[j] <- st$launches[j] + 1L
    return(j)
  }
  if (st$capacity < 1L) {
    st$here <- c(st$here, st$todo)
    st$todo <- integer()
  }
  0L
}

# Slice j went out (`handle`, the backend's) at `now`, into a free slot, on
# the worker `who` (described; NA: not known).
sched_launched <- function(st, j, handle, now, who = NA_character_) {
  s <- which(st$slice == 0L)[1L]
  st$slice[s] <- j
  st$attempt[s] <- st$launches[j]
  st$since[s] <- now
  st$age[s] <- 0
  st$who[s] <- who
  st$handle[s] <- list(handle)
  s
}

# The plan could not take slice j: one slot fewer, and this process
# computes the slice.
sched_launch_failed <- function(st, j, message) {
  st$launch_errors <- c(st$launch_errors, message)
  st$capacity <- if (st$relaunch) st$capacity - 1L else 0L # (a plan of hosts: sched_lost())
  st$here <- c(st$here, j)
}

# Slot s is free again.
sched_release <- function(st, s) {
  st$slice[s] <- 0L
  st$who[s] <- NA_character_
  st$handle[s] <- list(NULL)
}

# The worker of slot s is lost (its future failed with one of future's own
# errors: `how`); a worker is counted once, and its slice goes out again,
# first.
sched_lost <- function(st, s, how) {
  who <- st$who[s]
  if (is.na(who)) {
    st$lost <- c(st$lost, paste("a worker that had not reported its host", how))
    st$lost_ids <- c(st$lost_ids, NA_character_)
  } else if (!who %in% st$lost_ids) {
    st$lost <- c(st$lost, paste(who, how))
    st$lost_ids <- c(st$lost_ids, who)
  }
  j <- st$slice[s]
  st$redone <- union(st$redone, j)
  st$todo <- c(j, st$todo)
  sched_release(st, s)
  # A plan of hosts starts a lost worker again at its next launch, waiting
  # for it up to the plan's socket timeout (connectTimeout does not end it):
  # the slices left are computed here, and later calls too (run_parallel()).
  if (!st$relaunch) st$capacity <- 0L
}

# Slot s is past its deadline, `limit` s: its worker is given up (given
# nothing more in this call), and its slice goes out again.  The driver has
# collected its future.
sched_give_up <- function(st, s, limit) {
  st$capacity <- st$capacity - 1L
  sched_lost(st, s, sprintf("did not return its slice within %s s", seconds(limit)))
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

# The next piece this process computes, as c(slice, first unit, last
# unit), or 0: its slice cut into pieces of at most `size` units, and the
# loop looks at the workers between two, so that a worker that brings its
# slice back gets the next one within a piece.
sched_piece <- function(st, size) {
  if (!st$piece_slice) {
    if (!length(st$here)) {
      return(0L)
    }
    j <- st$here[1L]
    st$here <- st$here[-1L]
    st$local <- st$local + 1L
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
# grow by the time since the last look when it is at most `hold`: a longer
# gap (the loop computing a piece, or stalled) adds nothing, so that no
# slice is given up before the loop has looked at it again.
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

# Whether cancelling slot s interrupts its worker: not one on another host
# than `host`, where parallelly's kill over ssh may wait on the network.
sched_cancel_interrupts <- function(st, s, host) {
  who <- st$who[s]
  is.na(who) || startsWith(who, paste0(host, " ("))
}

# The one warning of the call (NULL when it lost nothing).
sched_warning <- function(st, call) {
  if (length(st$lost) || length(st$launch_errors)) {
    lost_warning(st$lost, length(st$redone), st$local, st$launch_errors, st$k, call,
                 ended = !st$relaunch)
  }
}

# The one warning of a call that lost workers, a "dravik_warning" from the
# user's call, with fields for programs: `workers` (the lost workers,
# described), `recomputed`, `local` (slices computed again, and here) and
# `launch_errors` (future's messages for the launches that failed).
lost_warning <- function(lost, recomputed, local, launch_errors, k, call, ended = FALSE) {
  parts <- character()
  if (length(lost)) {
    # Workers not known are told apart only by what happened to them.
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
    "; the values are those of the call in one process.",
    if (ended) paste(" A plan of hosts starts a lost worker again at its next launch and waits",
                     "for it: dravik computes in this process on this plan until it is set again."))
  structure(class = c("dravik_warning", "warning", "condition"),
            list(message = paste0(toupper(substring(msg, 1L, 1L)), substring(msg, 2L)),
                 call = call, workers = lost, recomputed = recomputed, local = local,
                 launch_errors = launch_errors))
}
