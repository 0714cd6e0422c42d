# R 4.2's fault behind the forked workers that died in the suite (a
# segfault, or "bad binding access" in future's check of the connections),
# without dravik: an exiting handler that takes the warning of a file()
# whose opening fails leaves the connection in R's table, pointing to the
# external pointer object that do_url() made for it before the opening and
# that nothing keeps; the next garbage collection frees it and its memory is
# used again.  getConnection() on the entry then attaches that memory to the
# object it gives, and future calls it on every connection in each forked
# worker (get_connections(), diff_connections()).  An interrupt that lands
# in an opening (a socket's, waiting for a worker) leaves such an entry too.
# Fixed in R 4.3.0 (the opening runs in a context that removes the entry on
# any exit, R's PR#18491).  With suppressWarnings() in place of the exiting
# handler no entry is left, and the futures give their PIDs.
#
#   Rscript dev/leaked-connection.R
for (i in 1:20) tryCatch(readLines("/nonexistent/file"), warning = function(w) NULL)
invisible(gc())
# Reuse the freed memory: byte-compiled loops keep their counters in
# binding cells of the same size.
f <- function(n) {
  s <- 0L
  for (k in seq_len(n)) s <- s + k
  s
}
x <- lapply(1:2e5, function(i) f(3L))
cat("R", format(getRversion()), "- what the table's entries point to:\n")
print(table(vapply(getAllConnections()[-(1:3)],
                   function(i) typeof(attr(getConnection(i), "conn_id")), "")))
# Each forked worker's future then fails (its value is an error), or the
# worker dies; which, and whether, depends on what took the freed memory
# (here, future loaded after the collection: the 3 futures fail, with R
# 4.2.2 and future 1.80.0).
if (nzchar(system.file(package = "future")) && .Platform$OS.type == "unix") {
  suppressPackageStartupMessages(library(future))
  plan(multicore, workers = 2)
  for (k in 1:3) {
    print(tryCatch(value(future(Sys.getpid())), error = function(e) conditionMessage(e)))
  }
}
