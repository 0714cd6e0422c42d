# Helpers of the tests of parallel calls (test-parallel.R, test-resilience.R).

# The plan and the chunk size for the rest of the calling test (or local()
# block), restored when it ends.
local_plan <- function(..., chunk_size = 100, env = parent.frame()) {
  oplan <- future::plan(...)
  oopt <- options(dravik.chunk_size = chunk_size, dravik.progress = FALSE)
  restore <- function() {
    future::plan(oplan)
    options(oopt)
  }
  do.call(base::on.exit, list(bquote(.(restore)()), add = TRUE), envir = env)
}

# The value of a call and the warnings it gave (their messages, and the
# conditions themselves).
with_warnings <- function(expr) {
  warnings <- character()
  conditions <- list()
  value <- withCallingHandlers(expr, warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    conditions[[length(conditions) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = warnings, conditions = conditions)
}

# Runs in a valgrind client (valgrind preloads its own libraries), where the
# main process is tens of times slower than the worker processes it starts.
under_valgrind <- function() grepl("vgpreload", Sys.getenv("LD_PRELOAD"), fixed = TRUE)

# Ends a PSOCK cluster that this test made: stopCluster() (which stops at
# the first node whose socket is gone), the sockets that are left, and then
# the worker processes, by PID.
end_cluster <- function(cl, pids) {
  try(parallel::stopCluster(cl), silent = TRUE)
  for (node in cl) try(close(node$con), silent = TRUE)
  tools::pskill(pids, tools::SIGKILL)
}
